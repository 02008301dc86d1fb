// Sending a picture to a LocalSend device, against the program's own receiver on
// loopback: the device is found by a register call, its certificate is held to the
// fingerprint it announced, PINs are asked for, and refusals, a busy device, a
// silent one and one that is gone end with a reason a person can read.
#include "platform/localsend/LocalSendProtocol.h"
#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/localsend/TLocalSendSender.h"
#include "testutils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// The defaults stand for a send that never reported back. done stays false both when send()
// declined to start and when no answer came in time, so check it before trusting outcome, which is
// Failed by default.
struct Result {
    TLocalSendSender::Outcome outcome = TLocalSendSender::Outcome::Failed;
    QString reason;
    bool done = false;
};

// Sends and spins the event loop until the sender reports. QSignalSpy::wait() notices only signals
// emitted while it waits, so finished has to come from the event loop and not from inside send().
Result run(TLocalSendSender &sender, const LocalSend::Device &device, const QString &fileName,
           const QString &mime, const QByteArray &data)
{
    QSignalSpy finished(&sender, &TLocalSendSender::finished);
    Result r;
    if (!sender.send(device, fileName, mime, data))
        return r;
    if (!finished.wait(20000))
        return r;
    // Two reports for one send would be an error too, so exactly one counts as done.
    r.done = finished.size() == 1;
    r.outcome = finished.first().at(0).value<TLocalSendSender::Outcome>();
    r.reason = finished.first().at(1).toString();
    return r;
}

} // namespace

class TestLocalSendSend : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void sends_data();
    void sends();
    void busyDeviceAndWrongCertificate();
    void unreachableDevices_data();
    void unreachableDevices();

private:
    // Both receivers start from these settings. Port 0 lets the system pick a free port, and each
    // name gets its own data folder, so the two do not share files. init() replaces announcePort
    // for the phone.
    TLocalSendSettings settingsFor(const QString &name) const
    {
        TLocalSendSettings s;
        s.alias = name;
        s.listenAddress = QHostAddress::LocalHost;
        s.port = 0;
        s.pin = QStringLiteral("8461");
        s.dataFolder = m_dir.filePath(name);
        s.announceHosts = {QHostAddress::LocalHost};
        s.announcePort = TestPorts::Nobody;
        return s;
    }

    // Declared before the receivers, so it is destroyed after them and their data folders exist as
    // long as they do. It also lasts from one test row to the next.
    QTemporaryDir m_dir;
    std::unique_ptr<TLocalSendReceiver> m_desk;    // receives
    std::unique_ptr<TLocalSendReceiver> m_phone;   // sends; its receiver finds the desk
    LocalSend::Device m_deskSeen;                  // the desk as the phone found it
};

// Runs before each test function and each data row, so no PIN setting or session carries over. The
// desk must start first: its port is known only once it listens, and the phone needs that port to
// announce itself to.
void TestLocalSendSend::init()
{
    m_desk = std::make_unique<TLocalSendReceiver>();
    m_desk->setSettings(settingsFor(QStringLiteral("Desk")));
    QString error;
    QVERIFY2(m_desk->start(&error), qPrintable(error));
    m_phone = std::make_unique<TLocalSendReceiver>();
    TLocalSendSettings phone = settingsFor(QStringLiteral("Phone"));
    phone.announcePort = m_desk->serverPort();
    m_phone->setSettings(phone);
    QVERIFY2(m_phone->start(&error), qPrintable(error));
    // Discovery goes through the event loop, hence the wait. One device is expected, which makes
    // first() below the desk.
    QTRY_COMPARE_WITH_TIMEOUT(m_phone->devices().size(), 1, 10000);
    m_deskSeen = m_phone->devices().first();
    QCOMPARE(m_deskSeen.fingerprint, m_desk->fingerprint());   // taken from its certificate
}

void TestLocalSendSend::cleanup()
{
    m_phone.reset();
    m_desk.reset();
}

void TestLocalSendSend::sends_data()
{
    QTest::addColumn<bool>("pinRequired");
    QTest::addColumn<QStringList>("pins");   // the answers to each question; "" gives up
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("reason");
    const int sent = int(TLocalSendSender::Outcome::Sent);
    const int failed = int(TLocalSendSender::Outcome::Failed);
    const int cancelled = int(TLocalSendSender::Outcome::Cancelled);
    QTest::newRow("no PIN") << false << QStringList() << "party.png" << "image/png" << sent << "";
    QTest::newRow("PIN") << true << QStringList{"8461"} << "party.png" << "image/png" << sent << "";
    // The name holds characters with a meaning in a URL query; sends() checks that it arrives
    // unchanged. The questions must come with retry false, then true.
    QTest::newRow("wrong PIN, then right") << true << QStringList{"1111", "8461"} << "a+b&c=d.png" << "image/png"
                                           << sent << "";
    // The empty answer becomes nullopt in the asker, which has to end as Cancelled with no reason
    // and not as a failure.
    QTest::newRow("PIN not given") << true << QStringList{""} << "party.png" << "image/png" << cancelled << "";
    // All three answers must be used up. A fourth question would get nullopt, yet the outcome has
    // to be Failed with this reason, not Cancelled.
    QTest::newRow("wrong PINs") << true << QStringList{"1", "2", "3"} << "party.png" << "image/png" << failed
                                << "it did not accept the PIN";
    // sends() uses the same bytes for every row, so only the name and type differ from the "no
    // PIN" row and bring about the refusal.
    QTest::newRow("refused (403)") << false << QStringList() << "notes.txt" << "text/plain" << failed
                                   << "it refused the picture";
}

void TestLocalSendSend::sends()
{
    QFETCH(bool, pinRequired);
    QFETCH(QStringList, pins);
    QFETCH(QString, fileName);
    QFETCH(QString, mime);
    QFETCH(int, outcome);
    QFETCH(QString, reason);

    m_desk->setPin(QStringLiteral("8461"), pinRequired);
    TLocalSendSender sender;
    sender.setSelf(m_phone->self());
    QList<bool> retries;
    sender.setPinAsker([&](const LocalSend::Device &device, bool retry) -> std::optional<QString> {
        // Giving up here once the answers run out also keeps pins.at() below within range. Such a
        // question is not recorded in retries.
        if (device.fingerprint != m_desk->fingerprint() || retries.size() >= pins.size())
            return std::nullopt;
        // Appended first, so size() - 1 is the index of the current question: the second one makes
        // the size 2 and reads pins.at(1).
        retries.append(retry);
        const QString pin = pins.at(retries.size() - 1);
        return pin.isEmpty() ? std::nullopt : std::optional<QString>(pin);
    });
    // Set up before the send, since the desk may report the picture before run() returns.
    QSignalSpy received(m_desk.get(), &TLocalSendReceiver::pictureReceived);
    // The PNG signature and filler, 300008 bytes in all. It is no decodable picture; the test only
    // compares bytes.
    const QByteArray data = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300000, 'p');

    const Result r = run(sender, m_deskSeen, fileName, mime, data);
    QVERIFY(r.done);
    QCOMPARE(int(r.outcome), outcome);
    QCOMPARE(r.reason, reason);
    QCOMPARE(retries.size(), pins.size());
    for (int i = 0; i < retries.size(); ++i)
        QCOMPARE(retries.at(i), i > 0);   // told the PIN before was not taken
    if (r.outcome == TLocalSendSender::Outcome::Sent) {
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().at(0).toByteArray(), data);
        QCOMPARE(received.first().at(1).toString(), fileName);
    } else {
        // A signal that must not come cannot be waited for, so a late one gets 50 ms to show up.
        QTest::qWait(50);
        QCOMPARE(received.size(), 0);
    }
    QTRY_VERIFY(!m_desk->sessionActive());   // a finished or failed send leaves no session behind
    QVERIFY(!sender.isBusy());
}

void TestLocalSendSend::busyDeviceAndWrongCertificate()
{
    // Without a PIN to ask for, the first failure below can only come from the desk being busy.
    m_desk->setPin({}, false);
    // Another sender holds the desk's one session.
    QNetworkAccessManager net;
    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/api/localsend/v2/prepare-upload").arg(m_desk->serverPort())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(ssl);
    const QJsonObject file{{"id", "x"}, {"fileName", "x.png"}, {"size", 10}, {"fileType", "image/png"}};
    // Only the offer is made and nothing is uploaded, so the session stays open. The reply is
    // declared after net and is thus deleted before the manager that owns it.
    std::unique_ptr<QNetworkReply> other(net.post(request, QJsonDocument(QJsonObject{
        {"info", QJsonObject{{"alias", "Other"}, {"fingerprint", "o"}}}, {"files", QJsonObject{{"x", file}}}}).toJson()));
    QSignalSpy otherDone(other.get(), &QNetworkReply::finished);
    QVERIFY(otherDone.wait(10000));
    QVERIFY(m_desk->sessionActive());

    TLocalSendSender sender;
    sender.setSelf(m_phone->self());
    Result r = run(sender, m_deskSeen, QStringLiteral("p.png"), QStringLiteral("image/png"), "\x89PNG....");
    QVERIFY(r.done);
    QCOMPARE(r.outcome, TLocalSendSender::Outcome::Failed);
    QCOMPARE(r.reason, QStringLiteral("it is receiving from another device; try again later"));

    // A device whose certificate is not the one announced gets nothing, not even the offer.
    LocalSend::Device impostor = m_deskSeen;
    // The other session has not been ended here, so a sender that made its offer before checking
    // the certificate would report a busy device instead.
    impostor.fingerprint = QString(64, QLatin1Char('a'));
    QSignalSpy received(m_desk.get(), &TLocalSendReceiver::pictureReceived);
    r = run(sender, impostor, QStringLiteral("p.png"), QStringLiteral("image/png"), "\x89PNG....");
    QVERIFY(r.done);
    QCOMPARE(r.outcome, TLocalSendSender::Outcome::Failed);
    QCOMPARE(r.reason, QStringLiteral("its certificate is not the one it announced"));
    impostor.fingerprint.clear();
    r = run(sender, impostor, QStringLiteral("p.png"), QStringLiteral("image/png"), "\x89PNG....");
    // done needs no check of its own: without a report the reason would be empty and this would
    // fail.
    QCOMPARE(r.reason, QStringLiteral("it announced no fingerprint"));
    QCOMPARE(received.size(), 0);
}

void TestLocalSendSend::unreachableDevices_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("reason");
    // Over http the request goes unanswered, over https already the TLS handshake does; both must
    // give the same reason.
    QTest::newRow("silent, http") << "http" << true << "it did not answer";
    QTest::newRow("silent, https") << "https" << true << "it did not answer";
    QTest::newRow("gone") << "https" << false << "it could not be reached";
}

void TestLocalSendSend::unreachableDevices()
{
    QFETCH(QString, protocol);
    QFETCH(bool, listening);
    QFETCH(QString, reason);
    // Takes connections and never says a word.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    // Read before close(), after which serverPort() returns 0. The closed port then refuses
    // connections, which is the "gone" row.
    const quint16 port = silent.serverPort();
    if (!listening)
        silent.close();

    TLocalSendSender sender;
    sender.setSelf(m_phone->self());
    // Short limits keep the rows quick. Even one of each in a row adds up to 2000 ms, well under
    // the 5000 ms allowed at the end.
    TLocalSendSendSettings bounds;
    bounds.connectTimeoutMs = 400;
    bounds.answerTimeoutMs = 800;
    bounds.transferTimeoutMs = 800;
    sender.setSettings(bounds);
    // Keeps the desk's fingerprint, so the send is not turned down for lacking one before it tries
    // to connect.
    LocalSend::Device device = m_deskSeen;
    device.port = port;
    device.protocol = protocol;
    QElapsedTimer clock;
    clock.start();
    const Result r = run(sender, device, QStringLiteral("p.png"), QStringLiteral("image/png"), "\x89PNG....");
    QVERIFY(r.done);
    QCOMPARE(r.outcome, TLocalSendSender::Outcome::Failed);
    QCOMPARE(r.reason, reason);
    // run() alone would put up with 20 s; this shows that the sender's own limits ended the
    // attempt.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(TestLocalSendSend)
#include "tst_localsend_send.moc"
