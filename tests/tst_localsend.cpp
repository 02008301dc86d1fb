// The LocalSend receiver on loopback: its certificate, which offers it takes,
// discovery by register calls to named hosts, upload sessions and the bounds
// it keeps clients in. The protocol walk of an outside client is
// localsend_client.py.
#include "platform/localsend/LocalSendCertificate.h"
#include "platform/localsend/LocalSendProtocol.h"
#include "platform/localsend/TLocalSendReceiver.h"
#include "testutils.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

using namespace TestUtils;

namespace {

TLocalSendSettings loopbackSettings(const QString &folder, bool https)
{
    TLocalSendSettings s;
    s.listenAddress = QHostAddress::LocalHost;
    s.port = 0;   // a free port
    s.https = https;
    s.pin = QStringLiteral("8461");
    s.dataFolder = folder;
    s.announceHosts = {QHostAddress::LocalHost};
    s.announcePort = TestPorts::Nobody;   // each test names its peer
    return s;
}

// A blocking-for-the-test HTTP(S) client.
struct Client {
    QNetworkAccessManager net;
    quint16 port = 0;
    bool https = true;

    struct Answer {
        int status = 0;
        QJsonObject json;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
    };

    Answer post(const QString &route, const QList<std::pair<QString, QString>> &query, const QByteArray &body)
    {
        QUrl url(QStringLiteral("%1://127.0.0.1:%2/api/localsend/v2/%3")
                     .arg(https ? QStringLiteral("https") : QStringLiteral("http")).arg(port).arg(route));
        QUrlQuery q;
        for (const auto &p : query)
            q.addQueryItem(p.first, p.second);
        url.setQuery(q);
        QNetworkReply *reply = postToLocalSend(net, url, body, QStringLiteral("application/json"));
        if (!reply->isFinished())
            return {};
        Answer a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.json = QJsonDocument::fromJson(reply->readAll()).object();
        a.error = reply->error();
        reply->deleteLater();
        return a;
    }
};

QByteArray offer(const QList<QStringList> &files)
{
    QJsonObject list;
    for (const QStringList &f : files)
        list.insert(f[0], QJsonObject{{"id", f[0]}, {"fileName", f[1]}, {"size", f[2].toLongLong()}, {"fileType", f[3]}});
    return QJsonDocument(QJsonObject{{"info", QJsonObject{{"alias", "t"}, {"fingerprint", "f"}}}, {"files", list}}).toJson();
}

QByteArray pngBytes(QColor colour)
{
    return pngOf(QSize(8, 8), colour);
}

} // namespace

class TestLocalSend : public QObject
{
    Q_OBJECT
private slots:
    void certificateIsMadeOnceAndKeptPrivate();
    void pictureOffers_data();
    void pictureOffers();
    void announcesByRegisterToNamedHosts_data();
    void announcesByRegisterToNamedHosts();
    void sessionHandsOverPicturesInOrder();
    void abandonedSessionEnds();
    void pinLockoutEnds();
    void connectionsAreBounded_data();
    void connectionsAreBounded();

private:
    QTemporaryDir m_dir;
};

void TestLocalSend::certificateIsMadeOnceAndKeptPrivate()
{
    const QString folder = m_dir.filePath(QStringLiteral("cert"));
    QString error;
    const LocalSend::Identity first = LocalSend::loadOrCreateIdentity(folder, &error);
    QVERIFY2(!first.isNull(), qPrintable(error));
    QCOMPARE(QFile::permissions(folder + QStringLiteral("/key.pem")),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    QVERIFY(!(QFile::permissions(folder) & (QFileDevice::ReadOther | QFileDevice::ReadGroup)));

    // Kept: the fingerprint, SHA-256 of the certificate, stays from run to run.
    const LocalSend::Identity again = LocalSend::loadOrCreateIdentity(folder);
    QCOMPARE(LocalSend::fingerprintOf(again.certificate), LocalSend::fingerprintOf(first.certificate));
    QCOMPARE(LocalSend::fingerprintOf(first.certificate),
             QString::fromLatin1(QCryptographicHash::hash(first.certificate.toDer(), QCryptographicHash::Sha256).toHex()));

    // A damaged certificate is replaced rather than served.
    QFile cert(folder + QStringLiteral("/cert.pem"));
    QVERIFY(cert.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cert.write("-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n");
    cert.close();
    const LocalSend::Identity fresh = LocalSend::loadOrCreateIdentity(folder);
    QVERIFY(!fresh.isNull());
    QVERIFY(LocalSend::fingerprintOf(fresh.certificate) != LocalSend::fingerprintOf(first.certificate));
}

void TestLocalSend::pictureOffers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<bool>("taken");
    QTest::newRow("jpeg") << "IMG_0001.JPG" << "image/jpeg" << true;
    QTest::newRow("png") << "a.png" << "image/png" << true;
    QTest::newRow("gif") << "a.gif" << "image/gif" << true;
    QTest::newRow("bmp") << "a.bmp" << "image/bmp" << true;
    QTest::newRow("tiff") << "scan.tiff" << "image/tiff" << true;
    QTest::newRow("mime with parameter") << "a.jpg" << "image/jpeg; q=1" << true;
    QTest::newRow("heic") << "IMG_0002.HEIC" << "image/heic" << true;
    QTest::newRow("avif") << "a.avif" << "image/avif" << true;
    QTest::newRow("webp") << "a.webp" << "image/webp" << true;
    QTest::newRow("jpeg xl") << "a.jxl" << "image/jxl" << true;
    QTest::newRow("pdf") << "a.pdf" << "application/pdf" << false;
    QTest::newRow("picture name, pdf type") << "a.png" << "application/pdf" << false;
    QTest::newRow("picture name, text type") << "photo.jpg" << "text/plain" << false;
    // A picture type is taken whatever the name; the bytes that come decide.
    QTest::newRow("picture type, no extension") << "photo" << "image/png" << true;
    QTest::newRow("picture type, other name") << "a.png.exe" << "image/png" << true;
    // Senders that do not know the type: the name decides.
    QTest::newRow("octet-stream png") << "photo.png" << "application/octet-stream" << true;
    QTest::newRow("octet-stream heic") << "IMG_0003.heic" << "application/octet-stream" << true;
    QTest::newRow("no type, jpg") << "photo.JPG" << "" << true;
    QTest::newRow("any type, webp") << "a.webp" << "*/*" << true;
    QTest::newRow("octet-stream text") << "notes.txt" << "application/octet-stream" << false;
    QTest::newRow("octet-stream, no extension") << "photo" << "application/octet-stream" << false;
    QTest::newRow("octet-stream, double extension") << "a.png.exe" << "application/octet-stream" << false;
}

void TestLocalSend::pictureOffers()
{
    QFETCH(QString, name);
    QFETCH(QString, mime);
    QFETCH(bool, taken);
    QCOMPARE(LocalSend::isPictureOffer(name, mime), taken);
}

void TestLocalSend::announcesByRegisterToNamedHosts_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("https") << true;
    QTest::newRow("http") << false;
}

void TestLocalSend::announcesByRegisterToNamedHosts()
{
    QFETCH(bool, https);
    TLocalSendReceiver phone;
    TLocalSendSettings ps = loopbackSettings(m_dir.filePath(QStringLiteral("phone")), https);
    ps.alias = QStringLiteral("Phone");
    phone.setSettings(ps);
    QString error;
    QVERIFY2(phone.start(&error), qPrintable(error));

    TLocalSendReceiver desk;
    TLocalSendSettings ds = loopbackSettings(m_dir.filePath(QStringLiteral("desk")), https);
    ds.alias = QStringLiteral("Vimorella 7");
    ds.announcePort = phone.serverPort();
    desk.setSettings(ds);
    QSignalSpy deskHeard(&desk, &TLocalSendReceiver::devicesChanged);
    QVERIFY2(desk.start(&error), qPrintable(error));
    QVERIFY(!desk.multicastActive());

    // The phone learns of the desk from the register call, the desk of the phone from the answer.
    QTRY_COMPARE_WITH_TIMEOUT(phone.devices().size(), 1, 10000);
    QCOMPARE(phone.devices().first().alias, QStringLiteral("Vimorella 7"));
    QCOMPARE(phone.devices().first().deviceType, QStringLiteral("desktop"));
    QCOMPARE(phone.devices().first().port, desk.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(desk.devices().size(), 1, 10000);
    QCOMPARE(desk.devices().first().alias, QStringLiteral("Phone"));
    // Over HTTPS the phone is known by its certificate, whatever it says of itself.
    QCOMPARE(desk.devices().first().fingerprint, phone.fingerprint());
}

void TestLocalSend::sessionHandsOverPicturesInOrder()
{
    TLocalSendReceiver receiver;
    receiver.setSettings(loopbackSettings(m_dir.filePath(QStringLiteral("r1")), true));
    QVERIFY(receiver.start());
    QSignalSpy pictures(&receiver, &TLocalSendReceiver::pictureReceived);
    QSignalSpy ended(&receiver, &TLocalSendReceiver::sessionEnded);
    Client c;
    c.port = receiver.serverPort();

    const QByteArray red = pngBytes(Qt::red);
    const QByteArray blue = pngBytes(Qt::blue);
    const Client::Answer prep = c.post(QStringLiteral("prepare-upload"), {{"pin", "8461"}},
        offer({{"1", "red.png", QString::number(red.size()), "image/png"},
               {"2", "blue.png", QString::number(blue.size()), "image/png"},
               {"3", "song.mp3", "10", "audio/mpeg"}}));
    QCOMPARE(prep.status, 200);
    const QJsonObject tokens = prep.json.value("files").toObject();
    QCOMPARE(tokens.keys(), QStringList({"1", "2"}));
    QVERIFY(tokens.value("1").toString() != tokens.value("2").toString());
    const QString sid = prep.json.value("sessionId").toString();

    // A token is for its own file only.
    QCOMPARE(c.post("upload", {{"sessionId", sid}, {"fileId", "2"}, {"token", tokens.value("1").toString()}}, blue).status, 403);
    QCOMPARE(c.post("upload", {{"sessionId", sid}, {"fileId", "2"}, {"token", tokens.value("2").toString()}}, blue).status, 200);
    QCOMPARE(c.post("upload", {{"sessionId", sid}, {"fileId", "2"}, {"token", tokens.value("2").toString()}}, blue).status, 403);
    QVERIFY(receiver.sessionActive());
    QCOMPARE(c.post("upload", {{"sessionId", sid}, {"fileId", "1"}, {"token", tokens.value("1").toString()}}, red).status, 200);
    QVERIFY(!receiver.sessionActive());

    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(pictures.size(), 2);   // both before the end of the session
    QCOMPARE(pictures.at(0).at(0).toByteArray(), blue);
    QCOMPARE(pictures.at(0).at(1).toString(), QStringLiteral("blue.png"));
    QCOMPARE(pictures.at(1).at(0).toByteArray(), red);
    QCOMPARE(ended.first().at(1).toInt(), 2);
}

void TestLocalSend::abandonedSessionEnds()
{
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("r2")), false);
    s.sessionTimeoutMs = 300;
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    QSignalSpy ended(&receiver, &TLocalSendReceiver::sessionEnded);
    Client c;
    c.port = receiver.serverPort();
    c.https = false;
    QCOMPARE(c.post("prepare-upload", {{"pin", "8461"}}, offer({{"1", "a.png", "10", "image/png"}})).status, 200);
    QVERIFY(receiver.sessionActive());
    QVERIFY(ended.wait(5000));
    QCOMPARE(ended.first().at(1).toInt(), 0);
    // The next sender is not blocked.
    QCOMPARE(c.post("prepare-upload", {{"pin", "8461"}}, offer({{"1", "a.png", "10", "image/png"}})).status, 200);
}

void TestLocalSend::pinLockoutEnds()
{
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("r3")), false);
    s.pinLockoutMs = 400;
    s.pinFailuresAllowed = 2;
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    Client c;
    c.port = receiver.serverPort();
    c.https = false;
    const QByteArray body = offer({{"1", "a.png", "10", "image/png"}});
    QCOMPARE(c.post("prepare-upload", {{"pin", "1"}}, body).status, 401);
    QCOMPARE(c.post("prepare-upload", {{"pin", "2"}}, body).status, 401);
    QCOMPARE(c.post("prepare-upload", {{"pin", "8461"}}, body).status, 429);
    // The lock ends by itself (asked again and again: QTRY would offer once more after success).
    int status = 429;
    QElapsedTimer waited;
    waited.start();
    while (status == 429 && waited.elapsed() < 5000) {
        QTest::qWait(50);
        status = c.post("prepare-upload", {{"pin", "8461"}}, body).status;
    }
    QCOMPARE(status, 200);

    // Without a required PIN anyone may offer.
    receiver.stop();
    receiver.setPin(QString(), false);
    QVERIFY(receiver.start());
    c.port = receiver.serverPort();
    QCOMPARE(c.post("prepare-upload", {}, body).status, 200);
}

void TestLocalSend::connectionsAreBounded_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("https") << true;
    QTest::newRow("http") << false;
}

void TestLocalSend::connectionsAreBounded()
{
    QFETCH(bool, https);
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("r4")), https);
    s.limits.maxConnectionsPerAddress = 2;
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    QSignalSpy drops(&receiver, &TLocalSendReceiver::clientDropped);

    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 2; ++i) {
        held.emplace_back(new QTcpSocket);
        held.back()->connectToHost(QHostAddress::LocalHost, receiver.serverPort());
        QVERIFY(held.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(drops.size(), 0);
    QTcpSocket third;
    QSignalSpy gone(&third, &QAbstractSocket::disconnected);
    third.connectToHost(QHostAddress::LocalHost, receiver.serverPort());
    QVERIFY(gone.wait(5000));
    QCOMPARE(drops.size(), 1);
    QCOMPARE(drops.first().at(1).toString(), QStringLiteral("too many connections"));

    // Once one closes, a new one is let in.
    held.front()->abort();
    held.erase(held.begin());
    QTest::qWait(200);
    QTcpSocket fourth;
    fourth.connectToHost(QHostAddress::LocalHost, receiver.serverPort());
    QVERIFY(fourth.waitForConnected(5000));
    QVERIFY(!fourth.waitForDisconnected(500));
}

// ---- what many senders, slow or hostile, can make the receiver do ----------------

namespace {

// One request written by hand from a loopback address of the caller's choosing (any
// 127.x.y.z reaches lo); the status of the answer, 0 when none came.
int statusFrom(const QHostAddress &from, quint16 port, const QByteArray &target, const QByteArray &body = "{}")
{
    QTcpSocket socket;
    if (!socket.bind(from))
        return 0;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.write("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    // No answer in time reads as status 0 below.
    [[maybe_unused]] const bool answered = QTest::qWaitFor([&] {
        answer += socket.readAll();
        return answer.contains("\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
    }, 5000);
    const QList<QByteArray> status = answer.left(answer.indexOf("\r\n")).split(' ');
    return status.size() >= 2 ? status.at(1).toInt() : 0;
}

QByteArray prepareWith(const QString &pin)
{
    return "/api/localsend/v2/prepare-upload?pin=" + pin.toUtf8();
}

QByteArray prepareWith(const char *pin)
{
    return prepareWith(QString::fromLatin1(pin));
}

} // namespace

class TestLocalSendBounds : public QObject
{
    Q_OBJECT
private slots:
    void pinGuessesAreBudgetedOverAllAddresses();
    void lockoutsOutlastManyOtherAddresses();
    void requestsMustKeepARate();
    void aFullServerMakesRoomFromTheIdle();
    void aFullServerMakesRoomFromTricklers();
    void handshakesTricklingInLeaveRoomForASender();
    void unauthenticatedUploadsEndAtTheirHead();

private:
    QTemporaryDir m_dir;
};

void TestLocalSendBounds::pinGuessesAreBudgetedOverAllAddresses()
{
    // Wrong PINs from ever new addresses, none locked out on its own: a burst, then one
    // per interval, doubling once the budget has run dry twice. The right PIN from a new
    // address is no exception while it is dry (it would be a free guess); an address
    // that gave it before still gets in. (The first sender's session stays open, so a
    // right PIN is answered 409 from then on.)
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("b1")), false);
    s.pinGuessBurst = 3;
    s.pinGuessIntervalMs = 1000;
    receiver.setSettings(s);
    qint64 now = 0;
    receiver.setClock([&now] { return now; });
    QVERIFY(receiver.start());
    const quint16 port = receiver.serverPort();
    const QByteArray body = offer({{"1", "a.png", "10", "image/png"}});
    int address = 0;
    auto fromNew = [&](const char *pin) {
        return statusFrom(QHostAddress(QStringLiteral("127.0.3.%1").arg(++address)), port, prepareWith(pin), body);
    };
    const QHostAddress proven(QStringLiteral("127.0.4.1"));
    QCOMPARE(statusFrom(proven, port, prepareWith(QStringLiteral("8461")), body), 200);
    for (int i = 0; i < s.pinGuessBurst; ++i)
        QCOMPARE(fromNew("1111"), 401);
    QCOMPARE(fromNew("2222"), 429);
    QCOMPARE(fromNew("8461"), 429);
    now += 1000;
    QCOMPARE(fromNew("3333"), 401);
    now += 1000;
    QCOMPARE(fromNew("4444"), 429); // ran dry again: two intervals now
    now += 1000;
    QCOMPARE(fromNew("8461"), 409); // one guess, and it was right: given back
    QCOMPARE(fromNew("5555"), 401);
    QCOMPARE(fromNew("8461"), 429);
    QCOMPARE(statusFrom(proven, port, prepareWith(QStringLiteral("8461")), body), 409);
}

void TestLocalSendBounds::lockoutsOutlastManyOtherAddresses()
{
    // An address locked out once is locked out longer the next time, however many
    // other addresses have guessed in between.
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("b2")), false);
    s.pinGuessBurst = 100000;
    s.pinFailuresAllowed = 1;
    s.pinLockoutMs = 1000;
    receiver.setSettings(s);
    qint64 now = 0;
    receiver.setClock([&now] { return now; });
    QVERIFY(receiver.start());
    const quint16 port = receiver.serverPort();
    const QHostAddress guesser(QStringLiteral("127.0.5.1"));
    QCOMPARE(statusFrom(guesser, port, prepareWith(QStringLiteral("1111"))), 401);
    QCOMPARE(statusFrom(guesser, port, prepareWith(QStringLiteral("2222"))), 429);
    now += 1000;
    for (int i = 0; i < 300; ++i) {
        const QHostAddress other(QStringLiteral("127.0.%1.%2").arg(6 + i / 250).arg(i % 250 + 1));
        QCOMPARE(statusFrom(other, port, prepareWith(QStringLiteral("9999"))), 401);
    }
    QCOMPARE(statusFrom(guesser, port, prepareWith(QStringLiteral("3333"))), 401);
    now += 1500; // the first lock-out's length, and a half
    QCOMPARE(statusFrom(guesser, port, prepareWith(QStringLiteral("8461"))), 429);
    now += 500;
    QCOMPARE(statusFrom(guesser, port, prepareWith(QStringLiteral("8461")), offer({{"1", "a.png", "10", "image/png"}})),
             200);
}

// A connection from a chosen loopback address that writes what it is given and counts
// nothing; closed tells whether the receiver cut it.
struct HeldConnection
{
    QTcpSocket socket;
    bool open(const QHostAddress &from, quint16 port)
    {
        if (!socket.bind(from))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
};

// Connections from 127.0.<subnet>.1 on, each sending the next byte of a pattern every
// 50 ms until the receiver cuts it.
struct Tricklers
{
    std::vector<std::unique_ptr<HeldConnection>> held;
    QTimer drip;
    int at = 0;

    bool open(int count, int subnet, quint16 port)
    {
        for (int i = 0; i < count; ++i) {
            held.push_back(std::make_unique<HeldConnection>());
            if (!held.back()->open(QHostAddress(QStringLiteral("127.0.%1.%2").arg(subnet).arg(i + 1)), port))
                return false;
        }
        return true;
    }
    void start(const QByteArray &pattern)
    {
        QObject::connect(&drip, &QTimer::timeout, [this, pattern] {
            for (auto &t : held)
                if (!t->closed())
                    t->socket.write(pattern.mid(at % pattern.size(), 1));
            ++at;
        });
        drip.start(50);
    }
    qsizetype cut() const
    {
        return std::count_if(held.begin(), held.end(), [](const auto &t) { return t->closed(); });
    }
};

QByteArray registerHead(qint64 length)
{
    return "POST /api/localsend/v2/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
           + QByteArray::number(length) + "\r\n\r\n";
}

void TestLocalSendBounds::requestsMustKeepARate()
{
    // A request that trickles (a byte now and then, each well within the silence
    // allowed) is cut for its rate; one that keeps the rate is answered.
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("b3")), false);
    s.limits.minRateBytes = 4096;
    s.limits.rateWindowMs = 400;
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    QSignalSpy drops(&receiver, &TLocalSendReceiver::clientDropped);
    HeldConnection slow, steady;
    QVERIFY(slow.open(QHostAddress(QStringLiteral("127.0.9.1")), receiver.serverPort()));
    QVERIFY(steady.open(QHostAddress(QStringLiteral("127.0.9.2")), receiver.serverPort()));
    const qint64 length = 48 * 1024;
    slow.socket.write(registerHead(length));
    steady.socket.write(registerHead(length));
    qint64 written = 0;
    QByteArray answer;
    QTimer drip;
    connect(&drip, &QTimer::timeout, this, [&] {
        if (!slow.closed())
            slow.socket.write("x");
        if (written < length) {
            steady.socket.write(QByteArray(4096, ' '));
            written += 4096;
        }
        answer += steady.socket.readAll();
    });
    drip.start(50);
    QTRY_VERIFY_WITH_TIMEOUT(slow.closed() && answer.startsWith("HTTP/1.1 400"), 10000);
    QCOMPARE(drops.count(), 1);
    QCOMPARE(drops.first().at(0).value<QHostAddress>(), QHostAddress(QStringLiteral("127.0.9.1")));
    QCOMPARE(drops.first().at(1).toString(), QStringLiteral("too slow"));
}

void TestLocalSendBounds::aFullServerMakesRoomFromTheIdle()
{
    // All slots held by connections that send nothing: a newcomer from another address
    // takes the slot of the one idle longest and is answered; a request coming at the
    // rate asked for is never the one that makes room.
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("b4")), false);
    s.limits.maxConnections = 4;
    s.limits.minRateBytes = 1024;
    s.limits.rateWindowMs = 1000;
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    const quint16 port = receiver.serverPort();
    QSignalSpy drops(&receiver, &TLocalSendReceiver::clientDropped);
    HeldConnection busy;
    QVERIFY(busy.open(QHostAddress(QStringLiteral("127.0.10.1")), port));
    busy.socket.write("POST /api/localsend/v2/prepare-upload?pin=8461 HTTP/1.1\r\nHost: x\r\nContent-Length: "
                      + QByteArray::number(900 * 1024) + "\r\n\r\n");
    QTimer feed;
    connect(&feed, &QTimer::timeout, this, [&] { busy.socket.write(QByteArray(2048, ' ')); });
    feed.start(20);
    std::vector<std::unique_ptr<HeldConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<HeldConnection>());
        QVERIFY(idle.back()->open(QHostAddress(QStringLiteral("127.0.10.%1").arg(i + 2)), port));
    }
    // Newcomers that stay connected after their answer, so each needs a slot of its own.
    std::vector<std::unique_ptr<HeldConnection>> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(std::make_unique<HeldConnection>());
        HeldConnection &newcomer = *newcomers.back();
        QVERIFY(newcomer.open(QHostAddress(QStringLiteral("127.0.11.%1").arg(i + 1)), port));
        newcomer.socket.write(registerHead(2) + "{}");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor([&] {
            answer += newcomer.socket.readAll();
            return answer.startsWith("HTTP/1.1 400");
        }, 5000));
        QTRY_VERIFY(idle.at(size_t(i))->closed());
    }
    QVERIFY(!busy.closed());
    for (const QVariantList &drop : drops)
        QCOMPARE(drop.at(1).toString(), QStringLiteral("evicted"));
    QCOMPARE(drops.count(), 3);
}

void TestLocalSendBounds::aFullServerMakesRoomFromTricklers()
{
    // All slots held by requests that trickle in, each too young to be cut for its rate
    // (a slow client reconnecting as soon as it is cut keeps them young): a newcomer
    // still takes the slot of one of them and is answered.
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("b6")), false);
    s.limits.maxConnections = 4;
    s.limits.minRateBytes = 1024;
    s.limits.rateWindowMs = 20000;
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    const quint16 port = receiver.serverPort();
    Tricklers tricklers;
    QVERIFY(tricklers.open(4, 13, port));
    tricklers.start(registerHead(900));
    QTest::qWait(300);
    HeldConnection newcomer;
    QVERIFY(newcomer.open(QHostAddress(QStringLiteral("127.0.14.1")), port));
    newcomer.socket.write(registerHead(2) + "{}");
    QByteArray answer;
    QVERIFY(QTest::qWaitFor([&] {
        answer += newcomer.socket.readAll();
        return answer.startsWith("HTTP/1.1 400");
    }, 5000));
    QCOMPARE(tricklers.cut(), 1);
}

void TestLocalSendBounds::handshakesTricklingInLeaveRoomForASender()
{
    // Over HTTPS every slot is held by a TLS hello coming a byte at a time. The server
    // keeps taking connections all along: each sender takes the slot of a trickler, or
    // one a sender before it left, and is answered.
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("b7")), true);
    s.limits.maxConnections = 4;
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    const quint16 port = receiver.serverPort();
    Tricklers tricklers;
    QVERIFY(tricklers.open(4, 15, port));
    // A TLS record header for a ClientHello, then its first bytes.
    tricklers.start(QByteArray::fromHex("160301020001") + QByteArray(32, '\x01'));
    QTest::qWait(300);
    for (int i = 0; i < 3; ++i) {
        QSslSocket sender;
        QVERIFY(sender.bind(QHostAddress(QStringLiteral("127.0.16.%1").arg(i + 1))));
        sender.setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(&sender, &QSslSocket::encrypted, &sender, [&sender] { sender.write(registerHead(2) + "{}"); });
        sender.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        QByteArray answer;
        QVERIFY2(QTest::qWaitFor([&] {
            answer += sender.readAll();
            return answer.startsWith("HTTP/1.1 400");
        }, 10000), qPrintable(QStringLiteral("sender %1 had: %2").arg(i).arg(QString::fromLatin1(answer.left(40)))));
    }
    QVERIFY(tricklers.cut() > 0);
}

void TestLocalSendBounds::unauthenticatedUploadsEndAtTheirHead()
{
    // Uploads without the session's token, and offers, announcing picture-sized bodies:
    // each is cut as soon as its head has come, before a byte of its body is held.
    TLocalSendReceiver receiver;
    TLocalSendSettings s = loopbackSettings(m_dir.filePath(QStringLiteral("b5")), false);
    receiver.setSettings(s);
    QVERIFY(receiver.start());
    QSignalSpy drops(&receiver, &TLocalSendReceiver::clientDropped);
    std::vector<std::unique_ptr<HeldConnection>> uploads;
    for (int i = 0; i < 16; ++i) {
        uploads.push_back(std::make_unique<HeldConnection>());
        QVERIFY(uploads.back()->open(QHostAddress(QStringLiteral("127.0.12.%1").arg(i / 2 + 1)),
                                     receiver.serverPort()));
        const QByteArray target = i % 2 ? "/api/localsend/v2/prepare-upload?pin=8461"
                                        : "/api/localsend/v2/upload?sessionId=s&fileId=f&token=t";
        uploads.back()->socket.write("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                     + QByteArray::number(64 * 1024 * 1024) + "\r\n\r\n");
    }
    QTRY_COMPARE(drops.count(), 16);
    for (const QVariantList &drop : drops)
        QCOMPARE(drop.at(1).toString(), QStringLiteral("request too large"));
}

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestLocalSend receiving;
    TestLocalSendBounds bounds;
    int failed = QTest::qExec(&receiving, argc, argv);
    failed += QTest::qExec(&bounds, argc, argv);
    return failed;
}
#include "tst_localsend.moc"
