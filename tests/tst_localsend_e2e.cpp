// The program in its own process, with --localsend, receives pictures that the outside
// Python client sends, and shows them on the staged cube; pictures from phones named on
// its command line show as well.
#include "testpaths.h"
#include "testutils.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace TestUtils;

namespace {

// The program in a process of its own, with its settings and data in the folder, ended
// when the test leaves.
class Program
{
public:
    Program(const QTemporaryDir &dir, const QStringList &arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VIMORELLA_DISCOVERY_HOSTS"), QStringLiteral("127.0.0.1"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(dir.path());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella"), arguments);
    }
    ~Program()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    bool started() { return m_process.waitForStarted(10000); }

private:
    QProcess m_process;
};

} // namespace

class TestLocalSendEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void pictureFromTheClientShowsOnTheStage();
    void phonePicturesFromTheCommandLine_data();
    void phonePicturesFromTheCommandLine();
};

void TestLocalSendEndToEnd::pictureFromTheClientShowsOnTheStage()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const quint16 port = TestPorts::freeLoopbackPort();
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("config/Vimorella")));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("config/Vimorella/Vimorella.conf")),
                      QStringLiteral("[localsend]\nport=%1\nannouncePort=%2\nlistenAddress=127.0.0.1\n")
                          .arg(port).arg(TestPorts::freeLoopbackPort()).toUtf8()));

    Program program(dir, {QStringLiteral("--localsend")});
    QVERIFY(program.started());

    const QRect stage(0, 0, 945, 663);
    QTcpSocket probe;
    QTRY_VERIFY_WITH_TIMEOUT((probe.abort(), probe.connectToHost(QHostAddress::LocalHost, port),
                              probe.waitForConnected(200)), 30000);
    probe.abort();
    QVERIFY(greenShare(grabScreen(), stage) < 0.01);

    auto send = [&](const QString &file, const QString &type) {
        QStringList arguments{QStringLiteral(VIMORELLA_SOURCE_DIR "/tests/localsend_client.py"),
                              QStringLiteral("--port"), QString::number(port), QStringLiteral("--send"), file};
        if (!type.isEmpty())
            arguments << QStringLiteral("--type") << type;
        QProcess client;
        client.start(QStringLiteral("python3"), arguments);
        return client.waitForFinished(60000) && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    };
    auto pictureFile = [&](const QString &name, QColor colour) {
        QImage picture(320, 240, QImage::Format_RGB32);
        picture.fill(colour);
        const QString path = dir.filePath(name);
        return picture.save(path) ? path : QString();
    };
    const QString green = pictureFile(QStringLiteral("green.png"), QColor(20, 200, 40));
    const QString red = pictureFile(QStringLiteral("red.png"), QColor(220, 30, 30));

    // A sender that names no picture type: the name and then the bytes decide.
    QVERIFY(send(green, QStringLiteral("application/octet-stream")));
    QTRY_VERIFY_WITH_TIMEOUT(greenShare(grabScreen(), stage) > 0.10, 10000);
    const QByteArray shot = qgetenv("VIMORELLA_LOCALSEND_SHOT");
    if (!shot.isEmpty())
        grabScreen().save(QString::fromLocal8Bit(shot));

    QVERIFY(send(red, QString()));
    QTRY_VERIFY_WITH_TIMEOUT(greenShare(grabScreen(), stage) < 0.01, 10000);
    // Text under a picture's name is refused, and the stage keeps what it shows.
    const QString text = dir.filePath(QStringLiteral("photo.jpg"));
    QVERIFY(writeFile(text, QByteArray("not a picture at all\n").repeated(20)));
    QVERIFY(!send(text, QStringLiteral("application/octet-stream")));
    QTest::qWait(500);
    QVERIFY(greenShare(grabScreen(), stage) < 0.01);

    // What phones and the web send: each shows, then a red picture clears it again.
    for (const char *name : {"green.heic", "green.avif", "green.webp", "green.jxl"}) {
        QVERIFY2(send(QStringLiteral(VIMORELLA_FIXTURE_DIR "/phone/") + QLatin1String(name), QString()), name);
        QTRY_VERIFY2_WITH_TIMEOUT(greenShare(grabScreen(), stage) > 0.10, name, 10000);
        QVERIFY(send(red, QString()));
        QTRY_VERIFY_WITH_TIMEOUT(greenShare(grabScreen(), stage) < 0.01, 10000);
    }
}

// Named on the command line, as a file manager's "Open with" does.
void TestLocalSendEndToEnd::phonePicturesFromTheCommandLine_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"green.heic", "green.avif", "green.webp", "green.jxl"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestLocalSendEndToEnd::phonePicturesFromTheCommandLine()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Program program(dir, {QStringLiteral(VIMORELLA_FIXTURE_DIR "/phone/") + name});
    QVERIFY(program.started());
    QTRY_VERIFY_WITH_TIMEOUT(greenShare(grabScreen(), QRect(0, 0, 945, 663)) > 0.10, 20000);
}

QTEST_MAIN(TestLocalSendEndToEnd)
#include "tst_localsend_e2e.moc"
