// The program running in its own process receives a picture that vimorella-send pushes to
// it, and shows it on the shape on its stage.
#include "testpaths.h"
#include "testutils.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace TestUtils;

class TestEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void receivesPictureFromTheCommandLinePeer();
};

void TestEndToEnd::receivesPictureFromTheCommandLinePeer()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIMORELLA_DISCOVERY_HOSTS"), QStringLiteral("127.0.0.1"));

    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella"), {});
    QVERIFY(program.waitForStarted(10000));
    auto stop = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(5000))
            program.kill();
    });

    // Wait until the program's profile can be found.
    QProcess sender;
    sender.setProcessEnvironment(env);
    QString listing;
    for (int attempt = 0; attempt < 8 && !listing.contains(QLatin1String("VimorellaApp1:")); ++attempt) {
        sender.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella-send"),
                     {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--list")});
        QVERIFY(sender.waitForFinished(30000));
        listing = QString::fromUtf8(sender.readAllStandardOutput());
    }
    QVERIFY2(listing.contains(QLatin1String("VimorellaApp1:")), qPrintable(listing));

    // The stage window stands at the top left of the screen: the program places only the
    // Tools window itself.
    const QRect stage(0, 0, 945, 663);
    QTest::qWait(500);
    QVERIFY(greenShare(grabScreen(), stage) < 0.01);

    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(QColor(20, 200, 40));
    const QString path = dir.filePath(QStringLiteral("green.png"));
    QVERIFY(picture.save(path));
    sender.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella-send"),
                 {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), path});
    QVERIFY(sender.waitForFinished(30000));
    QVERIFY2(sender.exitCode() == 0, sender.readAllStandardError().constData());

    // The staged cube fills much of the stage; its faces now carry the green picture.
    QTRY_VERIFY_WITH_TIMEOUT(greenShare(grabScreen(), stage) > 0.10, 10000);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
