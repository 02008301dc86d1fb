// The stage on Wayland as the compositor shows it: a picture on the staged shape, the
// 3D-text box over the scene, hiding and showing again. Run by CTest under a headless
// weston (scripts/with-weston.sh), whose own screenshots are compared with the view's.
#include "WindowsTestMain.h"
#include "testutils.h"

#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TObject3D.h"
#include "platform/scene/TViewport3D.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace TestUtils;

namespace {

// What the compositor shows on its output, taken by weston-screenshooter.
QImage compositorShot()
{
    QTemporaryDir dir;
    QProcess shooter;
    shooter.setWorkingDirectory(dir.path());
    QSignalSpy finished(&shooter, &QProcess::finished);
    shooter.start(QStringLiteral("weston-screenshooter"), {});
    if (!finished.wait(10000))
        return {};
    const QStringList shots = QDir(dir.path()).entryList({QStringLiteral("*.png")});
    return shots.isEmpty() ? QImage() : QImage(dir.filePath(shots.first())).convertToFormat(QImage::Format_RGB32);
}

bool reddish(const QColor &c)
{
    return c.red() > 80 && c.red() > 2 * c.green() && c.red() > 2 * c.blue();
}

// Pixels of `area` whose colour differs clearly between the two pictures.
int differentPixels(const QImage &a, QPoint aOrigin, const QImage &b, const QRect &area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += near(a.pixelColor(QPoint(x, y) + aOrigin), b.pixelColor(x, y), 40) ? 0 : 1;
    return count;
}

} // namespace

class TestWaylandE2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void stageShowsPictureAndBox();

private:
    QTemporaryDir m_dir;
};

void TestWaylandE2e::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
    QVERIFY(m_dir.isValid());
    CreateWindows();
}

void TestWaylandE2e::cleanupTestCase()
{
    DestroyWindows();
}

// The picture reaches the compositor as the view draws it, the text box with it (a child
// widget painted on the window under the GL one would not show), and a window hidden and
// shown again (a new surface) goes on presenting.
void TestWaylandE2e::stageShowsPictureAndBox()
{
    TVimorella1 *stage = Vimorella1;
    TViewport3D *view = stage->Viewport3D;
    // Full screen, so the window's corner is the output's.
    stage->showFullScreen();
    QVERIFY(QTest::qWaitForWindowExposed(stage));
    QTRY_COMPARE(stage->size(), stage->screen()->size());
    const QString red = m_dir.filePath(QStringLiteral("red.png"));
    QVERIFY(TestUtils::filledPicture(QSize(256, 256), Qt::red).save(red));
    stage->LoadPicture(red);
    QVERIFY(picturesSettled());
    stage->Edit1->setText(QStringLiteral("MMMMMMMM"));
    QSignalSpy frames(view, &TViewport3D::frameSwapped);

    const auto showsPictureAndBox = [&] {
        // A still scene, so the view's own picture and the compositor's can be compared
        // (staging a picture starts the animation again).
        stage->FloatAnimation1->setEnabled(false);
        QTRY_VERIFY(stage->Edit1->isVisible());
        view->requestFrame();
        QVERIFY(frames.wait(5000));
        const QPoint origin = view->mapTo(stage, QPoint());
        const QPoint centre = view->projectToWidget(stage->StagedShape()->worldMatrix().map(QVector3D())).toPoint();
        const QRect box = stage->Edit1->geometry() & view->rect();
        QVERIFY(box.width() > 20 && box.height() > 10);
        const QImage drawn = view->grabFramebuffer();
        QVERIFY(reddish(drawn.pixelColor(centre)));
        // The box is in the picture: without it the picture differs there.
        stage->Edit1->hide();
        const QImage without = view->grabFramebuffer();
        stage->Edit1->show();
        QVERIFY(differentPixels(drawn, QPoint(), without, box) > box.width() * box.height() / 10);
        // The compositor shows that picture, box and all.
        QImage shot;
        QTRY_VERIFY_WITH_TIMEOUT((shot = compositorShot(), !shot.isNull()
                                  && near(shot.pixelColor(origin + centre), drawn.pixelColor(centre), 8)
                                  && differentPixels(shot, origin, drawn, box) < box.width() * box.height() / 50),
                                 10000);
        QVERIFY(differentPixels(shot, origin, drawn, view->rect()) < view->width() * view->height() / 100);
    };
    showsPictureAndBox();
    if (QTest::currentTestFailed())
        return;

    stage->hide();
    QTRY_VERIFY(!view->canBeSeen());
    frames.wait(300); // a frame already asked for may land
    frames.clear();
    view->requestFrame();
    QVERIFY(!frames.wait(600));
    stage->showFullScreen();
    QVERIFY(QTest::qWaitForWindowExposed(stage));
    QTRY_COMPARE(stage->size(), stage->screen()->size());
    showsPictureAndBox();
}

VIMORELLA_WINDOWS_TEST_MAIN(TestWaylandE2e)
#include "tst_wayland_e2e.moc"
