#include "LoopbackHttpServer.h"
#include "platform/net/THttpClient.h"
#include "testutils.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <optional>

using Headers = LoopbackHttpServer::Headers;
Q_DECLARE_METATYPE(Headers)

namespace {
const QByteArray DefaultAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const QByteArray DefaultUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

// The client says why it gave up; these two are its own time limits.
bool endedByTimeLimit(const QString &error)
{
    return error.startsWith(QLatin1String("No data for")) || error.startsWith(QLatin1String("Not complete within"));
}
}

namespace {
// Runs a GET to its end and tells it as a caller sees it: ok, body and reason.
bool get(THttpClient &client, const QUrl &url, QByteArray *body, QString *error = nullptr)
{
    auto answer = std::make_shared<std::optional<THttpClient::Answer>>();
    client.Get(url, [answer](const THttpClient::Answer &a) { *answer = a; });
    if (!QTest::qWaitFor([&] { return answer->has_value(); }, 120000)) {
        if (error)
            *error = QStringLiteral("no answer came");
        return false;
    }
    if (body)
        *body = (*answer)->body;
    if (error)
        *error = (*answer)->error;
    return (*answer)->ok;
}
} // namespace

class TestNet : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void answers_data();
    void answers();
    void misbehavingServers_data();
    void misbehavingServers();
    void timersRunWhileWaiting();
    void refusedPort();
    void httpsToAPlainServer();
    void notHttp_data();
    void notHttp();
    void requestHeaders_data();
    void requestHeaders();
    void compressedBodyDecoded();
    void cookiesComeBack();
    void noCredentialsSent();

private:
    LoopbackHttpServer *m_server = nullptr;
};

void TestNet::init()
{
    delete m_server;
    m_server = new LoopbackHttpServer(this);
    QVERIFY(m_server->listen());
}

void TestNet::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<bool>("ok");

    QByteArray binary;
    for (int i = 0; i < 300000; ++i)
        binary += char(i * 31);
    QTest::newRow("200 with bytes") << 200 << QByteArray("\x89PNG\r\n\x1a\n\0rest", 13) << Headers() << true;
    QTest::newRow("200 large binary") << 200 << binary << Headers() << true;
    QTest::newRow("200 empty") << 200 << QByteArray() << Headers() << true;
    QTest::newRow("204") << 204 << QByteArray() << Headers() << true;
    QTest::newRow("200 body exactly at the limit") << 200 << QByteArray(1024 * 1024, 'a') << Headers() << true;
    QTest::newRow("200 one byte over the limit") << 200 << QByteArray(1024 * 1024 + 1, 'a') << Headers() << false;
    QTest::newRow("404") << 404 << QByteArray("not here") << Headers() << false;
    QTest::newRow("500") << 500 << QByteArray("broken") << Headers() << false;
    QTest::newRow("302 not followed")
        << 302 << QByteArray("moved") << Headers{{"Location", "/target"}} << false;
    QTest::newRow("301 not followed")
        << 301 << QByteArray() << Headers{{"Location", "/target"}} << false;
    // A body cut short of its announced length is not a complete answer.
    QTest::newRow("200 shorter than Content-Length")
        << 200 << QByteArray("half") << Headers{{"Content-Length", "100"}, {"Connection", "close"}} << false;
}

void TestNet::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(Headers, headers);
    QFETCH(bool, ok);
    m_server->setAnswer("/file", status, body, headers);
    m_server->setAnswer("/target", 200, "redirected");

    THttpClient client;
    client.setBodyLimit(1024 * 1024);
    client.setInactivityTimeout(2000);
    QByteArray received = "stale";
    QString error;
    QCOMPARE(get(client, m_server->url("/file"), &received, &error), ok);
    // Every row is decided by what the server sent, not by a time-out.
    QVERIFY2(!endedByTimeLimit(error), qPrintable(error));
    QCOMPARE(m_server->requestCount("/file"), 1);
    QCOMPARE(m_server->requestCount("/target"), 0);
    if (ok) {
        QCOMPARE(received, body);
        QVERIFY(error.isEmpty());
    } else {
        QVERIFY(received.isEmpty());
        QVERIFY(!error.isEmpty());
    }
}

void TestNet::misbehavingServers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("inactivityMs");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<bool>("ok");
    // The client's reason for giving up, from its start; empty when it must be what the
    // server did rather than a time limit.
    QTest::addColumn<QString>("why");
    // A time limit never ends a transfer before it has passed (a figure that stays true
    // however busy the machine is).
    QTest::addColumn<int>("minMs");

    QTest::newRow("never answers: inactivity") << "never" << 400 << 10000 << false << "No data for 400 ms" << 350;
    QTest::newRow("trickle past the deadline") << "trickle" << 2000 << 800 << false << "Not complete within 800 ms" << 750;
    // Bytes keep coming, so a short inactivity time-out must not end a slow transfer.
    QTest::newRow("trickle within limits") << "trickleShort" << 400 << 10000 << true << "" << 0;
    QTest::newRow("endless body") << "endless" << 2000 << 20000 << false << "" << 0;
    QTest::newRow("Content-Length over the limit") << "announced" << 2000 << 20000 << false << "" << 0;
    QTest::newRow("closes without answering") << "close" << 2000 << 20000 << false << "" << 0;
    QTest::newRow("slow to answer, within limits") << "delay" << 2000 << 20000 << true << "" << 550;
}

void TestNet::misbehavingServers()
{
    QFETCH(QString, kind);
    QFETCH(int, inactivityMs);
    QFETCH(int, deadlineMs);
    QFETCH(bool, ok);
    QFETCH(QString, why);
    QFETCH(int, minMs);

    const qint64 limit = 1024 * 1024;
    if (kind == "never") {
        m_server->setNeverAnswer("/x");
    } else if (kind == "trickle") {
        m_server->setTrickle("/x", QByteArray(100, 't'), 100);
    } else if (kind == "trickleShort") {
        m_server->setTrickle("/x", "0123456789", 150);
    } else if (kind == "endless") {
        m_server->setEndlessBody("/x");
    } else if (kind == "close") {
        m_server->setCloseAtOnce("/x");
    } else if (kind == "delay") {
        LoopbackHttpServer::Route route;
        route.body = "0123456789";
        route.delayMs = 600;
        m_server->setRoute("/x", route);
    } else {
        // Announces 64 MiB and would send it: the client must not even start reading.
        LoopbackHttpServer::Route route;
        route.headers = {{"Content-Length", QByteArray::number(qint64(64) * 1024 * 1024)}};
        route.body = QByteArray(256 * 1024, 'b');
        m_server->setRoute("/x", route);
    }

    THttpClient client;
    client.setInactivityTimeout(inactivityMs);
    client.setDeadline(deadlineMs);
    client.setBodyLimit(limit);
    QByteArray body = "stale";
    QString error;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(get(client, m_server->url("/x"), &body, &error), ok);
    QVERIFY2(clock.elapsed() >= minMs, qPrintable(QString::number(clock.elapsed())));
    if (why.isEmpty())
        QVERIFY2(!endedByTimeLimit(error), qPrintable(error));
    else
        QVERIFY2(error.startsWith(why), qPrintable(error));
    if (ok)
        QCOMPARE(body, QByteArray("0123456789"));
    else
        QVERIFY(body.isEmpty());
    // Reading stops near the limit instead of taking whatever comes; the kernel's
    // loopback buffers take several MiB more before the server sees the close.
    if (kind == "endless")
        QVERIFY2(m_server->streamedBytes() < 32 * limit, qPrintable(QString::number(m_server->streamedBytes())));

    // A broken transfer leaves the client fit for the next one.
    m_server->setAnswer("/ok", 200, "fine");
    QVERIFY(get(client, m_server->url("/ok"), &body, &error));
    QCOMPARE(body, QByteArray("fine"));
}

void TestNet::timersRunWhileWaiting()
{
    m_server->setNeverAnswer("/x");
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
    timer.start(50);
    THttpClient client;
    client.setInactivityTimeout(500);
    QByteArray body;
    QVERIFY(!get(client, m_server->url("/x"), &body));
    QVERIFY2(ticks >= 4, qPrintable(QString::number(ticks)));
}

void TestNet::refusedPort()
{
    const quint16 port = TestPorts::freeLoopbackPort();
    QVERIFY(port != 0);
    THttpClient client;
    QByteArray body = "stale";
    QString error;
    QVERIFY(!get(client, QUrl(QStringLiteral("http://127.0.0.1:%1/a.jpg").arg(port)), &body, &error));
    QVERIFY2(!endedByTimeLimit(error), qPrintable(error));
    QVERIFY(body.isEmpty());
    QVERIFY(!error.isEmpty());
}

// Stands for a peer whose TLS cannot be trusted: no request may get through, and the
// client must give up within its time-out (a plain server does not answer a hello).
void TestNet::httpsToAPlainServer()
{
    m_server->setAnswer("/a.jpg", 200, "picture");
    THttpClient client;
    client.setInactivityTimeout(1000);
    QByteArray body = "stale";
    QString error;
    QVERIFY(!get(client, QUrl(QStringLiteral("https://127.0.0.1:%1/a.jpg").arg(m_server->port())), &body, &error));
    // Either the handshake fails or the client's own time-out ends it, not a longer one.
    QVERIFY2(!endedByTimeLimit(error) || error.startsWith(QLatin1String("No data for 1000 ms")), qPrintable(error));
    QVERIFY(body.isEmpty());
    QCOMPARE(m_server->requestCount("/a.jpg"), 0);
}

void TestNet::notHttp_data()
{
    QTest::addColumn<QString>("address");
    // %1 is the test server's port, so a client that did connect would be seen.
    QTest::newRow("ftp") << "ftp://127.0.0.1:%1/a.jpg";
    QTest::newRow("file") << "file:///etc/hostname";
    QTest::newRow("no scheme") << "127.0.0.1:%1/a.jpg";
    QTest::newRow("empty") << "";
    QTest::newRow("no host") << "http:///a.jpg";
    QTest::newRow("data") << "data:text/plain,hello";
}

void TestNet::notHttp()
{
    QFETCH(QString, address);
    int connections = 0;
    QTcpServer watcher;  // stands in for the HTTP server to notice any connection at all
    QVERIFY(watcher.listen(QHostAddress::LocalHost));
    connect(&watcher, &QTcpServer::newConnection, this, [&] { ++connections; });
    THttpClient client;
    QByteArray body = "stale";
    QString error;
    QVERIFY(!get(client, QUrl(address.contains("%1") ? address.arg(watcher.serverPort()) : address), &body, &error));
    QVERIFY(body.isEmpty());
    QVERIFY(!error.isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(connections, 0);
}

void TestNet::requestHeaders_data()
{
    QTest::addColumn<QString>("accept");
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<QByteArray>("expectedAccept");
    QTest::addColumn<QByteArray>("expectedUserAgent");
    QTest::newRow("defaults") << QString() << QString() << DefaultAccept << DefaultUserAgent;
    QTest::newRow("set") << "image/*" << "Probe/1.0" << QByteArray("image/*") << QByteArray("Probe/1.0");
}

void TestNet::requestHeaders()
{
    QFETCH(QString, accept);
    QFETCH(QString, userAgent);
    QFETCH(QByteArray, expectedAccept);
    QFETCH(QByteArray, expectedUserAgent);
    m_server->setAnswer("/p.jpg", 200, "x");
    THttpClient client;
    if (!accept.isNull())
        client.setAccept(accept);
    if (!userAgent.isNull())
        client.setUserAgent(userAgent);
    QByteArray body;
    QVERIFY(get(client, m_server->url("/p.jpg?size=2"), &body));
    const auto request = m_server->lastRequest();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/p.jpg?size=2"));
    QCOMPARE(request.version, QByteArray("HTTP/1.1"));
    QCOMPARE(request.header("Accept"), expectedAccept);
    QCOMPARE(request.header("User-Agent"), expectedUserAgent);
    for (const QByteArray name : {"Range", "Content-Length", "Authorization", "Cookie", "Upgrade",
                                  "Cache-Control", "Pragma"})
        QVERIFY2(!request.hasHeader(name), name.constData());
}

// The client asks for compressed bodies (Qt's Accept-Encoding), so it must hand back the
// decoded bytes, never the compressed ones.
void TestNet::compressedBodyDecoded()
{
    QByteArray picture(200000, '\0');
    for (int i = 0; i < picture.size(); ++i)
        picture[i] = char((i * 7) % 13);
    // qCompress gives a zlib stream after a 4-byte length: HTTP's "deflate".
    const QByteArray deflated = qCompress(picture).mid(4);
    m_server->setAnswer("/z.bmp", 200, deflated, {{"Content-Encoding", "deflate"}});
    THttpClient client;
    QByteArray body;
    QVERIFY(get(client, m_server->url("/z.bmp"), &body));
    QVERIFY(m_server->lastRequest().header("Accept-Encoding").contains("deflate"));
    QCOMPARE(body.size(), picture.size());
    QCOMPARE(body, picture);
}

void TestNet::cookiesComeBack()
{
    m_server->setAnswer("/login", 200, "ok", {{"Set-Cookie", "session=abc123; Path=/"}});
    m_server->setAnswer("/pic", 200, "picture");
    THttpClient client;
    QByteArray body;
    QVERIFY(get(client, m_server->url("/login"), &body));
    QVERIFY(get(client, m_server->url("/pic"), &body));
    QCOMPARE(m_server->lastRequest().header("Cookie"), QByteArray("session=abc123"));
    // Cookies set on a failed answer count too, as a browser would keep them.
    m_server->setAnswer("/gone", 404, "", {{"Set-Cookie", "seen=1; Path=/"}});
    QVERIFY(!get(client, m_server->url("/gone"), &body));
    QVERIFY(get(client, m_server->url("/pic"), &body));
    QVERIFY(m_server->lastRequest().header("Cookie").contains("seen=1"));

    // Another client has its own jar.
    THttpClient other;
    QVERIFY(get(other, m_server->url("/pic"), &body));
    QVERIFY(!m_server->lastRequest().hasHeader("Cookie"));
}

void TestNet::noCredentialsSent()
{
    m_server->setAnswer("/private", 401, "who are you", {{"WWW-Authenticate", "Basic realm=\"pics\""}});
    THttpClient client;
    QByteArray body;
    QVERIFY(!get(client, QUrl(QStringLiteral("http://user:secret@127.0.0.1:%1/private").arg(m_server->port())), &body));
    QVERIFY(body.isEmpty());
    for (const auto &request : m_server->requests())
        QVERIFY(!request.hasHeader("Authorization"));
}

QTEST_MAIN(TestNet)
#include "tst_net.moc"
