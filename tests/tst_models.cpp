// The show's models alone, with no window: what the Send window's list holds and which
// entry it has chosen as peers and devices come and go.
#include "models/PeerListModel.h"

#include <QSignalSpy>
#include <QTest>

namespace {

TTetheringProfileInfo peer(const QString &text)
{
    TTetheringProfileInfo p;
    p.ManagerIdentifier = QStringLiteral("m-") + text;
    p.ProfileIdentifier = QStringLiteral("p-") + text;
    p.ProfileText = text;
    return p;
}

LocalSend::Device device(const QString &alias)
{
    LocalSend::Device d;
    d.alias = alias;
    d.fingerprint = QStringLiteral("fp-") + alias;
    return d;
}

QStringList shown(const PeerListModel &model)
{
    QStringList rows;
    for (int i = 0; i < model.rowCount(); ++i)
        rows << model.data(model.index(i)).toString();
    return rows;
}

} // namespace

class TestModels : public QObject
{
    Q_OBJECT
private slots:
    void peerListShowsPeersThenDevices();
    void peerListChoice_data();
    void peerListChoice();
    void peerListSaysSendableAndStatusOnChange();
};

void TestModels::peerListShowsPeersThenDevices()
{
    PeerListModel model;
    model.setPeers({peer(QStringLiteral("VimorellaApp1:1")), peer(QStringLiteral("VimorellaApp1:\x1b[2J"))});
    model.setDevices({device(QStringLiteral("Phone\nTwo"))});
    // Peers' and devices' own texts are shown with their control characters made visible.
    QCOMPARE(shown(model), (QStringList{QStringLiteral("VimorellaApp1:1"), QStringLiteral("VimorellaApp1:\\x1b[2J"),
                                        QStringLiteral("LocalSend: Phone\\x0aTwo")}));
    model.setCurrentRow(2);
    QVERIFY(!model.currentPeer());
    QCOMPARE(model.currentDevice()->fingerprint, QStringLiteral("fp-Phone\nTwo"));
    model.setCurrentRow(1);
    QCOMPARE(model.currentPeer()->ProfileIdentifier, QStringLiteral("p-VimorellaApp1:\x1b[2J"));
    QVERIFY(!model.currentDevice());
    // A new list of peers takes the devices with it until they are listed again.
    model.setPeers({peer(QStringLiteral("VimorellaApp1:3"))});
    QCOMPARE(shown(model), QStringList{QStringLiteral("VimorellaApp1:3")});
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.currentRow(), -1);
    model.setCurrentRow(0);   // nothing to choose
    QCOMPARE(model.currentRow(), -1);
}

void TestModels::peerListChoice_data()
{
    QTest::addColumn<int>("peers");
    QTest::addColumn<QStringList>("before");   // devices listed first
    QTest::addColumn<int>("chosen");           // the row chosen then, -1 for none
    QTest::addColumn<QStringList>("after");    // the devices listed next
    QTest::addColumn<int>("expected");         // the row chosen after
    QTest::newRow("first peer when the peers come") << 2 << QStringList{} << -2 << QStringList{"a"} << 0;
    QTest::newRow("a chosen peer stays") << 2 << QStringList{"a"} << 1 << QStringList{"a", "b"} << 1;
    QTest::newRow("a chosen device stays where it moves") << 1 << QStringList{"a", "b"} << 2
                                                         << QStringList{"c", "b"} << 2;
    QTest::newRow("a chosen device moved down") << 1 << QStringList{"b"} << 1 << QStringList{"a", "c", "b"} << 3;
    QTest::newRow("a device that went: the first entry") << 1 << QStringList{"a"} << 1 << QStringList{"c"} << 0;
    QTest::newRow("no peers: the first device") << 0 << QStringList{} << -2 << QStringList{"a", "b"} << 0;
    QTest::newRow("nothing left") << 0 << QStringList{"a"} << 0 << QStringList{} << -1;
}

void TestModels::peerListChoice()
{
    QFETCH(int, peers);
    QFETCH(QStringList, before);
    QFETCH(int, chosen);
    QFETCH(QStringList, after);
    QFETCH(int, expected);
    PeerListModel model;
    QList<TTetheringProfileInfo> list;
    for (int i = 0; i < peers; ++i)
        list << peer(QStringLiteral("VimorellaApp1:%1").arg(i));
    model.setPeers(list);
    auto devices = [](const QStringList &aliases) {
        QList<LocalSend::Device> out;
        for (const QString &a : aliases)
            out << device(a);
        return out;
    };
    model.setDevices(devices(before));
    if (chosen > -2)
        model.setCurrentRow(chosen);
    QSignalSpy changes(&model, &PeerListModel::currentRowChanged);
    model.setDevices(devices(after));
    QCOMPARE(model.currentRow(), expected);
    // The view hears the choice after each new list, even an unchanged one.
    QVERIFY(!changes.isEmpty());
    QCOMPARE(changes.last().at(0).toInt(), expected);
}

void TestModels::peerListSaysSendableAndStatusOnChange()
{
    PeerListModel model;
    QVERIFY(model.sendable());   // as the Send window starts
    QSignalSpy sendable(&model, &PeerListModel::sendableChanged);
    QSignalSpy status(&model, &PeerListModel::statusChanged);
    model.setSendable(false);
    model.setSendable(false);
    model.setSendable(true);
    QCOMPARE(sendable.count(), 2);
    model.setStatus(QStringLiteral("Sending to Phone…"));
    model.setStatus(QStringLiteral("Sending to Phone…"));
    QCOMPARE(status.count(), 1);
    QCOMPARE(model.status(), QStringLiteral("Sending to Phone…"));
}

QTEST_GUILESS_MAIN(TestModels)
#include "tst_models.moc"
