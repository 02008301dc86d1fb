// Two managers (and raw peers that speak the wire by hand) in one process on
// 127.0.0.1, in a port range of their own.

#include "common/DiscoveryHosts.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "platform/tethering/TetheringCrypto.h"
#include "platform/tethering/TetheringFrameReader.h"
#include "platform/tethering/TetheringIncoming.h"
#include "testpaths.h"
#include "SendAndWait.h"
#include "testutils.h"

#include <QBuffer>
#include <QDataStream>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QUuid>
#include <QtEndian>
#include <QtTest>
#include <cstring>
#include <future>
#include <thread>
#include <memory>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace TestUtils;

namespace {

// The discovery probes, the expected UDP ports and the send tool's --port-range argument are taken
// from this one block. fullRangeStillDiscoversButIsNotFound fills it with exactly TestPortCount
// nodes, so nothing else may hold a port in it during the run.
constexpr quint16 TestFirstPort = TestPorts::Tethering.first;
constexpr int TestPortCount = TestPorts::Tethering.count;
const QHostAddress Loopback(QHostAddress::LocalHost);

// Where a manager's ports come from: one that others discover needs the block that
// probes go to; one that is only paired with takes ports the system hands out.
enum class Ports { FromTheSystem, DiscoveryBlock };

// One instance as the program sets it up.
struct Node
{
    // Delegates with Ports::FromTheSystem, so a Node built from texts alone can be paired with but
    // not discovered. A test that relies on probes has to name Ports::DiscoveryBlock as the first
    // argument.
    explicit Node(const QString &text = QStringLiteral("Vimorella"),
                  const QString &profileText = QStringLiteral("VimorellaApp1:7"),
                  const QString &password = QStringLiteral("8461"))
        : Node(Ports::FromTheSystem, text, profileText, password)
    {
    }
    // Text, ports, targets and password are set before setEnabled(true), so the manager starts
    // with its final settings. The manager is enabled before its profile.
    explicit Node(Ports ports, const QString &text = QStringLiteral("Vimorella"),
                  const QString &profileText = QStringLiteral("VimorellaApp1:7"),
                  const QString &password = QStringLiteral("8461"))
        : profile(&manager)
    {
        manager.setText(text);
        manager.setPortRange(TestFirstPort, TestPortCount);
        manager.setDiscoverable(ports == Ports::DiscoveryBlock);
        manager.setDiscoveryTargets({Loopback});
        manager.setPassword(password);
        // The direct connection matters: `out` is a reference into the emitter, so it must be
        // filled before the emit returns. The lambda reads `offered` when the signal fires, which
        // lets a test change it after the Node is built, as pairing() does.
        QObject::connect(&manager, &TTetheringManager::OnRequestManagerPassword, &manager,
                         [this](const QString &, QString &out) { out = offered; }, Qt::DirectConnection);
        profile.setText(profileText);
        manager.setEnabled(true);
        profile.setEnabled(true);
    }

    // Builds what a discovery would have reported, so that PairManager can be called without any
    // probing. The port and identifier are read at the time of the call: a manager that was
    // re-enabled has a new identifier, so an older copy no longer fits.
    TTetheringManagerInfo infoAsSeen() const
    {
        TTetheringManagerInfo info;
        info.ManagerIdentifier = manager.Identifier();
        info.ManagerText = manager.Text();
        info.ConnectionString = QStringLiteral("127.0.0.1:%1").arg(manager.tcpPort());
        return info;
    }

    // Names this profile as a remote side would see it, whether or not anyone has paired.
    // pairing() uses it to address a profile whose manager refused, and remoteShutdown() keeps a
    // copy that outlives the node.
    TTetheringProfileInfo profileAsSeen() const
    {
        TTetheringProfileInfo info;
        info.ManagerIdentifier = manager.Identifier();
        info.ProfileIdentifier = profile.Identifier();
        info.ProfileText = profile.Text();
        return info;
    }

    // Declared before `profile`, which is built with its address: members are constructed in this
    // order and destroyed in reverse, so the manager exists for the whole life of the profile.
    TTetheringManager manager;
    TTetheringAppProfile profile;
    // Independent of the password the manager itself requires. A node that requires "8461" can
    // still offer "8462" or nothing to another one.
    QString offered = QStringLiteral("8461"); // what this side proves when it pairs
};

// a pairs with b; true when both sides list each other's profiles.
bool pair(Node &a, Node &b)
{
    // Both spies exist before PairManager is called, so no event can slip past between the call
    // and the wait.
    QSignalSpy aProfiles(&a.manager, &TTetheringManager::OnEndProfilesDiscovery);
    QSignalSpy bProfiles(&b.manager, &TTetheringManager::OnEndProfilesDiscovery);
    a.manager.PairManager(b.infoAsSeen());
    // Looks for one profile by its identifier rather than by count or position, so pair() also
    // works for a node that already has other peers, as in remoteShutdown().
    auto lists = [](const Node &who, const Node &whom) {
        for (const TTetheringProfileInfo &p : who.manager.RemoteProfiles()) {
            if (p.ProfileIdentifier == whom.profile.Identifier())
                return true;
        }
        return false;
    };
    // The lists are compared only after both sides reported their profiles. A timeout gives false
    // without looking at them, so the result also covers a pairing that was refused.
    return QTest::qWaitFor([&] { return aProfiles.count() > 0 && bProfiles.count() > 0; }, 5000)
           && lists(a, b) && lists(b, a);
}

// ---- the wire, written out by hand from the protocol description -------------

QByteArray frame(quint8 type, const QByteArray &payload)
{
    // A frame is four bytes of big-endian payload length, one type byte, then the payload. The
    // length leaves out the five header bytes: frame(0x11, "abc") starts 00 00 00 03 11 and is 8
    // bytes long.
    QByteArray bytes(5, '\0');
    qToBigEndian(quint32(payload.size()), bytes.data());
    bytes[4] = char(type);
    return bytes + payload;
}

// The 16-bit prefix counts UTF-8 bytes, not characters, so "é" is written as 00 02 C3 A9. A text
// of more than 65535 bytes does not fit the prefix.
QByteArray str(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes(2, '\0');
    qToBigEndian(quint16(utf8.size()), bytes.data());
    return bytes + utf8;
}

// Also used alone to announce a string that does not follow: u16(500) is 01 F4, which makes a
// reader expect 500 more bytes.
QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// Builds an empty frame and overwrites its length, so a size can be announced without the bytes
// behind it. frameHeader(0x01, 8193) gives 00 00 20 01 01. The same five bytes are handed to the
// sealer for paired frames.
QByteArray frameHeader(quint8 type, qint64 length)
{
    return frame(type, QByteArray()).replace(0, 4, u32(quint32(length)));
}

// The nonce comes last and has no length prefix, which is why pairWith() can take the manager's
// nonce as the last 16 bytes of its answer. Every string before it carries its own length.
QByteArray hello(const QString &id, const QString &to, const QByteArray &nonce, quint8 version = 2)
{
    return QByteArray(1, char(version)) + str(id) + str(to) + str(QStringLiteral("Raw")) + str(QString()) + u16(0)
           + nonce;
}

// Same length as an identifier, replaced by the victim's in frames built ahead.
const QString Victim = QStringLiteral("VVVVVVVV-VVVV-VVVV-VVVV-VVVVVVVVVVVV");

QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

// A peer that speaks the protocol directly, without a manager. Frames go out in the clear until
// pairWith() succeeds and sealed afterwards, one key for each direction. Sealing depends on order:
// frames must be written once each and in the order they were encoded, or the manager drops the
// connection.
struct RawPeer
{
    QTcpSocket socket;
    // Bytes that arrived but have not been handed out as a frame. Both next() and closedByRemote()
    // append to it, so after a close it still shows whatever the manager sent last.
    QByteArray in;
    // Has to be a UUID without braces: the manager closes on a hello with any other kind of
    // identifier, as the malformedFrames rows show.
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    TetheringCrypto::Sealer sealOut;
    TetheringCrypto::Sealer sealIn;
    bool paired = false;

    // Polls through qWaitFor, which keeps this thread's event loop turning while it waits, so the
    // managers in the same process can go on working. Returns false when there is no connection
    // after two seconds.
    bool open(quint16 port)
    {
        socket.connectToHost(Loopback, port);
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 2000);
    }
    // Drains the socket on every poll, so data sent before the close is kept in `in`. A socket
    // that was never opened counts as closed too, so call this only after open() succeeded.
    bool closedByRemote(int ms)
    {
        return QTest::qWaitFor([&] {
            in += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, ms);
    }
    // The bytes of one frame as this peer would send it now (sealed once paired).
    QByteArray encode(quint8 type, const QByteArray &payload)
    {
        // `paired` alone decides how a frame is written, so it must change exactly between the
        // last clear frame and the first sealed one.
        if (!paired)
            return frame(type, payload);
        // The header announces the sealed size, not the plain one: an empty payload is announced
        // as SealOverhead bytes. It must be finished before sealing, because seal() takes it along
        // with the payload and the other side opens the frame with the same five bytes.
        const QByteArray header = frameHeader(type, payload.size() + TetheringCrypto::SealOverhead);
        return header + sealOut.seal(header, payload);
    }
    void send(quint8 type, const QByteArray &payload) { socket.write(encode(type, payload)); }
    // Next frame from the manager, opened once paired; false after ms.
    bool next(quint8 &type, QByteArray &payload, int ms = 3000)
    {
        // Waits for the header first and then for the announced payload. The sum is done in 64
        // bits: with a length of 0xFFFFFFFF, a 32-bit sum with 5 would wrap round to 4 and the
        // frame would look complete.
        const bool got = QTest::qWaitFor([&] {
            in += socket.readAll();
            return in.size() >= 5 && in.size() >= 5 + qint64(qFromBigEndian<quint32>(in.constData()));
        }, ms);
        if (!got)
            return false;
        const quint32 length = qFromBigEndian<quint32>(in.constData());
        type = quint8(in.at(4));
        // Copied out before `in` is cut, because opening a sealed payload needs the header it was
        // sealed with.
        const QByteArray header = in.left(5);
        payload = in.mid(5, length);
        // The frame is consumed even when opening it fails below, so the next call starts at the
        // following header. Bytes of later frames stay in `in`.
        in.remove(0, 5 + length);
        return !paired || sealIn.open(header, payload);
    }
    // Runs the pairing key exchange as the pairing side; true when both confirmed.
    bool pairWith(const Node &node, const QString &password = QStringLiteral("8461"))
    {
        namespace C = TetheringCrypto;
        // A refusal by the manager shows as false from one of the steps below. If it closes
        // without answering, next() first runs out its three seconds.
        if (!open(node.manager.tcpPort()))
            return false;
        const QByteArray nonceI(16, 'i');
        // The whole hello payload is kept, not just sent: it goes into the key and the
        // confirmation tag as this side's associated data, so a hello altered on the way gives a
        // different result on each side.
        const QByteArray ada = hello(id, node.manager.Identifier(), nonceI);
        send(0x01, ada);
        quint8 type = 0;
        QByteArray adb;
        if (!next(type, adb) || type != 0x02)
            return false;
        const QByteArray nonceA = adb.right(16);
        // The pairing side's nonce comes first, then the manager's, 32 bytes in all. Both sides
        // must join them in this order, since the session id goes into the generator, the key and
        // the tags.
        const QByteArray sid = nonceI + nonceA;
        // The password is used only here. Another password gives another generator, so the
        // exchange still runs to the end of the Welcome but the two sides arrive at different keys
        // and the tag check below fails.
        const QByteArray g = C::calculateGenerator(password.toUtf8(),
                                                   C::channelIdentifier(id, node.manager.Identifier()), sid);
        const QByteArray y = C::sampleScalar();
        const QByteArray ya = C::scalarMultVfy(y, g);
        send(0x03, ya);
        QByteArray welcome;
        // A Welcome is exactly 64 bytes: the manager's 32-byte share followed by its 32-byte
        // confirmation tag. Checking the size first lets the two halves be cut out without further
        // checks.
        if (!next(type, welcome) || type != 0x04 || welcome.size() != 64)
            return false;
        const QByteArray yb = welcome.left(32);
        // The shares and associated data go in with the pairing side's pair first and the
        // manager's second. Swapping them gives a different key.
        const QByteArray isk = C::intermediateKey(sid, C::scalarMultVfy(y, yb), ya, ada, yb, adb);
        // The manager proves itself first. With a wrong password this returns before our own tag
        // is sent, leaving the connection open and still in the clear, and failedPairingsBackOff()
        // goes on from exactly that state.
        if (welcome.mid(32) != C::confirmationTag(isk, sid, yb, adb))
            return false;
        // Our tag is the last clear frame, so it must be sent before `paired` is set: encode()
        // would otherwise seal it.
        send(0x05, C::confirmationTag(isk, sid, ya, ada));
        // Each direction has its own key. The flag is true for the direction from the pairing side
        // to the manager, so a manager would use the same two keys the other way round.
        sealOut = C::Sealer(C::directionKey(isk, true));
        sealIn = C::Sealer(C::directionKey(isk, false));
        paired = true;
        return true;
    }
};

// Forwards bytes between a client and a manager; once `after` bytes have gone
// towards the manager it flips one byte, as a party in the middle would.
struct Relay
{
    QTcpServer server;
    // Null until a connection comes in. The relay has a single client and a single upstream
    // socket, so it is meant for one connection in its lifetime.
    QTcpSocket *client = nullptr;
    QTcpSocket upstream;
    // Counts only what went towards the manager; answers do not move it. A test reads it to place
    // flipAt relative to what has already passed.
    qint64 forwarded = 0;
    // The value -1 means no change at all, because `forwarded` starts at 0 and only grows, so -1
    // is never inside a block.
    qint64 flipAt = -1;

    // Listens on a port the system picks, which the test reads from server.serverPort() to build
    // the connection string. Connecting to the target waits until a client arrives.
    explicit Relay(quint16 target)
    {
        server.listen(Loopback);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, target] {
            client = server.nextPendingConnection();
            upstream.connectToHost(Loopback, target);
            QObject::connect(client, &QTcpSocket::readyRead, &server, [this] {
                QByteArray bytes = client->readAll();
                // flipAt is a position in the whole stream, so it is turned into an index into
                // this block. With 5000 bytes forwarded, flipAt 8000 and a block of 4096, it
                // changes index 3000. Afterwards `forwarded` is past flipAt, so just one byte is
                // ever changed.
                if (flipAt >= forwarded && flipAt < forwarded + bytes.size())
                    bytes[flipAt - forwarded] = char(bytes.at(flipAt - forwarded) ^ 0x01);
                forwarded += bytes.size();
                upstream.write(bytes);
            });
            QObject::connect(&upstream, &QTcpSocket::readyRead, &server, [this] { client->write(upstream.readAll()); });
            // A close on either side is passed on to the other, so the sender learns that the
            // receiver dropped the connection instead of waiting on an open relay.
            QObject::connect(&upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            QObject::connect(client, &QTcpSocket::disconnected, &upstream, &QTcpSocket::disconnectFromHost);
        });
    }
};

QByteArray pngBytes(int w, int h)
{
    return pngOf(QSize(w, h), Qt::darkCyan);
}

} // namespace

// QtTest runs the private slots in the order declared, initTestCase() first, and a slot with the
// _data ending supplies the rows for the test of the same name. Nodes are locals of each test, so
// their ports are free again when it returns and the next test can expect to get TestFirstPort.
class TestTethering : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void discoveryFindsOthersNotItself();
    void discoveryOfDisabledManagerEndsEmpty();
    void fullRangeStillDiscoversButIsNotFound();
    void discoveryTargets_data();
    void discoveryTargets();
    void probeFloodIsRateLimited();
    void probeFloodFromManyNetworksLeavesRealDiscovery();

    void pairing_data();
    void pairing();
    void pairingTwiceAndBothWaysAtOnce();
    void connectFromInsideEvents();

    void sendAndReceive_data();
    void sendAndReceive();
    void sendFailures_data();
    void sendFailures();
    void streamLimit();
    void receiverAcceptsOnlyConnectedProfiles();

    void remoteShutdown_data();
    void remoteShutdown();

    void frameReaderSplitAndBounds();
    void malformedFrames_data();
    void malformedFrames();
    void sealedFramesAreNotReplayed_data();
    void sealedFramesAreNotReplayed();
    void relayCannotChangeStreams();
    void cpaceVectors();
    void pairingWithNeutralShareFails();
    void failedPairingsBackOff();
    void connectionFloodIsBounded();
    void pairedPeersAreBounded();
    void streamsWaitForRoom();
    void streamsCanBeReadAsTheyArrive();
    void unreadAnswersAreBounded();

    void sendTool_data();
    void sendTool();
    void sendToolSendsToEachListedProfile();
    void sendToolReturnsWhenTheHostsAnswered();
};

void TestTethering::initTestCase()
{
    // Every address these tests use is loopback; make sure nothing falls back to broadcast.
    qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");
}

void TestTethering::discoveryFindsOthersNotItself()
{
    // The declarators are built from left to right and the port checks below depend on it: `a`
    // takes the first port of the block and `b` the second. The third node's text differs only in
    // case, and must be reported all the same.
    Node a(Ports::DiscoveryBlock), b(Ports::DiscoveryBlock), other(Ports::DiscoveryBlock, QStringLiteral("vimorella"));
    QCOMPARE(a.manager.udpPort(), TestFirstPort);
    QCOMPARE(b.manager.udpPort(), quint16(TestFirstPort + 1));

    QSignalSpy spy(&a.manager, &TTetheringManager::OnEndManagersDiscovery);
    QElapsedTimer clock;
    clock.start();
    a.manager.DiscoverManagers(600);
    QVERIFY(spy.wait(3000));
    // The bound is a little under the 600 ms asked for, which leaves room for a timer that fires
    // slightly early but still catches a discovery that ends as soon as answers come in.
    QVERIFY(clock.elapsed() >= 550);
    QCOMPARE(spy.count(), 1);

    const auto found = spy.at(0).at(0).value<QList<TTetheringManagerInfo>>();
    QCOMPARE(found.size(), 2); // each once, despite repeated probes
    QStringList texts;
    for (const TTetheringManagerInfo &info : found) {
        QVERIFY(info.ManagerIdentifier != a.manager.Identifier());
        QVERIFY(info.ConnectionString.startsWith(QLatin1String("127.0.0.1:")));
        texts << info.ManagerText;
        // The reported address must lead to the TCP port used for pairing, not to the UDP port
        // that answered the probe.
        if (info.ManagerIdentifier == b.manager.Identifier())
            QCOMPARE(info.ConnectionString, b.infoAsSeen().ConnectionString);
    }
    // Answers arrive in no fixed order. Sorted by character code, the capital V comes before the
    // small one.
    texts.sort();
    QCOMPARE(texts, (QStringList{QStringLiteral("Vimorella"), QStringLiteral("vimorella")}));

    // Re-enabling draws a new identity.
    const QString before = b.manager.Identifier();
    b.manager.setEnabled(false);
    b.manager.setEnabled(true);
    QVERIFY(b.manager.Identifier() != before);
}

void TestTethering::discoveryOfDisabledManagerEndsEmpty()
{
    // This node is on and would answer a probe, so the empty result below comes from `off` being
    // disabled and not from an empty network. `off` is never enabled.
    Node a(Ports::DiscoveryBlock);
    TTetheringManager off;
    off.setPortRange(TestFirstPort, TestPortCount);
    off.setDiscoveryTargets({Loopback});
    QSignalSpy spy(&off, &TTetheringManager::OnEndManagersDiscovery);
    off.DiscoverManagers(100);
    QVERIFY(spy.wait(2000));
    QVERIFY(spy.at(0).at(0).value<QList<TTetheringManagerInfo>>().isEmpty());

    // An enabled manager also finds nobody once the only other one is off.
    Node b(Ports::DiscoveryBlock);
    a.manager.setEnabled(false);
    QSignalSpy bSpy(&b.manager, &TTetheringManager::OnEndManagersDiscovery);
    b.manager.DiscoverManagers(300);
    QVERIFY(bSpy.wait(2000));
    QVERIFY(bSpy.at(0).at(0).value<QList<TTetheringManagerInfo>>().isEmpty());
}

void TestTethering::fullRangeStillDiscoversButIsNotFound()
{
    // Node holds QObjects, which can be neither copied nor moved, so the vector keeps pointers.
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < TestPortCount; ++i)
        nodes.push_back(std::make_unique<Node>(Ports::DiscoveryBlock));
    // The block is full, so the manager must end up on a port outside it. It can still probe the
    // block from there, but nobody probes the port it got.
    Node late(Ports::DiscoveryBlock);
    QVERIFY(late.manager.udpPort() < TestFirstPort || late.manager.udpPort() >= TestFirstPort + TestPortCount);

    QSignalSpy lateSpy(&late.manager, &TTetheringManager::OnEndManagersDiscovery);
    QSignalSpy firstSpy(&nodes.front()->manager, &TTetheringManager::OnEndManagersDiscovery);
    late.manager.DiscoverManagers(500);
    nodes.front()->manager.DiscoverManagers(500);
    QTRY_VERIFY_WITH_TIMEOUT(lateSpy.count() == 1 && firstSpy.count() == 1, 3000);
    // The two counts differ by design: the late manager sees all the nodes in the block, while the
    // first node sees neither itself nor the late one, hence one less.
    QCOMPARE(lateSpy.at(0).at(0).value<QList<TTetheringManagerInfo>>().size(), TestPortCount);
    QCOMPARE(firstSpy.at(0).at(0).value<QList<TTetheringManagerInfo>>().size(), TestPortCount - 1);
    // Pairing goes over TCP to a known address, so not being discoverable does not stop it.
    QVERIFY(pair(late, *nodes.back()));
}

void TestTethering::discoveryTargets_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one host") << QByteArray("127.0.0.1") << QStringList{"127.0.0.1"};
    // The row mixes spaces, semicolons, a comma and a tab. A repeated address is kept once, a word
    // that is no address is dropped, and the rest stay in the order they were written.
    QTest::newRow("separators, repeats and junk")
        << QByteArray(" 127.0.0.1;; 127.0.0.1 ,not-an-address\t::1 ") << QStringList{"127.0.0.1", "::1"};
    QTest::newRow("no address at all") << QByteArray("nobody") << QStringList{};
}

void TestTethering::discoveryTargets()
{
    // Only the choice of targets is checked here; nothing is sent. The program reads the
    // variable and hands the manager what it names, broadcasting no more.
    QFETCH(QByteArray, environment);
    QFETCH(QStringList, expected);
    qputenv("VIMORELLA_DISCOVERY_HOSTS", environment);
    const DiscoveryHosts hosts = DiscoveryHosts::fromEnvironment();
    // Put back straight after the read, before the first check: a failing QVERIFY returns from the
    // test and would leave the changed value to all later tests.
    qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");
    // Holds for each row, "nobody" included. A variable that is set counts as a choice even when
    // no address can be read from it, and the list then stays empty.
    QVERIFY(hosts.named);
    TTetheringManager manager;
    manager.setDiscoveryTargets(hosts.addresses);
    manager.setBroadcastAllowed(false);
    QStringList got;
    for (const QHostAddress &a : manager.discoveryTargets())
        got << a.toString();
    QCOMPARE(got, expected);

    // Targets set on the manager are what it asks; none set, it asks nobody while
    // broadcasting is not allowed.
    manager.setDiscoveryTargets({QHostAddress(QHostAddress::LocalHostIPv6)});
    QCOMPARE(manager.discoveryTargets(), QList<QHostAddress>{QHostAddress(QHostAddress::LocalHostIPv6)});
    manager.setDiscoveryTargets({});
    QVERIFY(manager.discoveryTargets().isEmpty());
}

void TestTethering::probeFloodIsRateLimited()
{
    Node a(Ports::DiscoveryBlock);
    QUdpSocket flooder;
    QVERIFY(flooder.bind(QHostAddress::LocalHost, 0));
    // A well-formed probe, then junk: oversized, short, wrong magic.
    const QByteArray probe = QByteArray("VMTD") + char(2) + char(1) + QByteArray(16, 'p') + str(QStringLiteral("flood"));
    // The last junk entry opens like the probe except for one byte, and then announces a string of
    // 60000 bytes that is not there, so it tests the length check and not only the magic.
    const QList<QByteArray> junk = {QByteArray(2000, 'x'), QByteArray("VM"), QByteArray(40, '\xff'),
                                    QByteArray("VMTD") + char(2) + char(2) + QByteArray(16, 'p') + u16(60000)};
    // Every round sends one probe and one piece of junk. The event loop gets a turn every 200
    // rounds, so the manager handles datagrams while the flood is still running and not just after
    // it.
    for (int i = 0; i < 3000; ++i) {
        flooder.writeDatagram(probe, Loopback, a.manager.udpPort());
        flooder.writeDatagram(junk.at(i % junk.size()), Loopback, a.manager.udpPort());
        if (i % 200 == 0)
            QCoreApplication::processEvents();
    }
    QElapsedTimer clock;
    clock.start();
    int answers = 0;
    // Collect answers for half a second; the predicate never ends the wait early.
    (void)QTest::qWaitFor([&] {
        // Each datagram must be taken out to be counted, otherwise hasPendingDatagrams() would
        // stay true and the loop would not end.
        while (flooder.hasPendingDatagrams()) {
            flooder.receiveDatagram();
            ++answers;
        }
        return false;
    }, 500);
    QVERIFY2(answers > 0, "a probe gets an answer");
    // Allows 16 answers for each second begun, plus one second more for what was earned while the
    // flood was being sent. At about 500 ms elapsed that is 16 * (1 + 0 + 1) = 32, far below the
    // 3000 probes sent.
    QVERIFY2(answers <= 16 * (1 + int(clock.elapsed() / 1000) + 1), qPrintable(QString::number(answers)));

    // Another manager on the same host still finds it: the later probe rounds
    // fall into a fresh rate window.
    Node b(Ports::DiscoveryBlock);
    QSignalSpy spy(&b.manager, &TTetheringManager::OnEndManagersDiscovery);
    b.manager.DiscoverManagers(1500);
    QVERIFY(spy.wait(4000));
    QCOMPARE(spy.at(0).at(0).value<QList<TTetheringManagerInfo>>().size(), 1);
}

void TestTethering::probeFloodFromManyNetworksLeavesRealDiscovery()
{
#ifdef Q_OS_LINUX
    // 3000 forged loopback sources in twelve /24 networks keep probing while b
    // discovers from 127.0.0.1: the flood may use up the open share of the
    // answers, never what is kept for networks that are not flooding.
    Node a(Ports::DiscoveryBlock);
    // The source of each probe is chosen per datagram (IP_PKTINFO); every
    // 127.x.y.z address is local here.
    const int flooder = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(flooder >= 0);
    // The QVERIFY and QTRY macros return from the test on failure, so the descriptor is closed by
    // a guard that works on every way out.
    const auto closeFlooder = qScopeGuard([flooder] { ::close(flooder); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(a.manager.udpPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Not const, because the iovec below needs a writable pointer even though sendmsg only reads
    // from it.
    QByteArray probe = QByteArray("VMTD") + char(2) + char(1) + QByteArray(16, 'p') + str(QStringLiteral("flood"));
    int next = 0;
    // `next` lives outside the lambda, so each burst carries on where the last one ended and the
    // sources go round all 3000 addresses. The socket does not block, and a datagram that finds no
    // room is simply lost, which a flood can afford.
    auto burst = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) {
            const int n = next % 3000;
            iovec iov{probe.data(), size_t(probe.size())};
            // The buffer is read and written through cmsghdr, so it needs that type's alignment.
            // CMSG_SPACE includes the padding that CMSG_LEN below leaves out.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr msg{};
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // Works only after msg_control and msg_controllen are set: CMSG_FIRSTHDR returns null
            // when the length has no room for a header.
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = htonl(0x7f000000u | quint32(1 + n / 250) << 8 | quint32(1 + n % 250));
            // Copied byte by byte because CMSG_DATA does not promise a pointer aligned for
            // in_pktinfo.
            memcpy(CMSG_DATA(c), &info, sizeof info);
            (void)::sendmsg(flooder, &msg, 0);
        }
    };
    int floodAnswers = 0;
    // Empties the socket until recv() has nothing left, which on a non-blocking socket returns -1
    // at once. The socket is not bound to one address, so answers to all the forged sources come
    // back to it.
    auto drain = [&] {
        char buffer[2048];
        while (::recv(flooder, buffer, sizeof buffer, 0) > 0)
            ++floodAnswers;
    };
    QTimer flood;
    // Sending from a timer keeps the flood going while the test waits for b's discovery in the
    // event loop. 40 probes every 5 ms come to as many as 8000 a second.
    QObject::connect(&flood, &QTimer::timeout, &flood, [&] { burst(40); drain(); });
    QElapsedTimer clock;
    clock.start();
    burst(300);
    flood.start(5);
    // The flood must be getting answers before `b` starts. Otherwise the discovery below could
    // succeed simply because the probes were not reaching the manager.
    QTRY_VERIFY_WITH_TIMEOUT(floodAnswers > 0, 2000);

    Node b(Ports::DiscoveryBlock);
    QSignalSpy spy(&b.manager, &TTetheringManager::OnEndManagersDiscovery);
    b.manager.DiscoverManagers(1200);
    QVERIFY(spy.wait(5000));
    flood.stop();
    QCOMPARE(spy.at(0).at(0).value<QList<TTetheringManagerInfo>>().size(), 1);
    // Up to 128 answers in a second are allowed over all sources together, with two seconds of
    // slack. After 1.3 s the bound is 128 * (2 + 1) = 384.
    QVERIFY2(floodAnswers <= 128 * (2 + int(clock.elapsed() / 1000)), qPrintable(QString::number(floodAnswers)));
#else
    QSKIP("forged loopback sources need IP_PKTINFO");
#endif
}

void TestTethering::pairing_data()
{
    // `required` is the password set on the manager being paired with; `offered` is what the
    // pairing side answers when it is asked.
    QTest::addColumn<QString>("required");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("paired");
    QTest::newRow("the program's password") << "8461" << "8461" << true;
    // Letters outside ASCII must turn into the same bytes on both sides, or the two would derive
    // different keys from equal passwords.
    QTest::newRow("another shared password") << "pässwörd" << "pässwörd" << true;
    QTest::newRow("wrong password") << "8461" << "8462" << false;
    QTest::newRow("no password offered") << "8461" << "" << false;
    // A manager with an empty password refuses instead of letting everybody in.
    QTest::newRow("offered where none is set") << "" << "8461" << false;
}

void TestTethering::pairing()
{
    QFETCH(QString, required);
    QFETCH(QString, offered);
    QFETCH(bool, paired);
    Node a(QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:1"));
    Node b(QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:2"), required);
    a.offered = offered;
    QString askedFor;
    // A second handler on the same signal as the one in Node. It leaves the answer parameter
    // alone, so the password filled in by Node stands and this one only records whom the request
    // was about.
    connect(&a.manager, &TTetheringManager::OnRequestManagerPassword, this,
            [&](const QString &id, QString &) { askedFor = id; }, Qt::DirectConnection);

    QSignalSpy failed(&a.manager, &TTetheringManager::OnPairingFailed);
    QSignalSpy aProfiles(&a.manager, &TTetheringManager::OnEndProfilesDiscovery);
    QSignalSpy bProfiles(&b.manager, &TTetheringManager::OnEndProfilesDiscovery);
    a.manager.PairManager(b.infoAsSeen());

    if (!paired) {
        QVERIFY(failed.wait(3000));
        QCOMPARE(failed.at(0).at(0).toString(), b.manager.Identifier());
        QVERIFY(a.manager.PairedManagers().isEmpty());
        QVERIFY(b.manager.PairedManagers().isEmpty());
        QVERIFY(a.manager.RemoteProfiles().isEmpty());
        // A refused pairing must leave no trace: neither side reports profiles or lists a pairing,
        // and a send to the known profile fails.
        QCOMPARE(aProfiles.count() + bProfiles.count(), 0);
        QVERIFY_THROWS_EXCEPTION(ETetheringException,
                                 sendAndWait(a.profile, b.profileAsSeen(), QStringLiteral("x"), "y"));
        return;
    }

    // Exactly one event on each side is expected, so a pairing that announced the profiles twice
    // would run into the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(aProfiles.count() == 1 && bProfiles.count() == 1, 5000);
    QCOMPARE(askedFor, b.manager.Identifier());
    QCOMPARE(failed.count(), 0);
    QCOMPARE(a.manager.PairedManagers().size(), 1);
    QCOMPARE(a.manager.PairedManagers().at(0).ManagerIdentifier, b.manager.Identifier());
    QCOMPARE(a.manager.PairedManagers().at(0).ManagerText, QStringLiteral("Vimorella"));
    QCOMPARE(b.manager.PairedManagers().size(), 1);
    QCOMPARE(b.manager.PairedManagers().at(0).ManagerIdentifier, a.manager.Identifier());

    // Profiles both ways, in the event and in RemoteProfiles.
    const auto seenByA = aProfiles.at(0).at(0).value<QList<TTetheringProfileInfo>>();
    QCOMPARE(seenByA.size(), 1);
    QCOMPARE(seenByA.at(0).ProfileText, QStringLiteral("VimorellaApp1:2"));
    QCOMPARE(a.manager.RemoteProfiles().at(0).ProfileIdentifier, b.profile.Identifier());
    QCOMPARE(a.manager.RemoteProfiles().at(0).ManagerIdentifier, b.manager.Identifier());
    QCOMPARE(b.manager.RemoteProfiles().at(0).ProfileText, QStringLiteral("VimorellaApp1:1"));

    // A profile that changes its text is seen anew.
    bProfiles.clear();
    // Changing the text of an enabled profile is enough: the paired manager is told without anyone
    // pairing or asking again. The identifier stays, so the list still has one entry with the new
    // text.
    a.profile.setText(QStringLiteral("VimorellaApp1:99"));
    QVERIFY(bProfiles.wait(2000));
    QCOMPARE(b.manager.RemoteProfiles().at(0).ProfileText, QStringLiteral("VimorellaApp1:99"));
}

void TestTethering::pairingTwiceAndBothWaysAtOnce()
{
    Node a, b;
    QVERIFY(pair(a, b));

    // Already paired: stays paired, profiles asked again.
    QSignalSpy again(&a.manager, &TTetheringManager::OnEndProfilesDiscovery);
    a.manager.PairManager(b.infoAsSeen());
    QVERIFY(again.wait(3000));
    QCOMPARE(a.manager.PairedManagers().size(), 1);
    QCOMPARE(a.manager.RemoteProfiles().size(), 1);

    // Two that pair with each other at the same moment end with one pairing each
    // way, and it carries streams.
    Node c, d;
    QSignalSpy cProfiles(&c.manager, &TTetheringManager::OnEndProfilesDiscovery);
    QSignalSpy dProfiles(&d.manager, &TTetheringManager::OnEndProfilesDiscovery);
    // When two connections cross, one of them has to go. These spies check that neither program is
    // told of a shutdown while the surplus one is being closed.
    QSignalSpy cGone(&c.manager, &TTetheringManager::OnRemoteManagerShutdown);
    QSignalSpy dGone(&d.manager, &TTetheringManager::OnRemoteManagerShutdown);
    c.manager.PairManager(d.infoAsSeen());
    d.manager.PairManager(c.infoAsSeen());
    QTRY_VERIFY_WITH_TIMEOUT(cProfiles.count() > 0 && dProfiles.count() > 0, 5000);
    // The surplus connection may still be on its way out when the first profiles arrive, so the
    // count gets up to a second to settle at one.
    QTRY_COMPARE_WITH_TIMEOUT(c.manager.PairedManagers().size(), 1, 1000);
    QCOMPARE(d.manager.PairedManagers().size(), 1);
    QSignalSpy received(&d.profile, &TTetheringAppProfile::OnResourceReceived);
    QVERIFY(c.profile.Connect(d.profileAsSeen()));
    QVERIFY(sendAndWait(c.profile, d.profileAsSeen(), QStringLiteral("Picture"), "bytes"));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(cGone.count() + dGone.count(), 0);
}

void TestTethering::connectFromInsideEvents()
{
    // The program connects and sends from its event handlers (after each profile
    // discovery, after a shutdown); those waits must see the answers in time.
    Node a, b, c;
    QList<bool> results;
    // Counts answers before and after Connect inside the handler. Equal counts show that Connect
    // returned without waiting for the answer or running the event loop to get it.
    QSignalSpy answered(&a.profile, &TTetheringAppProfile::OnConnectFinished);
    connect(&a.manager, &TTetheringManager::OnEndProfilesDiscovery, this, [&] {
        for (const TTetheringProfileInfo &p : a.manager.RemoteProfiles()) {
            const int answersBefore = answered.count();
            const bool connected = a.profile.Connect(p);
            // Sent, not waited for: the answer comes later, through the event loop.
            results << (connected && answered.count() == answersBefore);
            if (connected)
                sendAndWait(a.profile, p, QStringLiteral("Picture"), "from a handler");
        }
    });
    QSignalSpy bGot(&b.profile, &TTetheringAppProfile::OnResourceReceived);
    QSignalSpy cGot(&c.profile, &TTetheringAppProfile::OnResourceReceived);
    a.manager.PairManager(b.infoAsSeen());
    a.manager.PairManager(c.infoAsSeen());
    QTRY_VERIFY_WITH_TIMEOUT(results.size() >= 3, 5000); // 1 + 2 connects
    QVERIFY(!results.contains(false));
    QTRY_VERIFY(bGot.count() >= 1 && cGot.count() >= 1);

    // A send under way holds nothing back: a's own events come meanwhile, and the send
    // still ends well.
    int shutdowns = 0;
    // Found by manager identifier, since the order of RemoteProfiles() is not something the test
    // may assume.
    TTetheringProfileInfo toB;
    for (const TTetheringProfileInfo &p : a.manager.RemoteProfiles())
        if (p.ManagerIdentifier == b.manager.Identifier())
            toB = p;
    connect(&a.manager, &TTetheringManager::OnRemoteManagerShutdown, this, [&] { ++shutdowns; });
    // Queued, not run at once: it takes effect when the event loop next turns, in the QTRY below,
    // while the 4 MiB send to `b` is still under way.
    QTimer::singleShot(0, &c.manager, [&] { c.manager.setEnabled(false); });
    QVERIFY(a.profile.Connect(toB));
    // An optional is needed because success is reported as an empty string. An empty QString alone
    // could not tell "finished well" from "not called yet".
    std::optional<QString> outcome;
    a.profile.SendStream(toB, QStringLiteral("Picture"), QByteArray(4 * 1024 * 1024, 'w'),
                         [&](const QString &error) { outcome = error; });
    QTRY_VERIFY(outcome.has_value());
    QCOMPARE(*outcome, QString());
    QTRY_COMPARE(a.manager.PairedManagers().size(), 1);
    QCOMPARE(shutdowns, 1);
}

void TestTethering::sendAndReceive_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("picture") << QStringLiteral("PictureVimorellaApp1:7|/photos/a b.png") << pngBytes(64, 48);
    QTest::newRow("empty stream") << QStringLiteral("PictureVimorellaApp1:7|") << QByteArray();
    QTest::newRow("empty description") << QString() << QByteArray("\x89PNG", 4);
    QTest::newRow("non-ASCII description") << QStringLiteral("Picture|Ünïcödé ✓.jpg") << QByteArray(1, '\0');
    // The extra 17 bytes keep the size from being a multiple of any usual block, so the last piece
    // is a short one. The pattern i * 7 repeats only every 256 bytes, so lost, doubled or shifted
    // data shows up in the comparison.
    QByteArray big(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    QTest::newRow("several MiB") << QStringLiteral("Picture") << big;
}

void TestTethering::sendAndReceive()
{
    QFETCH(QString, description);
    QFETCH(QByteArray, stream);
    Node a(QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:1"));
    Node b(QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:7"));
    QVERIFY(pair(a, b));
    // Taken from the list that `a` was given, as the program would do it, and not built by hand
    // from `b`.
    const TTetheringProfileInfo target = a.manager.RemoteProfiles().at(0);

    QSignalSpy received(&b.profile, &TTetheringAppProfile::OnResourceReceived);
    QVERIFY(a.profile.Connect(target));
    QVERIFY(a.profile.Connect(target)); // connected anew
    QVERIFY(sendAndWait(a.profile, target, description, stream));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 3000);
    const auto resource = received.at(0).at(0).value<TRemoteResource>();
    QCOMPARE(resource.Hint, description);
    QCOMPARE(resource.Value, stream);
    QCOMPARE(resource.ResType, QStringLiteral("Stream"));
    QCOMPARE(resource.From.ProfileText, QStringLiteral("VimorellaApp1:1"));
    QCOMPARE(resource.From.ManagerIdentifier, a.manager.Identifier());

    // Either side may send once connected; b connects to a in turn.
    QSignalSpy back(&a.profile, &TTetheringAppProfile::OnResourceReceived);
    QVERIFY(b.profile.Connect(b.manager.RemoteProfiles().at(0)));
    QVERIFY(sendAndWait(b.profile, b.manager.RemoteProfiles().at(0), QStringLiteral("back"), "1"));
    QTRY_COMPARE(back.count(), 1);
}

void TestTethering::sendFailures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("connects");
    // The flag has no effect in this row, because the test skips Connect altogether when the
    // situation is "unconnected".
    QTest::newRow("never connected") << "unconnected" << true;
    QTest::newRow("unknown profile") << "unknown" << false;
    QTest::newRow("remote profile disabled before connecting") << "remote-off" << false;
    QTest::newRow("remote profile disabled after connecting") << "remote-off-later" << true;
    QTest::newRow("own profile disabled") << "own-off" << false;
    QTest::newRow("unpaired after connecting") << "unpaired" << true;
}

void TestTethering::sendFailures()
{
    QFETCH(QString, situation);
    QFETCH(bool, connects);
    Node a, b;
    QVERIFY(pair(a, b));
    TTetheringProfileInfo target = a.manager.RemoteProfiles().at(0);
    QSignalSpy received(&b.profile, &TTetheringAppProfile::OnResourceReceived);

    if (situation == QLatin1String("unknown"))
        target.ProfileIdentifier = QStringLiteral("no-such-profile");
    if (situation == QLatin1String("remote-off"))
        b.profile.setEnabled(false);
    if (situation == QLatin1String("own-off"))
        a.profile.setEnabled(false);
    if (situation != QLatin1String("unconnected")) {
        // The answer comes later; nothing is held for it.
        QSignalSpy answered(&a.profile, &TTetheringAppProfile::OnConnectFinished);
        // Connect may refuse on the spot or send a request that is then turned down, and both
        // count as not connected. The && below matters for the first case: without an answer the
        // spy is empty and at(0) must not be read.
        const bool sent = a.profile.Connect(target);
        if (sent)
            QVERIFY(answered.wait(3000));
        QCOMPARE(sent && answered.at(0).at(1).toBool(), connects);
    }
    if (situation == QLatin1String("remote-off-later"))
        b.profile.setEnabled(false);
    if (situation == QLatin1String("unpaired"))
        a.manager.UnPairManager(a.manager.PairedManagers().at(0));

    QVERIFY_THROWS_EXCEPTION(ETetheringException, sendAndWait(a.profile, target, QStringLiteral("Picture"), "abc"));
    // Gives a stream that got through by mistake one chance to be delivered before the count is
    // checked.
    QCoreApplication::processEvents();
    QCOMPARE(received.count(), 0);
}

void TestTethering::streamLimit()
{
    Node a, b;
    constexpr qint64 limit = 1024 * 1024;
    // Only the receiver is limited here. The sender keeps its default, so the oversized stream
    // really goes out and is refused at the far end.
    b.manager.setStreamLimit(limit);
    QVERIFY(pair(a, b));
    const TTetheringProfileInfo target = a.manager.RemoteProfiles().at(0);
    QVERIFY(a.profile.Connect(target));
    QSignalSpy received(&b.profile, &TTetheringAppProfile::OnResourceReceived);
    // Exactly the limit still passes, so the bound is inclusive. The next send, one byte longer,
    // must fail.
    QVERIFY(sendAndWait(a.profile, target, QStringLiteral("Picture"), QByteArray(limit, 'x')));
    QTRY_COMPARE(received.count(), 1);

    // One byte over the receiver's limit: it drops the connection rather than
    // store the frame; the sender's send fails and the pairing is gone.
    QSignalSpy gone(&a.manager, &TTetheringManager::OnRemoteManagerShutdown);
    QVERIFY_THROWS_EXCEPTION(ETetheringException,
                             sendAndWait(a.profile, target, QStringLiteral("Picture"), QByteArray(limit + 1, 'x')));
    QTRY_COMPARE(gone.count(), 1);
    QCOMPARE(received.count(), 1);
    // The sender refuses what is over its own limit without sending.
    a.manager.setStreamLimit(10);
    // The oversized stream ended the pairing, so it has to be made again before the sender's own
    // limit can be tried.
    QVERIFY(pair(a, b));
    QVERIFY(a.profile.Connect(a.manager.RemoteProfiles().at(0)));
    QVERIFY_THROWS_EXCEPTION(ETetheringException,
                             sendAndWait(a.profile, a.manager.RemoteProfiles().at(0), QString(), QByteArray(11, 'x')));
    // The pairing survives, in contrast to the case above: the 11 bytes were refused against the
    // limit of 10 before anything reached the other side.
    QCOMPARE(a.manager.PairedManagers().size(), 1);

    // The largest stream the program may send, timed.
    Node c, d;
    QVERIFY(pair(c, d));
    const TTetheringProfileInfo far = c.manager.RemoteProfiles().at(0);
    QVERIFY(c.profile.Connect(far));
    QSignalSpy got(&d.profile, &TTetheringAppProfile::OnResourceReceived);
    // Started before the two nodes are built, so the logged time covers their start as well as
    // pairing and connecting. It is only printed; no limit is checked.
    QElapsedTimer pairing;
    pairing.start();
    Node e, f;
    QVERIFY(pair(e, f));
    QVERIFY(e.profile.Connect(e.manager.RemoteProfiles().at(0)));
    qInfo("pairing with profiles both ways and one connect: %lld ms", pairing.elapsed());
    const QByteArray biggest(TetheringDefaultStreamLimit, 'z');
    QElapsedTimer clock;
    clock.start();
    QVERIFY(sendAndWait(c.profile, far, QStringLiteral("Picture"), biggest));
    QTRY_COMPARE_WITH_TIMEOUT(got.count(), 1, 20000);
    qInfo("64 MiB stream, one process over loopback: %lld ms", clock.elapsed());
    QCOMPARE(got.at(0).at(0).value<TRemoteResource>().Value.size(), biggest.size());
}

void TestTethering::receiverAcceptsOnlyConnectedProfiles()
{
    // A paired peer written by hand: its streams count only from a profile that
    // connected to ours, and only to ours.
    Node node;
    RawPeer raw;
    QVERIFY(raw.pairWith(node));
    QSignalSpy received(&node.profile, &TTetheringAppProfile::OnResourceReceived);
    const QString to = node.profile.Identifier();
    // Sends a whole stream and returns the manager's reply to it. The header names the request id,
    // source profile, target profile, description and total size, here 4 for the one chunk "DATA".
    // Frames of other types are skipped until the reply comes; after a timeout the comparison
    // fails.
    auto stream = [&](quint32 id, const QString &from, const QString &target) {
        raw.send(0x30, u32(id) + str(from) + str(target) + str(QStringLiteral("Picture|x")) + u32(4));
        raw.send(0x32, "DATA");
        quint8 type = 0;
        QByteArray reply;
        while (raw.next(type, reply) && type != 0x31) {
        } // skips the node's profile request
        return reply;
    };
    // A reply is the request's id followed by one byte, 1 for yes and 0 for no, so
    // acceptedReply(7, false) is 00 00 00 07 00.
    auto acceptedReply = [](quint32 id, bool yes) { return u32(id) + QByteArray(1, yes ? '\1' : '\0'); };

    // Refused because this profile has not connected yet. Being refused is not a protocol error:
    // the connection stays up and the steps below go on using it.
    QCOMPARE(stream(1, QStringLiteral("raw-profile"), to), acceptedReply(1, false));

    raw.send(0x20, u32(7) + str(QStringLiteral("raw-profile")) + str(QStringLiteral("nobody")));
    quint8 type = 0;
    QByteArray reply;
    while (raw.next(type, reply) && type != 0x21) {
    } // skips the node's profile request
    QCOMPARE(type, quint8(0x21));
    QCOMPARE(reply, acceptedReply(7, false));
    raw.send(0x20, u32(8) + str(QStringLiteral("raw-profile")) + str(to));
    // No loop is needed here: the node's own request was skipped earlier, so the next frame has to
    // be the answer to request 8.
    QVERIFY(raw.next(type, reply));
    QCOMPARE(reply, acceptedReply(8, true));

    // A connection holds for one pair of profiles. Another source from the same peer is refused,
    // and so is the connected source when it names another target.
    QCOMPARE(stream(2, QStringLiteral("other-profile"), to), acceptedReply(2, false));
    QCOMPARE(stream(3, QStringLiteral("raw-profile"), QStringLiteral("nobody")), acceptedReply(3, false));
    QCOMPARE(received.count(), 0);
    QCOMPARE(stream(4, QStringLiteral("raw-profile"), to), acceptedReply(4, true));
    QTRY_COMPARE(received.count(), 1);
    const auto resource = received.at(0).at(0).value<TRemoteResource>();
    QCOMPARE(resource.Hint, QStringLiteral("Picture|x"));
    QCOMPARE(resource.Value, QByteArray("DATA"));
    // The stream frame carries only profile identifiers. The manager's identifier comes from the
    // pairing, so a peer cannot send in another manager's name.
    QCOMPARE(resource.From.ManagerIdentifier, raw.id);
}

void TestTethering::remoteShutdown_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("disabled") << "disable";
    QTest::newRow("destroyed") << "destroy";
    QTest::newRow("unpaired us") << "unpair";
    QTest::newRow("vanished") << "vanish";
}

void TestTethering::remoteShutdown()
{
    QFETCH(QString, how);
    Node a;
    // On the heap so that the "destroy" row can delete it in the middle of the test.
    auto b = std::make_unique<Node>(QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:3"));
    Node c(QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:4"));
    QVERIFY(pair(a, *b));
    QVERIFY(pair(a, c));
    QCOMPARE(a.manager.RemoteProfiles().size(), 2);
    // The identifier and profile are copied while `b` exists, since after the "destroy" row there
    // is nothing left to ask.
    const QString bId = b->manager.Identifier();
    const TTetheringProfileInfo bProfile = b->profileAsSeen();
    QVERIFY(a.profile.Connect(bProfile));

    // By the time the event arrives the profiles and the pairing must be gone.
    QStringList profilesAtEvent;
    // The start value -1 cannot be mistaken for a real count, so it shows when the event did not
    // come.
    int pairedAtEvent = -1;
    QSignalSpy gone(&a.manager, &TTetheringManager::OnRemoteManagerShutdown);
    connect(&a.manager, &TTetheringManager::OnRemoteManagerShutdown, this, [&] {
        for (const TTetheringProfileInfo &p : a.manager.RemoteProfiles())
            profilesAtEvent << p.ProfileText;
        pairedAtEvent = int(a.manager.PairedManagers().size());
    });

    RawPeer raw;
    if (how == QLatin1String("disable"))
        b->manager.setEnabled(false);
    else if (how == QLatin1String("destroy"))
        b.reset();
    else if (how == QLatin1String("unpair"))
        b->manager.UnPairManager(b->manager.PairedManagers().at(0));
    else {
        // A peer whose connection just closes, with no word.
        QVERIFY(raw.pairWith(a));
        QTRY_COMPARE(a.manager.PairedManagers().size(), 3);
        gone.clear();
        // abort() drops the connection without sending anything more, so the manager has only the
        // closed socket to go by.
        raw.socket.abort();
    }

    QVERIFY(gone.wait(3000));
    QCOMPARE(gone.count(), 1);
    if (how == QLatin1String("vanish")) {
        QCOMPARE(gone.at(0).at(0).toString(), raw.id);
        // Three were paired, and `b` and `c` remain. The count is the one taken inside the event,
        // so the list must already be up to date when the event is raised.
        QCOMPARE(pairedAtEvent, 2);
        return;
    }
    QCOMPARE(gone.at(0).at(0).toString(), bId);
    QCOMPARE(profilesAtEvent, QStringList{QStringLiteral("VimorellaApp1:4")});
    QCOMPARE(pairedAtEvent, 1);
    QVERIFY_THROWS_EXCEPTION(ETetheringException, sendAndWait(a.profile, bProfile, QString(), "x"));
    QVERIFY(a.profile.Connect(a.manager.RemoteProfiles().at(0))); // the other peer still works
}

void TestTethering::frameReaderSplitAndBounds()
{
    // Two frames given one byte at a time come out whole and in order; the header
    // split across reads included.
    const QByteArray bytes = frame(0x11, "abc") + frame(0x10, QByteArray());
    // The function gives the largest payload allowed for a type, or -1 for a type that is refused.
    // Both types used here may carry up to 8 bytes.
    TetheringFrameReader reader([](quint8 type) -> qint64 { return type == 0x11 || type == 0x10 ? 8 : -1; });
    QBuffer device;
    device.open(QIODevice::ReadWrite);
    QList<QPair<quint8, QByteArray>> frames;
    for (char c : bytes) {
        // A QBuffer has one position for reading and writing. Each byte is appended at the end and
        // the position put back, so the reader goes on where it stopped.
        const qint64 pos = device.pos();
        device.seek(device.size());
        device.write(&c, 1);
        device.seek(pos);
        // Reads until NeedMore, because one byte can complete a frame. The second frame has no
        // payload and is complete with the last byte of its header.
        for (;;) {
            const auto status = reader.read(&device);
            QVERIFY(status != TetheringFrameReader::Status::Error);
            if (status == TetheringFrameReader::Status::NeedMore)
                break;
            // Braces are evaluated from left to right, so the type is read before the payload is
            // taken out of the reader.
            frames.append({reader.type(), reader.takePayload()});
        }
    }
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames.at(0).first, quint8(0x11));
    QCOMPARE(frames.at(0).second, QByteArray("abc"));
    QCOMPARE(frames.at(1).first, quint8(0x10));
    QVERIFY(!reader.inFrame());

    // Over the limit: refused on the header, before the payload is read.
    QBuffer over;
    over.setData(frame(0x11, QByteArray(9, 'x')));
    over.open(QIODevice::ReadOnly);
    QCOMPARE(reader.read(&over), TetheringFrameReader::Status::Error);
    // The announced 9 bytes are over the limit of 8. Position 5 shows that just the header was
    // consumed.
    QCOMPARE(over.pos(), qint64(5));
}

void TestTethering::malformedFrames_data()
{
    // Bytes written as they are; after pairing, a type >= 0 is sent sealed with
    // the payload instead, so the frame reaches the parser.
    QTest::addColumn<bool>("pairFirst");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("sealedType");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("handshakeStepMs");

    // Rows that must close at once get a step bound no wait here reaches, so only the bad
    // input can close them; silent and stalled handshakes get a short one.
    const int atOnce = 120000, atStepBound = 300;
    const QByteArray nonce(16, 'n');
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray none;
    QTest::newRow("unknown type") << false << frame(0x99, none) << -1 << none << atOnce;
    QTest::newRow("oversized hello, header only") << false << frameHeader(0x01, 8193) << -1 << none << atOnce;
    QTest::newRow("length near 4 GiB") << false << frameHeader(0x30, 0xFFFFFFFF) << -1 << none << atOnce;
    // The share has the right size of 32 bytes, so only its place before the hello is wrong.
    QTest::newRow("share before hello") << false << frame(0x03, QByteArray(32, 'm')) << -1 << none << atOnce;
    QTest::newRow("stream before pairing") << false << frame(0x30, QByteArray(10, 's')) << -1 << none << atOnce;
    // The string announces 500 bytes and only 2 follow, although the frame's own length is
    // correct.
    QTest::newRow("hello, string overruns") << false << frame(0x01, QByteArray(1, '\2') + u16(500) + "id") << -1 << none << atOnce;
    QTest::newRow("hello, trailing bytes") << false << frame(0x01, hello(uuid, Victim, nonce) + "!") << -1 << none << atOnce;
    QTest::newRow("hello, short nonce") << false << frame(0x01, hello(uuid, Victim, nonce.left(15))) << -1 << none << atOnce;
    QTest::newRow("hello, first version") << false << frame(0x01, hello(uuid, Victim, nonce, 1)) << -1 << none << atOnce;
    // Identifiers are UUIDs only: one with a NUL in it once let a peer reflect our
    // own answers back to us.
    QTest::newRow("hello, identifier with NUL") << false
        << frame(0x01, hello(QStringLiteral("raw") + QChar(0) + QStringLiteral("peer"), Victim, nonce)) << -1 << none << atOnce;
    QTest::newRow("hello, identifier not a UUID") << false
        << frame(0x01, hello(QStringLiteral("raw-peer"), Victim, nonce)) << -1 << none << atOnce;
    QTest::newRow("hello meant for another manager") << false
        << frame(0x01, hello(uuid, QUuid::createUuid().toString(QUuid::WithoutBraces), nonce)) << -1 << none << atOnce;
    // Silent and stalled handshakes end at the step bound.
    QTest::newRow("hello truncated, then silence") << false << frame(0x01, hello(uuid, Victim, nonce)).left(20) << -1 << none << atStepBound;
    // Nothing at all is written, so only the step bound can end this connection.
    QTest::newRow("silent peer") << false << none << -1 << none << atStepBound;
    QTest::newRow("paired: unknown type") << true << none << 0x7F << none << atOnce;
    // A clear frame that would have been well formed before pairing. After it, every frame must be
    // sealed, so this one cannot be opened.
    QTest::newRow("paired: frame not sealed") << true << frame(0x10, none) << -1 << none << atOnce;
    QTest::newRow("paired: hello again") << true << none << 0x01 << hello(uuid, Victim, nonce) << atOnce;
    // Written raw even though the peer is paired: the length in the header must be refused before
    // there is a sealed payload to check.
    QTest::newRow("paired: oversized control frame") << true << frameHeader(0x20, 9000) << -1 << none << atOnce;
    // The stream's announced size decides, before a byte of it is read.
    QTest::newRow("paired: stream over the limit by a few bytes") << true << none << 0x30
        << u32(1) + str("a") + str("b") + str("Picture") + u32(TetheringDefaultStreamLimit + 8) << atOnce;
    QTest::newRow("paired: chunk outside a stream") << true << none << 0x32 << QByteArray("DATA") << atOnce;
    // The target of the failure is the string length: it announces 300 bytes and the payload ends
    // right there.
    QTest::newRow("paired: stream fields overrun") << true << none << 0x30 << u32(1) + u16(300) << atOnce;
    QTest::newRow("paired: reply with bad flag") << true << none << 0x21 << u32(1) + QByteArray(1, '\7') << atOnce;
    // The payload is a single count byte of 200 with no entries behind it.
    QTest::newRow("paired: too many profiles") << true << none << 0x11 << QByteArray(1, char(200)) << atOnce;
}

void TestTethering::malformedFrames()
{
    QFETCH(bool, pairFirst);
    QFETCH(QByteArray, bytes);
    QFETCH(int, sealedType);
    QFETCH(QByteArray, payload);
    QFETCH(int, handshakeStepMs);
    Node victim, friendly;
    TTetheringLimits limits;
    limits.handshakeStepMs = handshakeStepMs;
    victim.manager.setLimits(limits);

    RawPeer raw;
    QSignalSpy gone(&victim.manager, &TTetheringManager::OnRemoteManagerShutdown);
    if (pairFirst) {
        QVERIFY(raw.pairWith(victim));
        QTRY_COMPARE(victim.manager.PairedManagers().size(), 1);
    } else {
        QVERIFY(raw.open(victim.manager.tcpPort()));
    }
    // The placeholder and the real identifier are both 36 bytes long, so the string prefixes and
    // frame lengths built in the data function remain correct. Rows without the placeholder are
    // left as they are.
    bytes.replace(Victim.toUtf8(), victim.manager.Identifier().toUtf8());
    payload.replace(Victim.toUtf8(), victim.manager.Identifier().toUtf8());
    if (sealedType >= 0)
        raw.send(quint8(sealedType), payload);
    else
        raw.socket.write(bytes);
    // Ten seconds lie between the two step bounds, 300 ms and 120 s. A close within this time
    // comes from the bound only in the rows with the short one; in the others the input must have
    // caused it.
    QVERIFY(raw.closedByRemote(10000));
    if (pairFirst) {
        QTRY_COMPARE(gone.count(), 1);
        QVERIFY(victim.manager.PairedManagers().isEmpty());
    }

    // The manager carries on: it pairs, connects and receives.
    QVERIFY(pair(friendly, victim));
    QSignalSpy received(&victim.profile, &TTetheringAppProfile::OnResourceReceived);
    QVERIFY(friendly.profile.Connect(friendly.manager.RemoteProfiles().at(0)));
    QVERIFY(sendAndWait(friendly.profile, friendly.manager.RemoteProfiles().at(0), QStringLiteral("Picture"), "ok"));
    QTRY_COMPARE(received.count(), 1);
}

void TestTethering::sealedFramesAreNotReplayed_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a byte changed") << "change";
    QTest::newRow("the same frame again") << "replay";
    QTest::newRow("a frame left out") << "drop";
}

void TestTethering::sealedFramesAreNotReplayed()
{
    QFETCH(QString, how);
    Node victim;
    RawPeer raw;
    QVERIFY(raw.pairWith(victim));
    QTRY_COMPARE(victim.manager.PairedManagers().size(), 1);
    // Both frames are encoded by one sealer in this order, so the second is only valid for a
    // receiver that has taken the first.
    const QByteArray first = raw.encode(0x41, QByteArray());
    const QByteArray second = raw.encode(0x41, QByteArray());
    QByteArray bytes;
    // Index 6 is the second byte behind the five-byte header, so the length and type stay right
    // and only the sealed part differs by one bit.
    if (how == QLatin1String("change"))
        bytes = QByteArray(first).replace(6, 1, QByteArray(1, char(first.at(6) ^ 1)));
    else if (how == QLatin1String("replay"))
        bytes = first + first;
    else
        bytes = second;
    raw.socket.write(bytes);
    QVERIFY(raw.closedByRemote(2000));
    // In the "replay" row the first copy is in order and it is the repeat that ends the
    // connection. In the "drop" row the single frame sent is refused, since the one before it is
    // missing.
    QTRY_VERIFY(victim.manager.PairedManagers().isEmpty());
}

void TestTethering::relayCannotChangeStreams()
{
    // A party in the middle that knows no password passes the pairing on
    // unchanged, then changes one byte of the picture: the receiver drops the
    // connection instead of showing it, and the sender's send fails.
    Node a, b;
    Relay relay(b.manager.tcpPort());
    TTetheringManagerInfo viaRelay = b.infoAsSeen();
    // Only the address is replaced. The identifier is still b's, so `a` pairs with `b` through the
    // relay and notices nothing.
    viaRelay.ConnectionString = QStringLiteral("127.0.0.1:%1").arg(relay.server.serverPort());
    QSignalSpy aProfiles(&a.manager, &TTetheringManager::OnEndProfilesDiscovery);
    a.manager.PairManager(viaRelay);
    QVERIFY(aProfiles.wait(5000));
    const TTetheringProfileInfo target = a.manager.RemoteProfiles().at(0);
    QVERIFY(a.profile.Connect(target));
    // Set relative to what has passed so far, since the handshake's length is not fixed. What is
    // left of the connect request counts too, but the stream of more than 20000 bytes reaches well
    // past this point.
    relay.flipAt = relay.forwarded + 3000; // inside the first chunk of the stream
    QSignalSpy received(&b.profile, &TTetheringAppProfile::OnResourceReceived);
    QVERIFY_THROWS_EXCEPTION(ETetheringException,
                             sendAndWait(a.profile, target, QStringLiteral("Picture"),
                                                  pngBytes(300, 300) + QByteArray(20000, 'p')));
    QTRY_VERIFY(b.manager.PairedManagers().isEmpty());
    QCOMPARE(received.count(), 0);
}

void TestTethering::cpaceVectors()
{
    // ristretto255 / SHA-512 vectors of the CFRG's CPace draft.
    namespace C = TetheringCrypto;
    QVERIFY(C::init());
    const QByteArray prs("Password");
    const QByteArray ci = fromHex("0b415f696e69746961746f720b425f726573706f6e646572");
    const QByteArray sid = fromHex("7e4b4791d6a8ef019b936c79fb7f2c57");
    const QByteArray genStr = C::generatorString(prs, ci, sid);
    QCOMPARE(genStr.size(), 170);
    QCOMPARE(genStr.left(28), fromHex("11435061636552697374726574746f3235350850617373776f726464"));
    // The first 28 and last 42 of the 170 bytes are compared directly. The 100 between them are
    // covered by the next check, since the generator is computed from the whole string.
    QCOMPARE(genStr.right(42),
             fromHex("180b415f696e69746961746f720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f2c57"));
    const QByteArray g = C::calculateGenerator(prs, ci, sid);
    QCOMPARE(g, fromHex("222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56"));
    const QByteArray ya = fromHex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
    const QByteArray yb = fromHex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
    const QByteArray Ya = C::scalarMultVfy(ya, g);
    const QByteArray Yb = C::scalarMultVfy(yb, g);
    QCOMPARE(Ya, fromHex("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157"));
    QCOMPARE(Yb, fromHex("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258"));
    const QByteArray k = C::scalarMultVfy(ya, Yb);
    QCOMPARE(k, fromHex("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f"));
    // Each side multiplies its own scalar with the other's share, and both must arrive at the same
    // key.
    QCOMPARE(C::scalarMultVfy(yb, Ya), k);
    QCOMPARE(C::intermediateKey(sid, k, Ya, "ADa", Yb, "ADb"),
             fromHex("b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
                     "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447"));
    // Valid and invalid inputs of scalar_mult_vfy.
    const QByteArray s = fromHex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    QCOMPARE(C::scalarMultVfy(s, fromHex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")),
             fromHex("7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e"));
    // Differs from the valid input above in its first byte alone and is not a valid group element.
    // An empty result is how scalarMultVfy reports a refusal, so callers have to check for it.
    QVERIFY(C::scalarMultVfy(s, fromHex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")).isEmpty());
    // All zero bytes encode the neutral element of ristretto255. Multiplying it gives the neutral
    // element again whatever the scalar, so it must be refused.
    QVERIFY(C::scalarMultVfy(s, QByteArray(32, '\0')).isEmpty());
    // LEB128 lengths past one byte.
    QCOMPARE(C::prependLen(QByteArray(127, 'x')).left(1), fromHex("7f"));
    // 127 still fits into one byte, 7f. For 128 the low seven bits are 0 and more follows, which
    // gives 80, and then comes the remaining 1.
    QCOMPARE(C::prependLen(QByteArray(128, 'x')).left(2), fromHex("8001"));
}

void TestTethering::pairingWithNeutralShareFails()
{
    // A share that is the neutral element would make the key independent of the
    // password: the accepting side abandons the exchange without a Welcome.
    Node victim;
    RawPeer raw;
    QVERIFY(raw.open(victim.manager.tcpPort()));
    // A proper hello, so the manager answers and the exchange gets as far as the share. The
    // connection must then fail for the share alone.
    raw.send(0x01, hello(raw.id, victim.manager.Identifier(), QByteArray(16, 'n')));
    quint8 type = 0;
    QByteArray challenge;
    QVERIFY(raw.next(type, challenge));
    QCOMPARE(type, quint8(0x02));
    raw.send(0x03, QByteArray(32, '\0'));
    QVERIFY(raw.closedByRemote(2000));
    // closedByRemote() keeps everything that arrives, so an empty buffer proves that no Welcome
    // was sent before the close.
    QVERIFY(raw.in.isEmpty());
    QVERIFY(victim.manager.PairedManagers().isEmpty());
}

void TestTethering::failedPairingsBackOff()
{
    // The victim's clock moves only by hand here, so what is refused depends on the
    // back-off alone, not on how quickly a busy machine runs the steps.
    Node victim;
    qint64 now = 0;
    victim.manager.setClock([&now] { return now; });
    TTetheringLimits limits;
    limits.backoffStartMs = 600;
    victim.manager.setLimits(limits);
    RawPeer wrong;
    // With the wrong password pairWith() stops at the manager's tag, leaving the connection open
    // and unsealed. The false confirmation that follows therefore goes out as a clear frame.
    QVERIFY(!wrong.pairWith(victim, QStringLiteral("0000")));
    // A wrong confirmation: the victim ends the pairing, and counts the failure, as it closes.
    wrong.send(0x05, QByteArray(32, 'w'));
    QVERIFY(wrong.closedByRemote(5000));
    // From that address the next try is refused until the back-off has passed, the right
    // password included...
    now += limits.backoffStartMs - 1;
    // The clock now stands at 599, one millisecond short of the 600 the back-off lasts.
    RawPeer soon;
    QVERIFY(!soon.pairWith(victim));
    // ...and allowed again once it has.
    now += 1;
    // At 600 exactly the address is allowed again. The refused attempt at 599 has therefore not
    // started the back-off anew.
    RawPeer later;
    QVERIFY(later.pairWith(victim));
    QTRY_COMPARE(victim.manager.PairedManagers().size(), 1);
}

void TestTethering::connectionFloodIsBounded()
{
    // Silent clients cannot keep a real pairing out: a new handshake evicts the
    // oldest waiting one, and one that never moves ends at the step bound.
    Node victim, friendly;
    TTetheringLimits limits;
    // Longer than any wait below, so only eviction can make room for the real pairing.
    limits.handshakeStepMs = 120000;
    victim.manager.setLimits(limits);
    std::vector<std::unique_ptr<RawPeer>> raws;
    for (int i = 0; i < 40; ++i) {
        raws.push_back(std::make_unique<RawPeer>());
        QVERIFY(raws.back()->open(victim.manager.tcpPort()));
    }
    // Counts from the clients' side. A socket learns of its eviction only when the event loop
    // runs, which is why the check below polls.
    auto openCount = [&] {
        int open = 0;
        for (auto &raw : raws)
            open += raw->socket.state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return open;
    };
    QTRY_VERIFY_WITH_TIMEOUT(openCount() <= limits.maxPendingPerAddress, 5000);
    QVERIFY(pair(friendly, victim));

    // Shortened only now that eviction has been shown with the long bound. From here on a silent
    // client must be closed by the time limit.
    limits.handshakeStepMs = 300;
    victim.manager.setLimits(limits);
    RawPeer silent;
    QVERIFY(silent.open(victim.manager.tcpPort()));
    QVERIFY(silent.closedByRemote(10000));
}

void TestTethering::pairedPeersAreBounded()
{
    // Idle pairings from one address neither fill every slot nor stay for ever;
    // managers that talk stay paired.
    Node victim, friendly;
    TTetheringLimits limits;
    limits.maxPairedPerAddress = 3;
    limits.pairedIdleMs = 900;
    victim.manager.setLimits(limits);
    // Both ends get the short idle limit, so the pairing at the end lasts only if each hears from
    // the other often enough.
    friendly.manager.setLimits(limits);
    std::vector<std::unique_ptr<RawPeer>> raws;
    for (int i = 0; i < 3; ++i) {
        raws.push_back(std::make_unique<RawPeer>());
        QVERIFY(raws.back()->pairWith(victim));
    }
    QTRY_COMPARE(victim.manager.PairedManagers().size(), 3);
    RawPeer oneTooMany;
    QVERIFY(oneTooMany.pairWith(victim)); // confirmed, then dropped for the cap
    QVERIFY(oneTooMany.closedByRemote(1000));
    // The raw peers send nothing once paired, so all three pass the 900 ms idle limit and free
    // their places for the real pairing.
    QTRY_COMPARE_WITH_TIMEOUT(victim.manager.PairedManagers().size(), 0, 3000);
    QVERIFY(pair(friendly, victim));
    // Nothing to wait for here: the pair must outlast the idle limit on its pings alone.
    QTest::qWait(limits.pairedIdleMs + 600);
    QCOMPARE(victim.manager.PairedManagers().size(), 1);
}

void TestTethering::streamsWaitForRoom()
{
    // Streams announced beyond the room for streams in flight wait unread rather
    // than fill memory, and each arrives when room is made.
    Node victim;
    TTetheringLimits limits;
    // Room for one stream but not for two: each announces 10 * 65536 = 655360 bytes, and two make
    // 1310720, over the 1048576 allowed. The three streams have to take turns.
    limits.maxStreamBytesInFlight = 1024 * 1024;
    victim.manager.setLimits(limits);
    QSignalSpy received(&victim.profile, &TTetheringAppProfile::OnResourceReceived);
    qint64 most = 0;
    QTimer sample;
    // Samples the amount in flight every 5 ms and keeps the highest value, since the limit must
    // hold all the time and not just at the end.
    connect(&sample, &QTimer::timeout, this, [&] { most = qMax(most, victim.manager.streamBytesInFlight()); });
    sample.start(5);
    std::vector<std::unique_ptr<RawPeer>> raws;
    const QByteArray chunk(64 * 1024, 'c');
    for (int i = 0; i < 3; ++i) {
        raws.push_back(std::make_unique<RawPeer>());
        RawPeer &raw = *raws.back();
        QVERIFY(raw.pairWith(victim));
        QTRY_COMPARE(victim.manager.PairedManagers().size(), i + 1);
        raw.send(0x20, u32(1) + str(QStringLiteral("p")) + str(victim.profile.Identifier()));
        raw.send(0x30, u32(2) + str(QStringLiteral("p")) + str(victim.profile.Identifier()) + str("Picture")
                           + u32(10 * chunk.size()));
    }
    // The chunks are dealt out to the three peers in turn, so those that have to wait already have
    // data lying unread in their connections.
    for (int n = 0; n < 10; ++n)
        for (auto &raw : raws)
            raw->send(0x32, chunk);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, 5000);
    // Shows that the timer caught at least one stream in flight. Without this, the upper bound
    // below would also hold if nothing had been sampled.
    QVERIFY(most > 0);
    QVERIFY2(most <= limits.maxStreamBytesInFlight, qPrintable(QString::number(most)));
    QTRY_COMPARE(victim.manager.streamBytesInFlight(), qint64(0));
}

// Runs `work` on a thread of its own that nobody joins, so a reader that never wakes
// fails the test instead of hanging it.
template <typename Work>
std::shared_future<std::invoke_result_t<Work>> onThread(Work work)
{
    // Shared with the thread, so the promise is still there if the test has failed and returned
    // before the work ends. For the same reason `work` must hold what it needs by value.
    auto promise = std::make_shared<std::promise<std::invoke_result_t<Work>>>();
    std::shared_future<std::invoke_result_t<Work>> result = promise->get_future().share();
    std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
    return result;
}

void TestTethering::streamsCanBeReadAsTheyArrive()
{
    // A reader on another thread gets a stream's bytes as its chunks come, before the
    // resource; one whose connection drops mid-way stops waiting and never becomes one.
    Node victim;
    RawPeer raw;
    QVERIFY(raw.pairWith(victim));
    QTRY_COMPARE(victim.manager.PairedManagers().size(), 1);
    QSignalSpy arriving(&victim.profile, &TTetheringAppProfile::OnResourceArriving);
    QSignalSpy received(&victim.profile, &TTetheringAppProfile::OnResourceReceived);
    QByteArray chunks[3];
    for (int i = 0; i < 3; ++i) {
        // The start value depends on the chunk (0, 7 and 14), so chunks that arrive swapped or
        // doubled do not compare equal.
        chunks[i] = QByteArray(64 * 1024, Qt::Uninitialized);
        for (int j = 0; j < chunks[i].size(); ++j)
            chunks[i][j] = char((i * 7 + j * 13) & 0xff);
    }
    const QByteArray whole = chunks[0] + chunks[1] + chunks[2];
    raw.send(0x20, u32(1) + str(QStringLiteral("p")) + str(victim.profile.Identifier()));
    raw.send(0x30, u32(2) + str(QStringLiteral("p")) + str(victim.profile.Identifier()) + str("Picture")
                       + u32(quint32(whole.size())));
    raw.send(0x32, chunks[0]);
    QTRY_COMPARE(arriving.count(), 1);
    const auto first = arriving.at(0).at(0).value<TRemoteResource>();
    QCOMPARE(first.Hint, QStringLiteral("Picture"));
    // While a stream is arriving its bytes are reached through Arrival alone. Value is filled only
    // in the later resource, but the full announced size is known from the start.
    QVERIFY(first.Value.isEmpty());
    QVERIFY(first.Arrival);
    QCOMPARE(first.Arrival->size(), whole.size());
    // Read as they come: the first chunk alone, then the whole.
    auto reader = onThread([stream = first.Arrival, size = whole.size()] {
        QByteArray seen;
        // waitFor returns how many bytes are there, which is less than asked for when the stream
        // stops early. The result therefore has to be compared with the size before the data
        // counts as whole.
        const qint64 got = stream->waitFor(64 * 1024);
        seen = QByteArray(stream->data(), got);
        if (stream->waitFor(size) == size)
            seen = QByteArray(stream->data(), size);
        return seen;
    });
    // Asks for a single byte, yet the answer must cover the entire first chunk: waitFor reports
    // all that has come, not just the amount asked for.
    QTRY_VERIFY(first.Arrival->waitFor(1) >= chunks[0].size());
    QCOMPARE(received.count(), 0);
    raw.send(0x32, chunks[1]);
    raw.send(0x32, chunks[2]);
    QTRY_COMPARE(received.count(), 1);
    // The wait has a limit, so a reader that does not wake fails here instead of blocking for ever
    // in get().
    QCOMPARE(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    QCOMPARE(reader.get(), whole);
    const auto resource = received.at(0).at(0).value<TRemoteResource>();
    QCOMPARE(resource.Value, whole);
    // Both events carry the same arrival object, so a reader that started early can recognise the
    // finished resource.
    QCOMPARE(resource.Arrival, first.Arrival);

    // Dropped mid-way: the waiting reader wakes with what came.
    raw.send(0x30, u32(3) + str(QStringLiteral("p")) + str(victim.profile.Identifier()) + str("Picture")
                       + u32(quint32(whole.size())));
    raw.send(0x32, chunks[0]);
    QTRY_COMPARE(arriving.count(), 2);
    const auto second = arriving.at(1).at(0).value<TRemoteResource>();
    auto waiting = onThread([stream = second.Arrival, size = whole.size()] {
        return stream->waitFor(size);
    });
    QTRY_VERIFY(second.Arrival->waitFor(1) > 0);
    // One chunk is there but the reader asked for all three, so it must still be waiting.
    QCOMPARE(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    raw.socket.abort();
    // Polls with a wait of zero so that the event loop keeps running: the manager has to notice
    // the closed connection before it can wake the reader.
    QTRY_COMPARE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    QCOMPARE(waiting.get(), qint64(chunks[0].size()));
    QVERIFY(second.Arrival->stopped());
    // A stopped stream gives no bytes as a whole, even though waitFor reported the 65536 that
    // came.
    QVERIFY(second.Arrival->bytes().isEmpty());
    QTest::qWait(100);
    // The one resource is that of the first, complete stream. The pause before this gives a
    // wrongly delivered second one time to show up.
    QCOMPARE(received.count(), 1);
}

void TestTethering::unreadAnswersAreBounded()
{
    // A peer that asks and never reads stops being read; our unsent bytes stay
    // near the bound instead of growing with its requests.
    Node victim;
    RawPeer raw;
    QVERIFY(raw.pairWith(victim));
    QTRY_COMPARE(victim.manager.PairedManagers().size(), 1);
    // With its read buffer bounded and nobody reading, the socket stops taking data from the
    // system after 4096 bytes. The connection then fills up and the manager's answers have to wait
    // on its side.
    raw.socket.setReadBufferSize(4096);
    QByteArray flood;
    // Encoded one after the other and written as one block, so the sealed frames are in the order
    // the manager expects.
    for (int i = 0; i < 40000; ++i)
        flood += raw.encode(0x10, QByteArray());
    raw.socket.write(flood);
    QTest::qWait(800);
    // Twice the bound leaves room for going somewhat over it, but not for growth with the number
    // of requests.
    QVERIFY2(victim.manager.unsentBytes() <= 2 * victim.manager.limits().maxUnsentBytes,
             qPrintable(QString::number(victim.manager.unsentBytes())));
    // Shows that answers really did pile up. Otherwise the bound would also be met by a manager
    // that had answered nothing.
    QVERIFY(victim.manager.unsentBytes() > 0);
}

void TestTethering::sendTool_data()
{
    QTest::addColumn<QStringList>("extraArgs");
    QTest::addColumn<QString>("managerText");
    QTest::addColumn<QString>("fileKind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("received");
    // A piece of text that the tool's output must contain, taken from its normal and error output
    // together.
    QTest::addColumn<QString>("output");

    const QStringList right{QStringLiteral("--password"), QStringLiteral("8461")};
    QTest::newRow("sends the picture") << right << "Vimorella" << "png" << 0 << 1 << "VimorellaApp1:42";
    QTest::newRow("lists what it found")
        << (right + QStringList{QStringLiteral("--list")}) << "Vimorella" << "none" << 0 << 0 << "VimorellaApp1:42";
    QTest::newRow("wrong password") << QStringList{QStringLiteral("--password"), QStringLiteral("0000")}
                                    << "Vimorella" << "png" << 1 << 0 << "refused";
    QTest::newRow("only other manager texts") << right << "Vimorella2" << "png" << 1 << 0 << "none is named";
    // The extra arguments come after the standard ones, so this second --port-range has to win
    // over the first. The receiver is running, only on the other range.
    QTest::newRow("nobody on that range")
        << (right + QStringList{QStringLiteral("--port-range"), TestPorts::SendTool.arg()}) << "Vimorella" << "png" << 1
        << 0 << "no instance answered";
    // The exit code is 2 for a file the tool does not accept and 1 when nobody received it. The
    // file is called shot.png here too, so it is judged by its content and not its name.
    QTest::newRow("not a picture") << right << "Vimorella" << "text" << 2 << 0 << "not a PNG";
}

void TestTethering::sendTool()
{
    QFETCH(QStringList, extraArgs);
    QFETCH(QString, managerText);
    QFETCH(QString, fileKind);
    QFETCH(int, exitCode);
    QFETCH(int, received);
    QFETCH(QString, output);

    const QString tool = QStringLiteral(VIMORELLA_BIN_DIR "/vimorella-send");
    QVERIFY2(QFile::exists(tool), qPrintable(tool));
    Node receiver(Ports::DiscoveryBlock, managerText, QStringLiteral("VimorellaApp1:42"));
    QSignalSpy got(&receiver.profile, &TTetheringAppProfile::OnResourceReceived);

    QTemporaryDir dir;
    QStringList args{QStringLiteral("--timeout"), QStringLiteral("800"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port-range"),
                     TestPorts::Tethering.arg()};
    args += extraArgs;
    QByteArray content;
    if (fileKind != QLatin1String("none")) {
        content = fileKind == QLatin1String("png") ? pngBytes(20, 10) : QByteArray("just some text\n");
        const QString path = fileIn(dir, QStringLiteral("shot.png"), content);
        QVERIFY(!path.isEmpty());
        args << path;
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Waiting through the spy runs the event loop, which the receiver in this process needs to
    // answer the tool. A blocking wait for the process would leave both sides stuck until the
    // timeout.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(tool, args);
    QVERIFY(finished.wait(20000));
    const QString text = QString::fromLocal8Bit(process.readAll());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, qPrintable(text));
    QVERIFY2(process.exitCode() == exitCode, qPrintable(text));
    QVERIFY2(text.contains(output), qPrintable(text));

    QTRY_COMPARE_WITH_TIMEOUT(got.count(), received, 1000);
    if (received) {
        const auto resource = got.at(0).at(0).value<TRemoteResource>();
        // The description is "Picture", the text of the receiving profile, a bar and the bare file
        // name. The directory it was read from is not passed on.
        QCOMPARE(resource.Hint, QStringLiteral("PictureVimorellaApp1:42|shot.png"));
        QCOMPARE(resource.Value, content);
    }
    QVERIFY(!text.contains(QLatin1String("8461"))); // the password is never printed
}

void TestTethering::sendToolSendsToEachListedProfile()
{
    // The first two nodes must receive the picture: the profile text may have a number after a
    // colon or none. The other two must not: one profile text is a letter short, and one manager
    // text has a trailing space.
    Node numbered(Ports::DiscoveryBlock, QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:42"));
    Node bare(Ports::DiscoveryBlock, QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1"));
    Node shortText(Ports::DiscoveryBlock, QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp"));
    Node otherManager(Ports::DiscoveryBlock, QStringLiteral("Vimorella "), QStringLiteral("VimorellaApp1:5"));
    QSignalSpy toNumbered(&numbered.profile, &TTetheringAppProfile::OnResourceReceived);
    QSignalSpy toBare(&bare.profile, &TTetheringAppProfile::OnResourceReceived);
    QSignalSpy toShort(&shortText.profile, &TTetheringAppProfile::OnResourceReceived);
    QSignalSpy toOther(&otherManager.profile, &TTetheringAppProfile::OnResourceReceived);

    QTemporaryDir dir;
    // Just "BM" and 60 zero bytes, 62 in all. That is no complete picture, so the tool must be
    // going by the first bytes and not by decoding the file.
    const QString picture = fileIn(dir, QStringLiteral("p.bmp"), QByteArray("BM") + QByteArray(60, '\0'));
    QVERIFY(!picture.isEmpty());
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&process, &QProcess::finished);
    // Runs without --password, so the tool has to fall back on a default of its own that the
    // receivers' "8461" accepts.
    process.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella-send"),
                  {QStringLiteral("--timeout"), QStringLiteral("800"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                   QStringLiteral("--port-range"), TestPorts::Tethering.arg(),
                   picture});
    QVERIFY(finished.wait(20000));
    const QString text = QString::fromLocal8Bit(process.readAll());
    QVERIFY2(process.exitCode() == 0, qPrintable(text));
    QTRY_VERIFY_WITH_TIMEOUT(toNumbered.count() == 1 && toBare.count() == 1, 1000);
    // Each receiver gets a description with its own profile text, not one shared by all.
    QCOMPARE(toBare.at(0).at(0).value<TRemoteResource>().Hint, QStringLiteral("PictureVimorellaApp1|p.bmp"));
    QCOMPARE(toShort.count() + toOther.count(), 0);
}

void TestTethering::sendToolReturnsWhenTheHostsAnswered()
{
    // With one unicast host that answers, the tool does not wait out a long
    // discovery time; and a peer's control characters reach the terminal escaped.
    Node receiver(Ports::DiscoveryBlock, QStringLiteral("Vimorella"), QStringLiteral("VimorellaApp1:\x1b]0;owned\a"));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&process, &QProcess::finished);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella-send"),
                  {QStringLiteral("--timeout"), QStringLiteral("20000"), QStringLiteral("--host"),
                   QStringLiteral("127.0.0.1"), QStringLiteral("--port-range"),
                   TestPorts::Tethering.arg(), QStringLiteral("--list")});
    QVERIFY(finished.wait(30000));
    const qint64 took = clock.elapsed();
    const QByteArray text = process.readAll();
    QVERIFY2(process.exitCode() == 0, text.constData());
    qInfo("vimorella-send --list with one answering host: %lld ms", took);
    // The tool was given 20000 ms for its discovery, so finishing in under 5000 is only possible
    // if it stopped once the named host had answered.
    QVERIFY2(took < 5000, qPrintable(QString::number(took)));
    // The doubled backslashes stand for single ones in the output: the escape character must
    // appear as the four characters \x1b and the bell as \x07.
    QVERIFY2(text.contains("profile \"VimorellaApp1:\\x1b]0;owned\\x07\""), text.constData());
    QVERIFY(!text.contains('\x1b'));
}

QTEST_MAIN(TestTethering)
#include "tst_tethering.moc"
