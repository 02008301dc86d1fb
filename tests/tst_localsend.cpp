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

QTEST_MAIN(TestLocalSend)
#include "tst_localsend.moc"
