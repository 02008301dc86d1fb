// What one peer, or many, can make the program hold or refuse: answers, events, unsent
// bytes and names kept per peer; arriving pictures on the stage. Managers listen on
// ports of the system's choosing on 127.0.0.1; hostile peers are written by hand
// (RawTetheringPeer.h), some from other 127.x.y.z addresses.
#include "RawTetheringPeer.h"
#include "WindowsTestMain.h"
#include "SendAndWait.h"
#include "testutils.h"

#include "sharing/SetSend.h"
#include "common/SharingIdentity.h"

#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "platform/tethering/TetheringIncoming.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace TestUtils;
using RawWire::str;
using RawWire::u32;
using Outcome = RawTetheringPeer::Outcome;

namespace {

const QString Password = QStringLiteral("8461");

// One instance as the program sets it up, on ports of the system's choosing.
struct Node
{
    explicit Node(const TTetheringLimits &limits = TTetheringLimits())
        : profile(&manager)
    {
        manager.setText(QStringLiteral("Vimorella"));
        manager.setDiscoverable(false);
        manager.setDiscoveryTargets({QHostAddress(QHostAddress::LocalHost)});
        manager.setPassword(Password);
        manager.setLimits(limits);
        QObject::connect(&manager, &TTetheringManager::OnRequestManagerPassword, &manager,
                         [](const QString &, QString &out) { out = Password; }, Qt::DirectConnection);
        profile.setText(QStringLiteral("VimorellaApp1:7"));
        manager.setEnabled(true);
        profile.setEnabled(true);
    }
    quint16 port() const { return manager.tcpPort(); }
    QString id() const { return manager.Identifier(); }
    TTetheringManagerInfo infoAsSeen() const
    {
        TTetheringManagerInfo info;
        info.ManagerIdentifier = manager.Identifier();
        info.ManagerText = manager.Text();
        info.ConnectionString = QStringLiteral("127.0.0.1:%1").arg(manager.tcpPort());
        return info;
    }
    TTetheringProfileInfo remote(const QString &managerId, const QString &profileId) const
    {
        for (const TTetheringProfileInfo &p : manager.RemoteProfiles())
            if (p.ManagerIdentifier == managerId && p.ProfileIdentifier == profileId)
                return p;
        TTetheringProfileInfo p;
        p.ManagerIdentifier = managerId;
        p.ProfileIdentifier = profileId;
        return p;
    }

    TTetheringManager manager;
    TTetheringAppProfile profile;
};

// a raw peer paired with the node and listed among its paired managers.
bool rawPaired(RawTetheringPeer &raw, Node &node, const QHostAddress &from = QHostAddress::LocalHost)
{
    const int before = int(node.manager.PairedManagers().size());
    return raw.pair(node.port(), node.id(), Password, from) == Outcome::Paired
           && QTest::qWaitFor([&] { return node.manager.PairedManagers().size() == before + 1; }, 3000);
}

QStringList freshIds(int count)
{
    QStringList ids;
    for (int i = 0; i < count; ++i)
        ids << QUuid::createUuid().toString(QUuid::WithoutBraces);
    return ids;
}

bool lists(const Node &node, const QString &profileId)
{
    for (const TTetheringProfileInfo &p : node.manager.RemoteProfiles())
        if (p.ProfileIdentifier == profileId)
            return true;
    return false;
}

} // namespace

class TestPeerBounds : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void connectAnswersStayBounded();
    void connectedFromNamesAreBounded();
    void eventsWhileASendWaitsAreBounded();
    void unsentBytesAreBoundedPerDestination();
    void queuedArrivalsHoldNoStream();

    void pairingUnderAPairedIdentifierIsRefused_data();
    void pairingUnderAPairedIdentifierIsRefused();

    void acceptingGuessesAreBudgetedOverAllAddresses();
    void pairingSideGuessesAreBudgetedAndBackOff();
    void sharedDefaultPasswordIsSaidAndCanBeSet();

    void receivedNamesAreLabelsNeverPaths();
    void peerTextsInErrorsAreEscaped();

    void handshakeChurnLeavesRealPairings();
    void idlePairingsBeyondTheirShareGoFirst();
    void streamRoomIsSharedAndSlowStreamsGiveWay();

private:
    QTemporaryDir m_settings;
};

void TestPeerBounds::initTestCase()
{
    // Settings of this run only: a test sets the sharing password.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    QStandardPaths::setTestModeEnabled(true);
    // The stage's arriving pictures need the windows; nothing is shown, so the stage's own
    // manager stays off and takes no port.
    CreateWindows();
}

void TestPeerBounds::cleanupTestCase()
{
    DestroyWindows();
}

void TestPeerBounds::connectAnswersStayBounded()
{
    // A peer that keeps sending new profile lists and answers no Connect: as the program
    // does, each list's profiles are connected, yet the answers waited for stay within a
    // list's worth, one request goes out per profile however often it is connected, and
    // nothing is waited for once the peer is gone.
    Node victim;
    RawTetheringPeer raw;
    QVERIFY(rawPaired(raw, victim));
    connect(&victim.manager, &TTetheringManager::OnEndProfilesDiscovery, this,
            [&](const QList<TTetheringProfileInfo> &list) {
                for (const TTetheringProfileInfo &p : list)
                    victim.profile.Connect(p);
            });
    QStringList last;
    for (int round = 0; round < 200; ++round) {
        last = freshIds(16);
        raw.send(RawWire::Profiles, RawWire::profiles(last));
    }
    QTRY_VERIFY_WITH_TIMEOUT(lists(victim, last.last()), 5000);
    QVERIFY2(victim.profile.pendingConnects() <= TTetheringAppProfile::MaxConnectsPerManager,
             qPrintable(QString::number(victim.profile.pendingConnects())));

    // The same profile connected again and again: one request while none is answered.
    raw.in.clear();
    const TTetheringProfileInfo target = victim.remote(raw.id, last.first());
    quint8 type = 0;
    QByteArray payload;
    while (raw.next(type, payload, 200)) {
    } // what the lists caused
    for (int i = 0; i < 1000; ++i)
        QVERIFY(victim.profile.Connect(target));
    int requests = 0;
    while (raw.next(type, payload, 300))
        requests += type == RawWire::ConnectRequest ? 1 : 0;
    QCOMPARE(requests, 0); // the list's own request is still unanswered

    raw.socket.abort();
    QTRY_COMPARE(victim.manager.PairedManagers().size(), 0);
    QCOMPARE(victim.profile.pendingConnects(), 0);
}

void TestPeerBounds::connectedFromNamesAreBounded()
{
    // Each ConnectRequest names the peer's profile; a peer that names a thousand is
    // remembered for its latest few, and a stream counts only from those.
    Node victim;
    RawTetheringPeer raw;
    QVERIFY(rawPaired(raw, victim));
    const QString to = victim.profile.Identifier();
    for (int i = 0; i < 1000; ++i)
        raw.send(RawWire::ConnectRequest, RawWire::connectRequest(quint32(i), QStringLiteral("name-%1").arg(i), to));
    QByteArray reply;
    for (int i = 0; i < 1000; ++i)
        QVERIFY(raw.nextOf(RawWire::ConnectReply, reply));
    QCOMPARE(reply, u32(999) + QByteArray(1, '\1'));

    auto streamFrom = [&](quint32 id, const QString &from) {
        raw.send(RawWire::StreamBegin, RawWire::streamBegin(id, from, to, QStringLiteral("Picture"), 4));
        raw.send(RawWire::StreamChunk, "DATA");
        QByteArray answer;
        return raw.nextOf(RawWire::StreamReply, answer) && answer == u32(id) + QByteArray(1, '\1');
    };
    QVERIFY(!streamFrom(5000, QStringLiteral("name-0")));
    QVERIFY(streamFrom(5001, QStringLiteral("name-999")));
    QVERIFY(streamFrom(5002, QStringLiteral("name-%1").arg(1000 - TTetheringAppProfile::MaxConnectsPerManager)));
    QVERIFY(!streamFrom(5003, QStringLiteral("name-%1").arg(999 - TTetheringAppProfile::MaxConnectsPerManager)));
}

void TestPeerBounds::eventsWhileASendWaitsAreBounded()
{
    // While a SendStream waits for its reply, another peer sends lists and empty streams
    // as fast as it can: the events held for the program stay within the bound (that
    // peer is not read meanwhile), and once the send is over every one of them arrives,
    // none dropped, the latest list last.
    TTetheringLimits limits;
    limits.maxEventsPerPeer = 8;
    Node victim(limits);
    RawTetheringPeer target, flooder;
    QVERIFY(rawPaired(target, victim));
    QVERIFY(rawPaired(flooder, victim));
    target.send(RawWire::Profiles, RawWire::profiles({QStringLiteral("t1")}));
    QTRY_VERIFY(lists(victim, QStringLiteral("t1")));
    const QString to = victim.profile.Identifier();
    flooder.send(RawWire::ConnectRequest, RawWire::connectRequest(1, QStringLiteral("f"), to));
    QByteArray payload;
    QVERIFY(flooder.nextOf(RawWire::ConnectReply, payload));
    QSignalSpy received(&victim.profile, &TTetheringAppProfile::OnResourceReceived);
    QSignalSpy listed(&victim.manager, &TTetheringManager::OnEndProfilesDiscovery);
    listed.clear();

    constexpr int Streams = 300;
    QStringList lastList;
    int most = 0;
    bool answered = false;
    QTimer step;
    connect(&step, &QTimer::timeout, this, [&] {
        most = qMax(most, victim.manager.queuedEvents());
        // The target answers once the flood has gone out and is held back.
        quint8 type = 0;
        QByteArray frame;
        while (!answered && most >= limits.maxEventsPerPeer && flooder.socket.bytesToWrite() == 0
               && target.tryNext(type, frame)) {
            if (type == RawWire::StreamBegin) {
                target.send(RawWire::StreamReply, frame.left(4) + QByteArray(1, '\1'));
                answered = true;
            }
        }
    });
    QTimer::singleShot(0, this, [&] {
        for (int i = 0; i < Streams; ++i) {
            lastList = freshIds(1);
            flooder.send(RawWire::Profiles, RawWire::profiles(lastList));
            flooder.send(RawWire::StreamBegin,
                         RawWire::streamBegin(quint32(100 + i), QStringLiteral("f"), to, QStringLiteral("Picture"), 0));
        }
        step.start(2);
    });
    QVERIFY(victim.profile.Connect(victim.remote(target.id, QStringLiteral("t1"))));
    QVERIFY(sendAndWait(victim.profile, victim.remote(target.id, QStringLiteral("t1")), QStringLiteral("Picture"),
                                      QByteArray(1000, 'x')));
    step.stop();
    QVERIFY(answered);
    QVERIFY2(most <= limits.maxEventsPerPeer + 1, qPrintable(QString::number(most)));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), Streams, 10000);
    QVERIFY(listed.count() > 0 && listed.count() < Streams);
    QCOMPARE(listed.last().at(0).value<QList<TTetheringProfileInfo>>().first().ProfileIdentifier, lastList.first());
    QCOMPARE(victim.manager.PairedManagers().size(), 2);
}

void TestPeerBounds::unsentBytesAreBoundedPerDestination()
{
    // A peer that reads nothing: what this side writes to it, whoever caused it (here our
    // own profile changes, each a list to every peer), stays under the bound, past which
    // that peer is dropped; a peer that reads stays. A Connect repeated to the silent
    // peer's profile adds nothing while its request waits.
    TTetheringLimits limits;
    limits.maxUnsentBytes = 16 * 1024;
    limits.maxUnsentHardBytes = 256 * 1024;
    Node victim(limits);
    RawTetheringPeer silent, reader;
    silent.socket.setReadBufferSize(1024);
    silent.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QVERIFY(rawPaired(silent, victim));
    QVERIFY(rawPaired(reader, victim));
    silent.send(RawWire::Profiles, RawWire::profiles({QStringLiteral("s1")}));
    QTRY_VERIFY(lists(victim, QStringLiteral("s1")));
    const TTetheringProfileInfo silentProfile = victim.remote(silent.id, QStringLiteral("s1"));
    QVERIFY(victim.profile.Connect(silentProfile));
    const qint64 afterOne = victim.manager.unsentBytes();
    for (int i = 0; i < 10000; ++i)
        victim.profile.Connect(silentProfile);
    QCOMPARE(victim.manager.unsentBytes(), afterOne);
    QCOMPARE(victim.profile.pendingConnects(), 1);

    QSignalSpy gone(&victim.manager, &TTetheringManager::OnRemoteManagerShutdown);
    qint64 most = 0;
    for (int i = 0; i < 100000 && gone.isEmpty(); ++i) {
        victim.profile.setText(QStringLiteral("VimorellaApp1:%1").arg(i) + QString(100, QLatin1Char('x')));
        most = qMax(most, victim.manager.unsentBytes());
        if (i % 64 == 0) {
            QCoreApplication::processEvents();
            reader.socket.readAll();
        }
    }
    QTRY_COMPARE(gone.count(), 1);
    QCOMPARE(gone.at(0).at(0).toString(), silent.id);
    // The reader's share: at most 64 lists written to it between two of its reads.
    QVERIFY2(most <= limits.maxUnsentHardBytes + 64 * 1024, qPrintable(QString::number(most)));
    QCOMPARE(victim.manager.PairedManagers().size(), 1);
    QCOMPARE(victim.manager.PairedManagers().first().ManagerIdentifier, reader.id);
}

void TestPeerBounds::queuedArrivalsHoldNoStream()
{
    // Many pictures begin to arrive from one peer and none ends: only the decodes that
    // run hold their streams (the pool's threads, waiting for bytes); those queued or let
    // go hold nothing once the connection has let go of them. A picture from another peer
    // whose decode could not start is still shown, from its bytes, when it comes whole.
    TTetheringProfileInfo hostile;
    hostile.ManagerIdentifier = QStringLiteral("hostile");
    std::vector<std::weak_ptr<const TIncomingStream>> seen;
    for (int i = 0; i < 20; ++i) {
        auto stream = std::make_shared<TIncomingStream>(1024 * 1024);
        stream->append("\x89PNG\r\n\x1a\n", 8);
        TRemoteResource r;
        r.Hint = QStringLiteral("PictureVimorellaApp1:1|slow.png");
        r.From = hostile;
        r.Arrival = stream;
        Vimorella1->TetheringAppProfile1ResourceArriving(r);
        seen.push_back(stream);
    }
    // The connection's reference goes as each would once it stopped short or came whole.
    auto alive = [&] {
        int count = 0;
        for (const auto &w : seen)
            count += w.expired() ? 0 : 1;
        return count;
    };
    QTRY_VERIFY(alive() <= 4);

    Vimorella1->Cube1DblClick();
    const quint64 before = Vimorella1->LightMaterialSource1->textureSerial();
    const QByteArray png = pngOf(QSize(40, 30), Qt::magenta);
    auto whole = std::make_shared<TIncomingStream>(png.size());
    whole->append(png.constData(), png.size());
    TRemoteResource r;
    r.Hint = QStringLiteral("PictureVimorellaApp1:1|fine.png");
    r.From.ManagerIdentifier = QStringLiteral("friendly");
    r.Arrival = whole;
    Vimorella1->TetheringAppProfile1ResourceArriving(r);
    r.Value = png;
    Vimorella1->TetheringAppProfile1ResourceReceived(nullptr, r);
    QTRY_VERIFY_WITH_TIMEOUT(Vimorella1->LightMaterialSource1->textureSerial() != before, 10000);
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().pixelColor(5, 5), QColor(Qt::magenta));

    // The running decodes end when their streams stop, and let go of them.
    for (const auto &w : seen)
        if (const auto s = w.lock())
            std::const_pointer_cast<TIncomingStream>(s)->stop();
    QTRY_COMPARE(alive(), 0);
}

void TestPeerBounds::pairingUnderAPairedIdentifierIsRefused_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("victimStarted"); // who started the honest pairing
    QTest::newRow("another address, the honest peer started") << "127.0.0.2" << false;
    QTest::newRow("another address, we started") << "127.0.0.3" << true;
    QTest::newRow("the same address, the honest peer started") << "127.0.0.1" << false;
}

void TestPeerBounds::pairingUnderAPairedIdentifierIsRefused()
{
    // A password holder pairs under the identifier of a peer already paired: the
    // honest pairing stays, and a send to that peer still reaches it.
    QFETCH(QString, from);
    QFETCH(bool, victimStarted);
    Node victim, honest;
    // The impostor's claim would win the tie-break of a simultaneous pairing.
    while (!(honest.id() < victim.id())) {
        honest.manager.setEnabled(false);
        honest.manager.setEnabled(true);
    }
    QSignalSpy listed(victimStarted ? &victim.manager : &honest.manager, &TTetheringManager::OnEndProfilesDiscovery);
    if (victimStarted)
        victim.manager.PairManager(honest.infoAsSeen());
    else
        honest.manager.PairManager(victim.infoAsSeen());
    QTRY_VERIFY(lists(victim, honest.profile.Identifier()) && lists(honest, victim.profile.Identifier()));
    QSignalSpy gone(&victim.manager, &TTetheringManager::OnRemoteManagerShutdown);

    RawTetheringPeer impostor;
    impostor.id = honest.id();
    QCOMPARE(impostor.pair(victim.port(), victim.id(), Password, QHostAddress(from)), Outcome::Paired);
    QVERIFY(impostor.closedByRemote(3000));
    QCOMPARE(victim.manager.PairedManagers().size(), 1);
    QCOMPARE(gone.count(), 0);

    QSignalSpy received(&honest.profile, &TTetheringAppProfile::OnResourceReceived);
    const TTetheringProfileInfo target = victim.remote(honest.id(), honest.profile.Identifier());
    QVERIFY(victim.profile.Connect(target));
    QVERIFY(sendAndWait(victim.profile, target, QStringLiteral("Picture"), "to the honest one"));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).value<TRemoteResource>().Value, QByteArray("to the honest one"));
}

void TestPeerBounds::acceptingGuessesAreBudgetedOverAllAddresses()
{
    // Wrong passwords from ever new addresses, none of them backed off yet: a burst of
    // guesses, then one per interval, the interval doubling once the budget has run dry
    // twice. An address that has paired here before still pairs while it is dry.
    TTetheringLimits limits;
    limits.guessBurst = 3;
    limits.guessIntervalMs = 1000;
    limits.guessIntervalMaxMs = 8000;
    Node victim(limits);
    qint64 now = 0;
    victim.manager.setClock([&now] { return now; });
    RawTetheringPeer proven;
    QVERIFY(rawPaired(proven, victim));
    int address = 0;
    auto guess = [&] {
        RawTetheringPeer guesser;
        return guesser.pair(victim.port(), victim.id(), QStringLiteral("0000"),
                            QHostAddress(QStringLiteral("127.0.1.%1").arg(++address)));
    };
    for (int i = 0; i < limits.guessBurst; ++i)
        QCOMPARE(guess(), Outcome::WrongPassword);
    QCOMPARE(guess(), Outcome::Refused);
    now += 1000;
    QCOMPARE(guess(), Outcome::WrongPassword);
    QCOMPARE(guess(), Outcome::Refused);
    now += 1000;
    QCOMPARE(guess(), Outcome::Refused); // ran dry again: two intervals now
    now += 1000;
    QCOMPARE(guess(), Outcome::WrongPassword);
    QCOMPARE(victim.manager.guessesLeft(true), 0);

    RawTetheringPeer again;
    QVERIFY(rawPaired(again, victim));
    QCOMPARE(victim.manager.PairedManagers().size(), 2);
}

void TestPeerBounds::pairingSideGuessesAreBudgetedAndBackOff()
{
    // Whoever answers a discovery gets one guess per pairing we start with it: those
    // are budgeted too, a manager whose pairing failed is not tried again for a while,
    // and a pairing that succeeds gives its guess back.
    TTetheringLimits limits;
    limits.guessBurst = 2;
    limits.guessIntervalMs = 1000;
    limits.backoffStartMs = 5000;
    Node victim(limits);
    qint64 now = 0;
    victim.manager.setClock([&now] { return now; });
    std::vector<std::unique_ptr<RawTetheringAcceptor>> wrong;
    for (int i = 0; i < 3; ++i) {
        wrong.push_back(std::make_unique<RawTetheringAcceptor>(QStringLiteral("0000")));
        QVERIFY(wrong.back()->listen(QHostAddress(QStringLiteral("127.0.2.%1").arg(i + 1))));
    }
    RawTetheringAcceptor right(Password);
    QVERIFY(right.listen(QHostAddress(QStringLiteral("127.0.2.9"))));
    QSignalSpy failed(&victim.manager, &TTetheringManager::OnPairingFailed);
    auto pairWith = [&](const RawTetheringAcceptor &a) {
        const int before = int(failed.count());
        const qsizetype paired = victim.manager.PairedManagers().size();
        victim.manager.PairManager(a.info());
        return QTest::qWaitFor([&] {
                   return failed.count() > before || victim.manager.PairedManagers().size() > paired;
               }, 5000)
               && failed.count() == before;
    };
    QVERIFY(!pairWith(*wrong[0]));
    QVERIFY(!pairWith(*wrong[1]));
    QCOMPARE(victim.manager.guessesLeft(false), 0);
    // Spent: a pairing is not even begun, with whomever.
    QVERIFY(!pairWith(*wrong[2]));
    QVERIFY(!pairWith(right));
    QCOMPARE(wrong[2]->hellos + right.hellos, 0);

    now += 1000;
    QVERIFY(pairWith(right));
    QTRY_COMPARE(right.confirms, 1);
    QCOMPARE(victim.manager.guessesLeft(false), 1);
    // wrong[0] failed lately: not tried again until its back-off is over; another
    // instance on its host is.
    QVERIFY(!pairWith(*wrong[0]));
    QCOMPARE(wrong[0]->hellos, 1);
    RawTetheringAcceptor sameHost(Password);
    QVERIFY(sameHost.listen(QHostAddress(QStringLiteral("127.0.2.1"))));
    QVERIFY(pairWith(sameHost));
    now += limits.backoffStartMs;
    QVERIFY(!pairWith(*wrong[0]));
    QCOMPARE(wrong[0]->hellos, 2);
}

void TestPeerBounds::sharedDefaultPasswordIsSaidAndCanBeSet()
{
    // While the password is the one every instance shares, the Send window says so in one
    // quiet line (mentioning phones while LocalSend is on) and its link sets another,
    // which pairings and phones' PINs then need; the line goes, the window is as designed.
    QSettings().remove(SharingIdentity::kPasswordKey);
    SetSend1->FormShow();
    QVERIFY(!SetSend1->PasswordNote->isHidden());
    QVERIFY(SetSend1->PasswordNote->text().startsWith(
        QStringLiteral("Shared default password: anyone on this network can pair")));
    QVERIFY(SetSend1->PasswordNote->sizeHint().width() <= SetSend1->width());
    QCOMPARE(SetSend1->Label1->text(), Vimorella1->TetheringAppProfile1->Text());
    QVERIFY(SetSend1->Label1->geometry().top() >= SetSend1->PasswordNote->geometry().bottom());
    QVERIFY(SetSend1->height() > 74);
    Vimorella1->SetLocalSend(true);
    QVERIFY(!SetSend1->PasswordNote->isHidden());
    QVERIFY(SetSend1->PasswordNote->toolTip().contains(QStringLiteral("LocalSend")));
    Vimorella1->SetLocalSend(false);

    bool asked = false;
    TSetSend1::setTestPasswordAnswer([&asked] {
        asked = true;
        return QStringLiteral("correct horse");
    });
    emit SetSend1->PasswordNote->linkActivated(QStringLiteral("set"));
    TSetSend1::setTestPasswordAnswer(nullptr);
    QVERIFY(asked);
    QCOMPARE(TVimorella1::SharingPassword(), QStringLiteral("correct horse"));
    QCOMPARE(Vimorella1->LocalSend1->settings().pin, QStringLiteral("correct horse"));
    QVERIFY(SetSend1->PasswordNote->isHidden());
    QCOMPARE(SetSend1->size(), QSize(355, 74));

    // The manager requires it: the old default no longer pairs, the new one does.
    Vimorella1->TethMangr1->setDiscoverable(false);
    Vimorella1->TethMangr1->setEnabled(true);
    RawTetheringPeer old, fresh;
    QCOMPARE(old.pair(Vimorella1->TethMangr1->tcpPort(), Vimorella1->TethMangr1->Identifier(), Password),
             Outcome::WrongPassword);
    QCOMPARE(fresh.pair(Vimorella1->TethMangr1->tcpPort(), Vimorella1->TethMangr1->Identifier(),
                        QStringLiteral("correct horse"), QHostAddress(QStringLiteral("127.0.8.1"))),
             Outcome::Paired);
    Vimorella1->TethMangr1->setEnabled(false);
    QSettings().remove(SharingIdentity::kPasswordKey);
}

void TestPeerBounds::receivedNamesAreLabelsNeverPaths()
{
    // Pictures a phone sent under names of its choosing become the picture list under
    // labels; such a list path is read from the bytes held for it only, never from
    // disk, even where the working folder holds what the path would name.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("work/localsend:1")));
    QVERIFY(pngOf(QSize(16, 16), Qt::green).size() > 0);
    QFile planted(dir.filePath(QStringLiteral("x.png")));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write(pngOf(QSize(16, 16), Qt::green));
    planted.close();
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.filePath(QStringLiteral("work"))));

    const QByteArray red = pngOf(QSize(16, 16), Qt::red);
    emit Vimorella1->LocalSend1->pictureReceived(red, QStringLiteral("../../x.png"), QStringLiteral("s"));
    emit Vimorella1->LocalSend1->pictureReceived(red, QStringLiteral("b\x1b[2J.png"), QStringLiteral("s"));
    emit Vimorella1->LocalSend1->sessionEnded(QStringLiteral("s"), 2);
    QVERIFY(picturesSettled());
    QTRY_COMPARE(Vimorella1->PICTURE_CTN, 2);
    const QString first = Vimorella1->PICTURE_ARR[0];
    QVERIFY(TVimorella1::IsHeldPicturePath(first));
    QCOMPARE(first, QStringLiteral("localsend:1/.._.._x.png"));
    QCOMPARE(Vimorella1->PICTURE_ARR[1], QStringLiteral("localsend:2/b\\x1b[2J.png"));

    // The path as the sender named it, with nothing held for it: nothing is shown.
    Vimorella1->Cube1DblClick();
    const quint64 serial = Vimorella1->LightMaterialSource1->textureSerial();
    Vimorella1->LoadPicture(QStringLiteral("localsend:1/../../x.png"));
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource1->textureSerial(), serial);
    // The label shows the held picture.
    Vimorella1->LoadPicture(first);
    QVERIFY(picturesSettled());
    QVERIFY(Vimorella1->LightMaterialSource1->textureSerial() != serial);
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().pixelColor(5, 5), QColor(Qt::red));
    QDir::setCurrent(before);
    Vimorella1->PICTURE_CTN = 0;
}

void TestPeerBounds::peerTextsInErrorsAreEscaped()
{
    // A failed send's message names the peer's profile by its text, which the peer
    // chose: it reaches the error report and vimorella-send's terminal made visible.
    Node victim, hostile;
    hostile.profile.setText(QStringLiteral("VimorellaApp1:\x1b]0;owned\a\x1b[2J"));
    victim.manager.PairManager(hostile.infoAsSeen());
    QTRY_VERIFY(lists(victim, hostile.profile.Identifier()));
    const TTetheringProfileInfo target = victim.remote(hostile.id(), hostile.profile.Identifier());
    QVERIFY(victim.profile.Connect(target));
    hostile.profile.setEnabled(false);
    QTRY_VERIFY(!lists(victim, target.ProfileIdentifier));
    QString message;
    try {
        sendAndWait(victim.profile, target, QStringLiteral("Picture"), "bytes");
    } catch (const ETetheringException &e) {
        message = QString::fromUtf8(e.what());
    }
    QVERIFY(message.contains(QStringLiteral("VimorellaApp1:\\x1b]0;owned\\x07\\x1b[2J")));
    for (const QChar c : message)
        QVERIFY(c.unicode() >= 0x20);
}

void TestPeerBounds::handshakeChurnLeavesRealPairings()
{
    // 32 addresses keep opening connections that say nothing, or only Hello, and never
    // end a pairing: each real pairing that comes meanwhile (one exchange after another,
    // from addresses of their own) completes, and none is backed off.
    Node victim;
    std::vector<std::unique_ptr<QTcpSocket>> churn;
    int opened = 0;
    QTimer churner;
    connect(&churner, &QTimer::timeout, this, [&] {
        for (int i = 0; i < 4; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->bind(QHostAddress(QStringLiteral("127.0.30.%1").arg(opened % 32 + 1)));
            socket->connectToHost(QHostAddress::LocalHost, victim.port());
            if (opened % 2)
                socket->write(RawWire::header(RawWire::Hello, 0).left(4)); // a Hello that never ends
            churn.push_back(std::move(socket));
            ++opened;
        }
        while (churn.size() > 64)
            churn.erase(churn.begin());
    });
    churner.start(2);
    QTRY_VERIFY(opened > 64);
    int paired = 0;
    for (int i = 0; i < 10; ++i) {
        RawTetheringPeer real;
        paired += real.pair(victim.port(), victim.id(), Password, QHostAddress(QStringLiteral("127.0.31.%1").arg(i + 1)))
                          == Outcome::Paired
                      ? 1
                      : 0;
    }
    churner.stop();
    QCOMPARE(paired, 10);
    QVERIFY(opened > 100);
}

void TestPeerBounds::idlePairingsBeyondTheirShareGoFirst()
{
    // Every pairing slot held by idle pairings from two addresses: pairings from other
    // addresses still come in, each in place of an idle one from the address holding
    // the most, and stay.
    TTetheringLimits limits;
    limits.maxPaired = 8;
    limits.maxPairedPerAddress = 4;
    Node victim(limits);
    std::vector<std::unique_ptr<RawTetheringPeer>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<RawTetheringPeer>());
        QVERIFY(rawPaired(*idle.back(), victim, QHostAddress(QStringLiteral("127.0.32.%1").arg(i % 2 + 1))));
    }
    QSignalSpy gone(&victim.manager, &TTetheringManager::OnRemoteManagerShutdown);
    std::vector<std::unique_ptr<RawTetheringPeer>> real;
    for (int i = 0; i < 4; ++i) {
        real.push_back(std::make_unique<RawTetheringPeer>());
        QCOMPARE(real.back()->pair(victim.port(), victim.id(), Password, QHostAddress(QStringLiteral("127.0.33.%1").arg(i + 1))),
                 Outcome::Paired);
    }
    QTRY_COMPARE(gone.count(), 4);
    QStringList pairedIds;
    for (const TTetheringManagerInfo &m : victim.manager.PairedManagers())
        pairedIds << m.ManagerIdentifier;
    QCOMPARE(pairedIds.size(), 8);
    for (const auto &r : real)
        QVERIFY(pairedIds.contains(r->id));
    // Two of each idle address went: each kept its share.
    int fromFirst = 0;
    for (const auto &r : idle)
        fromFirst += pairedIds.contains(r->id) && r->socket.localAddress() == QHostAddress(QStringLiteral("127.0.32.1"));
    QCOMPARE(fromFirst, 2);
}

void TestPeerBounds::streamRoomIsSharedAndSlowStreamsGiveWay()
{
    // One address gets a share of the room for streams in flight, and a stream that
    // holds room while another waits must keep the pace its size asks for: two slow
    // streams give way and another peer's stream arrives.
    TTetheringLimits limits;
    limits.maxStreamBytesInFlight = 2 * 1024 * 1024;
    limits.maxStreamBytesPerAddress = 1024 * 1024;
    limits.contendedStreamMs = 4000;
    limits.streamGraceMs = 500;
    Node victim(limits);
    qint64 now = 0;
    victim.manager.setClock([&now] { return now; });
    QSignalSpy received(&victim.profile, &TTetheringAppProfile::OnResourceReceived);
    const QString to = victim.profile.Identifier();
    auto begin = [&](RawTetheringPeer &raw, quint32 id, quint32 size) {
        raw.send(RawWire::ConnectRequest, RawWire::connectRequest(id, QStringLiteral("p"), to));
        raw.send(RawWire::StreamBegin, RawWire::streamBegin(id + 1, QStringLiteral("p"), to, QStringLiteral("Picture"), size));
    };
    // The hogs, from two addresses, take the room; a second stream from the first
    // address waits for its share though room is left in all.
    RawTetheringPeer hogA, hogA2, hogB;
    QVERIFY(rawPaired(hogA, victim, QHostAddress(QStringLiteral("127.0.34.1"))));
    QVERIFY(rawPaired(hogA2, victim, QHostAddress(QStringLiteral("127.0.34.1"))));
    QVERIFY(rawPaired(hogB, victim, QHostAddress(QStringLiteral("127.0.34.2"))));
    begin(hogA, 10, 1024 * 1024);
    hogA.send(RawWire::StreamChunk, QByteArray(1024, 'a'));
    QTRY_COMPARE(victim.manager.streamBytesInFlight(), qint64(1024 * 1024));
    begin(hogA2, 10, 512 * 1024);
    begin(hogB, 10, 768 * 1024);
    hogB.send(RawWire::StreamChunk, QByteArray(1024, 'b'));
    QTRY_COMPARE(victim.manager.streamBytesInFlight(), qint64(1024 * 1024 + 768 * 1024));

    // A stream from elsewhere that does not fit waits; the hogs, behind their pace once
    // the grace is over, give way.
    RawTetheringPeer real;
    QVERIFY(rawPaired(real, victim, QHostAddress(QStringLiteral("127.0.34.3"))));
    QSignalSpy gone(&victim.manager, &TTetheringManager::OnRemoteManagerShutdown);
    const QByteArray picture(512 * 1024, 'r');
    begin(real, 20, quint32(picture.size()));
    for (qsizetype at = 0; at < picture.size(); at += 64 * 1024)
        real.send(RawWire::StreamChunk, picture.mid(at, 64 * 1024));
    now += limits.streamGraceMs + 1000;
    QTRY_VERIFY_WITH_TIMEOUT(received.count() >= 1, 5000);
    QCOMPARE(received.last().at(0).value<TRemoteResource>().Value, picture);
    QTRY_COMPARE(gone.count(), 2);
    QStringList left;
    for (const TTetheringManagerInfo &m : victim.manager.PairedManagers())
        left << m.ManagerIdentifier;
    QVERIFY(!left.contains(hogA.id) && !left.contains(hogB.id));
    QVERIFY(left.contains(real.id) && left.contains(hogA2.id));
}

VIMORELLA_WINDOWS_TEST_MAIN(TestPeerBounds)
#include "tst_peer_bounds.moc"
