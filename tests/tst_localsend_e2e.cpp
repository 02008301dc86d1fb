// The program in its own process, with --localsend, receives a picture that the
// outside Python client sends, and shows it on the staged cube.
#include "testpaths.h"
#include "testutils.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace TestUtils;

class TestLocalSendEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void pictureFromTheClientShowsOnTheStage();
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

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIMORELLA_DISCOVERY_HOSTS"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella"), {QStringLiteral("--localsend")});
    QVERIFY(program.waitForStarted(10000));
    auto stop = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(5000))
            program.kill();
    });

    const QRect stage(0, 0, 945, 663);
    QTcpSocket probe;
    QTRY_VERIFY_WITH_TIMEOUT((probe.abort(), probe.connectToHost(QHostAddress::LocalHost, port),
                              probe.waitForConnected(200)), 30000);
    probe.abort();
    QVERIFY(greenShare(grabScreen(), stage) < 0.01);

    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(QColor(20, 200, 40));
    const QString path = dir.filePath(QStringLiteral("green.png"));
    QVERIFY(picture.save(path));
    QProcess client;
    client.start(QStringLiteral("python3"), {QStringLiteral(VIMORELLA_SOURCE_DIR "/tests/localsend_client.py"),
                                             QStringLiteral("--port"), QString::number(port), QStringLiteral("--send"), path});
    QVERIFY(client.waitForFinished(60000));
    QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());

    QTRY_VERIFY_WITH_TIMEOUT(greenShare(grabScreen(), stage) > 0.10, 10000);
    const QByteArray shot = qgetenv("VIMORELLA_LOCALSEND_SHOT");
    if (!shot.isEmpty())
        grabScreen().save(QString::fromLocal8Bit(shot));
}

QTEST_MAIN(TestLocalSendEndToEnd)
#include "tst_localsend_e2e.moc"
