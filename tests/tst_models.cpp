// The show's models alone, with no window: what the Send window's list holds and which
// entry it has chosen as peers and devices come and go; pictures made ready and put on
// materials.
#include "models/PeerListModel.h"
#include "models/PictureLoader.h"
#include "models/ReceivedPictures.h"
#include "models/ShowModel.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/tethering/TetheringIncoming.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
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

QImage filled(QColor colour)
{
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QColor colourOf(const TLightMaterialSource &material)
{
    return material.texture().isNull() ? QColor() : material.texture().pixelColor(3, 3);
}

QByteArray pngOf(QColor colour)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    filled(colour).save(&buffer, "PNG");
    return bytes;
}

TRemoteResource sentPicture(const QByteArray &bytes, const QString &name = QStringLiteral("photo.png"))
{
    TRemoteResource r;
    r.Hint = QStringLiteral("PictureVimorellaApp1:1|") + name;
    r.Value = bytes;
    r.From.ManagerIdentifier = QStringLiteral("sender");
    return r;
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
    void showCountersSignalOnlyOnChange_data();
    void showCountersSignalOnlyOnChange();
    void showCurrentPictureFollowsTheCursor();
    void showPauseDisplayTimeAndStagedSize();
    void peerListShowsPeersThenDevices();
    void peerListChoice_data();
    void peerListChoice();
    void peerListSaysSendableAndStatusOnChange();
    void loaderPutsPicturesOnMaterials_data();
    void loaderPutsPicturesOnMaterials();
    void loaderNewerPictureWins();
    void loaderUsesWhatItMadeAheadUnlessTheFileChanged();
    void receivedPicturesFasterThanTheyDecodePileNothingUp();
    void receivedPictureDecodesWhileItArrives();
    void receivedPictureThatDoesNotDecode_data();
    void receivedPictureThatDoesNotDecode();

private:
    QTemporaryDir m_dir;
    QString file(const QString &name, const QByteArray &bytes)
    {
        QFile f(m_dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return f.fileName();
    }
    QString picture(const QString &name, QColor colour)
    {
        const QString path = m_dir.filePath(name);
        return filled(colour).save(path, "PNG") ? path : QString();
    }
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

void TestModels::loaderPutsPicturesOnMaterials_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("outcome");   // shown, damaged, nothing
    QTest::newRow("a picture file") << "png" << "shown";
    QTest::newRow("held bytes under a list path") << "held" << "shown";
    QTest::newRow("a damaged file") << "damaged" << "damaged";
    QTest::newRow("a missing file") << "missing" << "nothing";
    QTest::newRow("a list path whose bytes are gone") << "gone" << "nothing";
}

void TestModels::loaderPutsPicturesOnMaterials()
{
    QFETCH(QString, what);
    QFETCH(QString, outcome);
    QByteArray heldPng;
    {
        QBuffer buffer(&heldPng);
        buffer.open(QIODevice::WriteOnly);
        filled(Qt::blue).save(&buffer, "PNG");
    }
    PictureLoader loader;
    loader.setHeld([&](const QString &path) { return path == QLatin1String("localsend:1/a.png") ? heldPng : QByteArray(); },
                   [](const QString &path) { return path.startsWith(QLatin1String("localsend:")); });
    QString path;
    if (what == QLatin1String("png"))
        path = picture(QStringLiteral("a.png"), Qt::blue);
    else if (what == QLatin1String("held"))
        path = QStringLiteral("localsend:1/a.png");
    else if (what == QLatin1String("damaged"))
        path = file(QStringLiteral("bad.png"), QByteArray("\x89PNG\r\n\x1a\nthis is no picture"));
    else if (what == QLatin1String("missing"))
        path = m_dir.filePath(QStringLiteral("none.png"));
    else
        path = QStringLiteral("localsend:2/") + picture(QStringLiteral("gone.png"), Qt::blue);
    QVERIFY(!path.isEmpty());

    TLightMaterialSource material;
    material.setTexture(filled(Qt::red));
    QSignalSpy shownSpy(&loader, &PictureLoader::shown);
    QSignalSpy damagedSpy(&loader, &PictureLoader::damaged);
    loader.load(&material, path);
    QCOMPARE(loader.pending(), 1);
    QTRY_COMPARE(loader.pending(), 0);
    QCOMPARE(shownSpy.count(), outcome == QLatin1String("shown") ? 1 : 0);
    QCOMPARE(damagedSpy.count(), outcome == QLatin1String("damaged") ? 1 : 0);
    if (outcome == QLatin1String("damaged"))
        QVERIFY(!damagedSpy.first().at(1).toString().isEmpty());
    QCOMPARE(colourOf(material), outcome == QLatin1String("shown") ? QColor(Qt::blue) : QColor(Qt::red));
}

void TestModels::loaderNewerPictureWins()
{
    // Two loads for one material, the first still decoding: the second is what stays.
    PictureLoader loader;
    const QString first = picture(QStringLiteral("first.png"), Qt::green);
    const QString second = picture(QStringLiteral("second.png"), Qt::yellow);
    TLightMaterialSource material;
    QSignalSpy shownSpy(&loader, &PictureLoader::shown);
    loader.load(&material, first);
    loader.load(&material, second);
    QTRY_COMPARE(loader.pending(), 0);
    QCOMPARE(colourOf(material), QColor(Qt::yellow));
    QCOMPARE(shownSpy.last().at(0).toString(), second);
}

void TestModels::loaderUsesWhatItMadeAheadUnlessTheFileChanged()
{
    PictureLoader loader;
    const QString path = picture(QStringLiteral("ahead.png"), Qt::cyan);
    loader.prepareAhead(path);
    QTRY_COMPARE(loader.ahead(), path);
    TLightMaterialSource material;
    loader.load(&material, path);
    QCOMPARE(loader.ahead(), QString());   // taken by the load
    QTRY_COMPARE(loader.pending(), 0);
    QCOMPARE(colourOf(material), QColor(Qt::cyan));

    // Made ready, then the file changes (another size, so the change is seen): read again.
    loader.prepareAhead(path);
    QTRY_COMPARE(loader.ahead(), path);
    QImage bigger(48, 32, QImage::Format_RGB32);
    bigger.fill(Qt::magenta);
    QVERIFY(bigger.save(path, "PNG"));
    loader.load(&material, path);
    QTRY_COMPARE(loader.pending(), 0);
    QCOMPARE(colourOf(material), QColor(Qt::magenta));

    // No waiting picture is made ahead beside one the user waits for.
    loader.otherStarted();
    loader.prepareAhead(path);
    QTest::qWait(200);
    QCOMPARE(loader.ahead(), QString());
    loader.otherEnded();
    QTRY_COMPARE(loader.ahead(), path);
    loader.dropAhead();
    QCOMPARE(loader.ahead(), QString());
}

void TestModels::showCountersSignalOnlyOnChange_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("returned"); // what a postfix step gives back; the value otherwise
    QTest::addColumn<int>("emitted");
    QTest::newRow("set") << 0 << "= 4" << 4 << 4 << 1;
    QTest::newRow("set to the same") << 4 << "= 4" << 4 << 4 << 0;
    QTest::newRow("prefix ++") << 2 << "++x" << 3 << 3 << 1;
    QTest::newRow("postfix ++") << 2 << "x++" << 3 << 2 << 1;
    QTest::newRow("prefix --") << 2 << "--x" << 1 << 1 << 1;
    QTest::newRow("postfix --") << 2 << "x--" << 1 << 2 << 1;
    QTest::newRow("+= 5") << 1 << "+= 5" << 6 << 6 << 1;
    QTest::newRow("-= 0") << 3 << "-= 0" << 3 << 3 << 0;
}

void TestModels::showCountersSignalOnlyOnChange()
{
    QFETCH(int, start);
    QFETCH(QString, step);
    QFETCH(int, value);
    QFETCH(int, returned);
    QFETCH(int, emitted);
    ShowModel show;
    show.PICTURE_CTN = start;
    QSignalSpy pictures(&show, &ShowModel::picturesChanged);
    QSignalSpy others(&show, &ShowModel::pictureCursorChanged);
    int got = 0;
    if (step == "= 4")
        got = show.PICTURE_CTN = 4;
    else if (step == "++x")
        got = ++show.PICTURE_CTN;
    else if (step == "x++")
        got = show.PICTURE_CTN++;
    else if (step == "--x")
        got = --show.PICTURE_CTN;
    else if (step == "x--")
        got = show.PICTURE_CTN--;
    else if (step == "+= 5")
        got = show.PICTURE_CTN += 5;
    else if (step == "-= 0")
        got = show.PICTURE_CTN -= 0;
    QCOMPARE(int(show.PICTURE_CTN), value);
    QCOMPARE(got, returned);
    QCOMPARE(pictures.count(), emitted);
    QCOMPARE(others.count(), 0); // each counter has its own signal
}

void TestModels::showCurrentPictureFollowsTheCursor()
{
    ShowModel show;
    QSignalSpy cursor(&show, &ShowModel::pictureCursorChanged);
    show.PICTURE_ARR[0] = QStringLiteral("/a.jpg");
    show.PICTURE_ARR[1] = QStringLiteral("/b.jpg");
    show.PICTURE_CTN = 2;
    QCOMPARE(show.currentPicture(), QString()); // before the first step
    ++show.CURPATH_CTN;
    QCOMPARE(show.currentPicture(), QStringLiteral("/a.jpg"));
    ++show.CURPATH_CTN;
    QCOMPARE(show.currentPicture(), QStringLiteral("/b.jpg"));
    show.CURPATH_CTN = int(show.PICTURE_ARR.size()) + 1;   // past the end of the list
    QCOMPARE(show.currentPicture(), QString());
    QCOMPARE(cursor.count(), 3);
}

void TestModels::showPauseDisplayTimeAndStagedSize()
{
    ShowModel show;
    QSignalSpy paused(&show, &ShowModel::pausedChanged);
    QSignalSpy seconds(&show, &ShowModel::displaySecondsChanged);
    QSignalSpy size(&show, &ShowModel::stagedSizeChanged);
    QSignalSpy color(&show, &ShowModel::chosenColorChanged);
    QVERIFY(!show.paused());
    QCOMPARE(show.displaySeconds(), 5);
    show.setPaused(true);
    show.setPaused(true);
    show.setDisplaySeconds(5);
    show.setDisplaySeconds(9);
    show.setChosenColor(Qt::red);
    show.setChosenColor(Qt::red);
    QCOMPARE(paused.count(), 1);
    QCOMPARE(paused.at(0).at(0).toBool(), true);
    QCOMPARE(seconds.count(), 1);
    QCOMPARE(seconds.at(0).at(0).toInt(), 9);
    QCOMPARE(color.count(), 1);
    // The transition and its duration, the duration kept within 0.2 … 3 s.
    QSignalSpy transition(&show, &ShowModel::transitionChanged);
    QCOMPARE(show.transition(), ShowModel::Transition::None);
    show.setTransition(ShowModel::Transition::Turn);
    show.setTransition(ShowModel::Transition::Turn);
    show.setTransitionSeconds(10);
    QCOMPARE(show.transitionSeconds(), 3.0);
    show.setTransitionSeconds(0);
    QCOMPARE(show.transitionSeconds(), 0.2);
    show.setTransitionSeconds(0.2);
    QCOMPARE(transition.count(), 3);
    // The sliders follow every staging, the same size again included.
    show.setStagedSize(10, 10, 10);
    show.setStagedSize(10, 10, 10);
    QCOMPARE(size.count(), 2);
    QCOMPARE(size.at(0).at(2).toFloat(), 10.f);
}

void TestModels::receivedPicturesFasterThanTheyDecodePileNothingUp()
{
    PictureLoader loader;
    QThreadPool arrivals;
    ReceivedPictures received(&loader, &arrivals);
    TLightMaterialSource material;
    received.setTargets([&material] { return QList<TLightMaterialSource *>{&material}; });
    QSignalSpy shownSpy(&received, &ReceivedPictures::shown);
    const QByteArray red = pngOf(Qt::red), blue = pngOf(Qt::blue);
    for (int i = 0; i < 100; ++i)
        received.received(sentPicture(i == 99 ? blue : red), false);
    // One decoding and the newest waiting, not a hundred.
    QCOMPARE(loader.pending(), 2);
    QTRY_VERIFY(!received.busy());
    QCOMPARE(loader.pending(), 0);
    QCOMPARE(colourOf(material), QColor(Qt::blue));
    QCOMPARE(shownSpy.count(), 2);
    // With nothing staged, nothing is decoded and the stage is still told.
    received.setTargets({});
    received.received(sentPicture(red), false);
    QCOMPARE(shownSpy.count(), 3);
    QVERIFY(!received.busy());
}

void TestModels::receivedPictureDecodesWhileItArrives()
{
    PictureLoader loader;
    QThreadPool arrivals;
    ReceivedPictures received(&loader, &arrivals);
    TLightMaterialSource material;
    received.setTargets([&material] { return QList<TLightMaterialSource *>{&material}; });
    const QByteArray png = pngOf(Qt::green);
    auto stream = std::make_shared<TIncomingStream>(png.size());
    TRemoteResource resource = sentPicture(QByteArray());
    resource.Arrival = stream;
    stream->append(png.constData(), png.size() / 2);
    received.arriving(resource);
    QCOMPARE(received.arrivingCount(), 1);
    stream->append(png.constData() + png.size() / 2, png.size() - png.size() / 2);
    resource.Value = stream->bytes();
    received.received(resource, false);
    QCOMPARE(received.arrivingCount(), 0); // taken by the picture that came whole
    QTRY_COMPARE(colourOf(material), QColor(Qt::green));

    // One that stops short is let go at the next arrival; from one sender two decode at once.
    auto cut = std::make_shared<TIncomingStream>(png.size());
    resource.Arrival = cut;
    received.arriving(resource);
    cut->stop();
    QList<std::shared_ptr<TIncomingStream>> open; // the connections' side holds the streams
    for (int i = 0; i < 3; ++i) {
        open.append(std::make_shared<TIncomingStream>(png.size()));
        resource.Arrival = open.last();
        received.arriving(resource);
    }
    QCOMPARE(received.arrivingCount(), 2);
    for (const auto &s : open)
        s->stop(); // their connections end, and the decodes waiting on them with them
    arrivals.waitForDone();
}

void TestModels::receivedPictureThatDoesNotDecode_data()
{
    QTest::addColumn<bool>("fromPhone");
    QTest::newRow("from a phone: named") << true;
    QTest::newRow("from a peer: nothing said") << false;
}

void TestModels::receivedPictureThatDoesNotDecode()
{
    QFETCH(bool, fromPhone);
    PictureLoader loader;
    QThreadPool arrivals;
    ReceivedPictures received(&loader, &arrivals);
    TLightMaterialSource material;
    material.setTexture(filled(Qt::yellow));
    received.setTargets([&material] { return QList<TLightMaterialSource *>{&material}; });
    QSignalSpy damaged(&received, &ReceivedPictures::damaged);
    received.received(sentPicture("not a picture at all", QStringLiteral("holiday.heic")), fromPhone);
    QTRY_VERIFY(!received.busy());
    QCOMPARE(colourOf(material), QColor(Qt::yellow)); // nothing changes
    QCOMPARE(damaged.count(), fromPhone ? 1 : 0);
    if (fromPhone) {
        QCOMPARE(damaged.first().at(0).toString(), QStringLiteral("holiday.heic"));
        QVERIFY(!damaged.first().at(1).toString().isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestModels)
#include "tst_models.moc"
