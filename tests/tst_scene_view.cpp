// The GL view: camera conventions, drawing, textures, lights, picking,
// redraw scheduling and layer widgets, rendered under Xvfb.

#include "platform/scene/SceneRenderer.h"
#include "platform/scene/TColorMaterialSource.h"
#include "platform/scene/TCone.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TDisk.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TLight.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TPlane.h"
#include "platform/scene/TRoundCube.h"
#include "platform/scene/TSphere.h"
#include "platform/scene/TText3D.h"
#include "platform/scene/TTextureMaterialSource.h"
#include "platform/scene/TViewport3D.h"
#include "testpaths.h"
#include "testutils.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <limits>

#include <algorithm>
#include <memory>

Q_DECLARE_METATYPE(QImage::Format)

using namespace TestUtils;

namespace {

constexpr int kWidth = 945;
constexpr int kHeight = 663;

// Four quadrants: red, green / blue, yellow, so a wrongly flipped or turned
// picture shows.
QImage quadrants(QImage::Format format = QImage::Format_RGBA8888)
{
    QImage image(64, 64, QImage::Format_RGBA8888);
    QPainter p(&image);
    p.fillRect(0, 0, 32, 32, Qt::red);
    p.fillRect(32, 0, 32, 32, Qt::green);
    p.fillRect(0, 32, 32, 32, Qt::blue);
    p.fillRect(32, 32, 32, 32, Qt::yellow);
    p.end();
    return image.convertToFormat(format);
}

QImage solid(const QColor &color)
{
    return filledPicture(QSize(32, 32), color, QImage::Format_RGBX8888);
}

} // namespace

class TestSceneView : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void glIsUp();
    void shaderFailureIsReadable();
    void cameraConventions();
    void backgroundColour();
    void textureUploadFormats_data();
    void textureUploadFormats();
    void textureOrientation();
    void transparentEdgesHaveNoDarkRim();
    void emptyTextureIsWhite();
    void growingShapeGetsFinerLevels();
    void textureChangeShows();
    void lightColourAndDirection();
    void highlightsAndLitBacks();
    void sharperHighlightsAreSmaller();
    void transitions_data();
    void transitions();
    void transitionEndsAndFramesStop();
    void emptyTextDrawsNothing();
    void twoSideShowsTheBack();
    void picking();
    void doubleClickEmits();
    void redrawsOnlyOnChange();
    void animationDrivesFramesUntilStopped();
    void unseenViewDrawsNothing();
    void layerWidgetFollowsLayer();
    void twoViews();
    void viewGoesWhileItsFrameIsDrawn();
    void windowShowsEachFrame();
    void allShapesScreenshot();

private:
    TViewport3D *makeView();
    QColor pixelAt(const QVector3D &scenePoint);

    std::unique_ptr<TViewport3D> m_view;
};

QImage filledImage(QColor colour)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

TViewport3D *TestSceneView::makeView()
{
    auto *view = new TViewport3D;
    view->resize(kWidth, kHeight);
    view->show();
    if (!QTest::qWaitForWindowExposed(view))
        qWarning("view not exposed");
    return view;
}

void TestSceneView::init()
{
    m_view.reset(makeView());
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    QCOMPARE(m_view->size(), QSize(kWidth, kHeight));
}

void TestSceneView::cleanup()
{
    m_view.reset();
}

QColor TestSceneView::pixelAt(const QVector3D &scenePoint)
{
    const QImage frame = m_view->grabFramebuffer();
    const QPoint p = m_view->projectToWidget(scenePoint).toPoint();
    return frame.pixelColor(p * frame.devicePixelRatio());
}

void TestSceneView::glIsUp()
{
    m_view->grabFramebuffer();
    QVERIFY2(m_view->lastError().isEmpty(), qPrintable(m_view->lastError()));
    QVERIFY(m_view->maxTextureSize() >= 2048);
    // The widget draws into a multisampled framebuffer on a graphics card; a software
    // rasteriser draws single-sampled, where four samples would cost most of the frame.
    GLint samples = 0;
    QString renderer;
    m_view->runWithContext([&] {
        QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
        gl->glGetIntegerv(GL_SAMPLES, &samples);
        renderer = QString::fromLatin1(reinterpret_cast<const char *>(gl->glGetString(GL_RENDERER)));
    });
    QCOMPARE(TViewport3D::rendererName(), renderer);
    QCOMPARE(samples, renderer.contains(QLatin1String("llvmpipe")) ? 0 : 4);
    TViewport3D fresh;
    QCOMPARE(fresh.maxTextureSize(), 16384); // before GL is up
}

void TestSceneView::shaderFailureIsReadable()
{
    QOffscreenSurface surface;
    surface.setFormat(m_view->format());
    surface.create();
    QOpenGLContext context;
    context.setFormat(m_view->format());
    QVERIFY(context.create());
    QVERIFY(context.makeCurrent(&surface));

    SceneRenderer renderer;
    QVERIFY(!renderer.initialize("#version 330 core\nvoid main() { undeclared = 1.0; }\n",
                                 "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n"));
    QVERIFY(renderer.error().contains(QLatin1String("undeclared")));
    // Without a shader a frame is only cleared; it neither crashes nor draws.
    TObject3D root;
    new TCube(&root);
    SceneMeshCache meshes;
    renderer.render(captureScene(&root, Qt::red, QMatrix4x4(), QMatrix4x4(), QVector3D(), meshes));
    renderer.release();

    QVERIFY(renderer.initialize());
    QVERIFY(renderer.error().isEmpty());
    renderer.release();
    context.doneCurrent();
}

void TestSceneView::cameraConventions()
{
    // Shelf row at y = 8.33: near the bottom, spanning x ~130..820.
    const QPointF centre = m_view->projectToWidget({0, 8.33f, 0});
    QVERIFY2(qAbs(centre.y() - 600) < 15, qPrintable(QString::number(centre.y())));
    QVERIFY(qAbs(centre.x() - kWidth / 2.0) < 1);
    QVERIFY(qAbs(m_view->projectToWidget({-9.8f, 8.33f, 0}).x() - 130) < 15);
    QVERIFY(qAbs(m_view->projectToWidget({9.8f, 8.33f, 0}).x() - 815) < 15);
    // Y grows down the screen, X to the right, Z away (smaller on screen).
    QVERIFY(m_view->projectToWidget({0, -1, 0}).y() < m_view->projectToWidget({0, 1, 0}).y());
    QVERIFY(m_view->projectToWidget({1, 0, 0}).x() > m_view->projectToWidget({-1, 0, 0}).x());
    QVERIFY(m_view->projectToWidget({3, 0, 5}).x() < m_view->projectToWidget({3, 0, -5}).x());
    QVERIFY((m_view->cameraPosition() - QVector3D(0, -6.84f, -18.79f)).length() < 0.01f);

    // The drawn frame agrees: a 1-unit red cube on the shelf shows at ~(472, 600).
    m_view->setColor(Qt::white);
    TColorMaterialSource red;
    red.setColor(Qt::red);
    TCube cube(m_view->root());
    cube.setMaterialSource(&red);
    cube.setPosition({0, 8.33f, 0});
    const QImage frame = m_view->grabFramebuffer();
    COMPARE_COLOR(frame.pixelColor(472, 600), QColor(Qt::red));
    COMPARE_COLOR(frame.pixelColor(472, 560), QColor(Qt::white));

    // A 10-unit cube at the centre fills about 70% of the height.
    cube.setPosition({0, 0, 0});
    cube.setWidth(10);
    cube.setHeight(10);
    cube.setDepth(10);
    const QImage big = m_view->grabFramebuffer();
    int top = -1, bottom = -1;
    for (int y = 0; y < big.height(); ++y) {
        if (near(big.pixelColor(big.width() / 2, y), Qt::red)) {
            if (top < 0)
                top = y;
            bottom = y;
        }
    }
    const double share = double(bottom - top) / big.height();
    QVERIFY2(share > 0.6 && share < 0.85, qPrintable(QString::number(share)));
}

void TestSceneView::backgroundColour()
{
    m_view->setColor(QColor(0x70, 0x80, 0x90));
    const QImage frame = m_view->grabFramebuffer();
    COMPARE_COLOR(frame.pixelColor(5, 5), QColor(0x70, 0x80, 0x90));
    COMPARE_COLOR(frame.pixelColor(kWidth / 2, kHeight / 2), QColor(0x70, 0x80, 0x90));
    // Alpha in the colour does not make the window see-through.
    m_view->setColor(QColor(255, 0, 0, 0));
    QCOMPARE(m_view->grabFramebuffer().pixelColor(5, 5).alpha(), 255);
}

void TestSceneView::textureUploadFormats_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("RGBX8888 (as JPEG decodes)") << QImage::Format_RGBX8888;
    QTest::newRow("RGBA8888") << QImage::Format_RGBA8888;
    QTest::newRow("RGBA8888 premultiplied") << QImage::Format_RGBA8888_Premultiplied;
    QTest::newRow("ARGB32") << QImage::Format_ARGB32;
    QTest::newRow("RGB32") << QImage::Format_RGB32;
    QTest::newRow("RGB888") << QImage::Format_RGB888;
    QTest::newRow("Indexed8") << QImage::Format_Indexed8;
}

void TestSceneView::textureUploadFormats()
{
    QFETCH(QImage::Format, format);
    m_view->setColor(Qt::black);
    TTextureMaterialSource material;
    material.setTexture(solid(QColor(30, 160, 90)).convertToFormat(format));
    TCube cube(m_view->root());
    cube.setMaterialSource(&material);
    cube.setTwoSide(true);
    cube.setWidth(8);
    cube.setHeight(8);
    cube.setDepth(8);
    COMPARE_COLOR(pixelAt({0, 0, -4}), QColor(30, 160, 90));
    QCOMPARE(material.texture().format(), format); // the CPU copy stays as given
}

void TestSceneView::textureOrientation()
{
    m_view->setColor(Qt::black);
    TTextureMaterialSource material;
    material.setTexture(quadrants(QImage::Format_RGBX8888));
    // The picture stands upright, unmirrored, on a plane and on a cube's front.
    TPlane plane(m_view->root());
    plane.setMaterialSource(&material);
    plane.setWidth(6);
    plane.setHeight(6);
    plane.setPosition({-5, 0, 0});
    TCube cube(m_view->root());
    cube.setMaterialSource(&material);
    cube.setWidth(6);
    cube.setHeight(6);
    cube.setDepth(6);
    cube.setPosition({5, 0, 0});
    struct Probe { QVector3D at; QColor color; };
    const Probe probes[] = {
        {{-6.5f, -1.5f, 0}, Qt::red}, {{-3.5f, -1.5f, 0}, Qt::green},
        {{-6.5f, 1.5f, 0}, Qt::blue}, {{-3.5f, 1.5f, 0}, Qt::yellow},
        {{3.5f, -1.5f, -3}, Qt::red}, {{6.5f, -1.5f, -3}, Qt::green},
        {{3.5f, 1.5f, -3}, Qt::blue}, {{6.5f, 1.5f, -3}, Qt::yellow},
    };
    const QImage frame = m_view->grabFramebuffer();
    for (const Probe &probe : probes) {
        const QColor c = frame.pixelColor(m_view->projectToWidget(probe.at).toPoint());
        QVERIFY2(near(c, probe.color), qPrintable(describe(c) + " at " + QString::number(probe.at.x())
                                                 + "," + QString::number(probe.at.y())));
    }
}

// A picture first drawn on a small shape is uploaded from a small level; once the shape
// covers much of the view, the fine levels must follow, or small details wash out.
void TestSceneView::growingShapeGetsFinerLevels()
{
    m_view->setColor(Qt::black);
    // White, with a black square a 32nd of the side wide in the middle.
    QImage picture(1024, 1024, QImage::Format_RGBX8888);
    picture.fill(Qt::white);
    QPainter(&picture).fillRect(496, 496, 32, 32, Qt::black);
    TTextureMaterialSource material;
    material.setTexture(picture);
    TPlane plane(m_view->root());
    plane.setMaterialSource(&material);
    plane.setWidth(0.3f);
    plane.setHeight(0.3f);
    const QColor small = pixelAt({0, 0, 0});
    QVERIFY2(small.lightness() > 150, qPrintable(describe(small))); // the square is below a pixel here
    plane.setWidth(12);
    plane.setHeight(12);
    const QColor large = pixelAt({0, 0, 0});
    QVERIFY2(large.lightness() < 30, qPrintable(describe(large)));
    QVERIFY2(pixelAt({1, 1, 0}).lightness() > 220, "white around the square");
}

// Transparent pixels stored black (as many BMP and PNG files keep them) lend nothing to the
// opaque ones beside them: no grey rim where the picture's opaque part ends, magnified or
// drawn small from the mipmap levels.
void TestSceneView::transparentEdgesHaveNoDarkRim()
{
    QImage picture(64, 64, QImage::Format_RGBA8888);
    picture.fill(QColor(0, 0, 0, 0));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 31; ++x)
            picture.setPixelColor(x, y, Qt::white);
    TTextureMaterialSource material;
    material.setTexture(picture);
    TPlane plane(m_view->root());
    plane.setMaterialSource(&material);
    for (const float size : {8.f, 0.7f}) {
        plane.setWidth(size);
        plane.setHeight(size);
        const QImage frame = m_view->grabFramebuffer();
        const QPoint left = m_view->projectToWidget({-size / 2, 0, 0}).toPoint();
        const QPoint right = m_view->projectToWidget({size / 2, 0, 0}).toPoint();
        int darkest = 255;
        for (int x = left.x() + 1; x < right.x(); ++x) {
            const QColor c = frame.pixelColor(x, left.y());
            darkest = std::min({darkest, c.red(), c.green(), c.blue()});
        }
        QVERIFY2(darkest >= 245, qPrintable(QStringLiteral("size %1: %2").arg(size).arg(darkest)));
    }
}

void TestSceneView::emptyTextureIsWhite()
{
    m_view->setColor(Qt::black);
    TTextureMaterialSource material;
    TCube cube(m_view->root());
    cube.setMaterialSource(&material);
    cube.setWidth(8);
    cube.setHeight(8);
    cube.setDepth(8);
    COMPARE_COLOR(pixelAt({0, 0, -4}), QColor(Qt::white));
    material.setTexture(QImage());
    COMPARE_COLOR(pixelAt({0, 0, -4}), QColor(Qt::white));
}

void TestSceneView::textureChangeShows()
{
    TTextureMaterialSource material;
    material.setTexture(solid(Qt::red));
    TPlane plane(m_view->root());
    plane.setMaterialSource(&material);
    plane.setWidth(8);
    plane.setHeight(8);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::red));
    material.setTexture(solid(Qt::blue));
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::blue));
    // A texture larger than GL allows is scaled down rather than lost.
    const int huge = m_view->maxTextureSize() + 16;
    QImage wide(huge, 2, QImage::Format_RGBX8888);
    wide.fill(Qt::green);
    material.setTexture(wide);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::green));
}

void TestSceneView::lightColourAndDirection()
{
    m_view->setColor(Qt::black);
    TLightMaterialSource material;
    material.setAmbient(Qt::black);
    material.setSpecular(Qt::black);
    TPlane plane(m_view->root());
    plane.setMaterialSource(&material);
    plane.setWidth(8);
    plane.setHeight(8);
    TLight light(m_view->root());
    // Unturned, the light shines away from the viewer, straight onto the
    // plane's face.
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::white));
    light.setColor(QColor(255, 64, 0));
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(255, 64, 0));
    // At 60° the light falls at half strength.
    light.setRotationAngle({0, 60, 0});
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(128, 32, 0));
    // Turned round, it lights only the back: the front stays dark.
    light.setRotationAngle({0, 180, 0});
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::black));
    // Emissive adds regardless of the light.
    material.setEmissive(QColor(0, 0, 200));
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(0, 0, 200));
}

// The highlight moves across a face with the eye: worked out per pixel, it shows in the
// middle of one large quad whose four corners see none. And the back of a two-sided shape
// is lit as a face of its own.
namespace {

// A large plane that shows only highlights (no ambient or diffuse light), lit by one light.
struct HighlightScene {
    explicit HighlightScene(TObject3D *root)
        : plane(root), light(root)
    {
        material.setAmbient(Qt::black);
        material.setDiffuse(Qt::black);
        material.setSpecular(Qt::white);
        plane.setMaterialSource(&material);
        plane.setWidth(8);
        plane.setHeight(8);
    }
    TLightMaterialSource material;
    TPlane plane;
    TLight light;
};

} // namespace

void TestSceneView::highlightsAndLitBacks()
{
    m_view->setColor(Qt::black);
    HighlightScene scene(m_view->root());
    TLightMaterialSource &material = scene.material;
    TPlane &plane = scene.plane;
    TLight &light = scene.light;
    light.setRotationAngle({20, 0, 0}); // its mirror image in the face is near the middle
    const QImage frame = m_view->grabFramebuffer();
    QPoint brightest;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            if (qGray(frame.pixel(x, y)) > qGray(frame.pixel(brightest)))
                brightest = {x, y};
    const QRectF face = QRectF(m_view->projectToWidget({-4, -4, 0}), m_view->projectToWidget({4, 4, 0})).normalized();
    const QPointF at = QPointF(brightest) / frame.devicePixelRatio();
    const int peak = qGray(frame.pixel(brightest));
    QVERIFY2(peak > 150, qPrintable(QString::number(peak)));
    for (const QPointF &corner : {face.topLeft(), face.topRight(), face.bottomLeft(), face.bottomRight()}) {
        QVERIFY2(QLineF(at, corner).length() > face.width() / 4, "the highlight sits at a corner");
        const QPointF inside = corner + (face.center() - corner) * 0.02;
        QCOMPARE_LT(qGray(frame.pixel((inside * frame.devicePixelRatio()).toPoint())), peak / 2);
    }

    material.setDiffuse(Qt::white);
    material.setSpecular(Qt::black);
    light.setRotationAngle({0, 0, 0});
    plane.setRotationAngle({0, 180, 0}); // its face looks away, its back at the light
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::black));
    plane.setTwoSide(true);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::white));
    // See-through, the back still takes the light.
    material.setDiffuse(QColor(255, 255, 255, 128));
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(128, 128, 128));
}

// Each shininess has a lit program of its own: the higher it is, the smaller the
// highlight, while its peak stays bright.
void TestSceneView::sharperHighlightsAreSmaller()
{
    m_view->setColor(Qt::black);
    HighlightScene scene(m_view->root());
    scene.light.setRotationAngle({20, 0, 0});
    int previousArea = std::numeric_limits<int>::max();
    for (int shininess : {0, 12, 30, 31, 200, 5000}) {
        scene.material.setShininess(shininess);
        const QImage frame = m_view->grabFramebuffer();
        int peak = 0, area = 0;
        for (int y = 0; y < frame.height(); ++y) {
            for (int x = 0; x < frame.width(); ++x) {
                const int gray = qGray(frame.pixel(x, y));
                peak = qMax(peak, gray);
                area += gray > 200 ? 1 : 0;
            }
        }
        const QByteArray at = "shininess " + QByteArray::number(shininess) + ", area " + QByteArray::number(area);
        QVERIFY2(peak > 150, at.constData());
        // 0 is drawn as 1, which lights nearly all of the plane; 5000 as the sharpest the
        // renderer has, which is not less than 200's.
        if (shininess == 5000)
            QVERIFY2(area <= previousArea, at.constData());
        else
            QVERIFY2(area < previousArea, at.constData());
        previousArea = area;
    }
}

void TestSceneView::transitions_data()
{
    using T = TMaterialSource::Transition;
    QTest::addColumn<TMaterialSource::Transition>("kind");
    QTest::addColumn<double>("progress");
    QTest::addColumn<QColor>("expected"); // in the plane's middle; the old picture red, the new blue
    QTest::newRow("none: the new at once") << T::None << 0.1 << QColor(Qt::blue);
    QTest::newRow("cross-fade, a quarter") << T::CrossFade << 0.25 << QColor(191, 0, 64);
    QTest::newRow("cross-fade, half-way") << T::CrossFade << 0.5 << QColor(128, 0, 128);
    QTest::newRow("turn, a quarter: the old turning") << T::Turn << 0.25 << QColor(Qt::red);
    QTest::newRow("turn, half: edge-on") << T::Turn << 0.5 << QColor(Qt::white);
    QTest::newRow("turn, three quarters: the new coming round") << T::Turn << 0.75 << QColor(Qt::blue);
    QTest::newRow("through the background, half: background") << T::FadeThrough << 0.5 << QColor(Qt::white);
    QTest::newRow("through the background, a quarter") << T::FadeThrough << 0.25 << QColor(255, 128, 128);
    QTest::newRow("through the background, three quarters") << T::FadeThrough << 0.75 << QColor(128, 128, 255);
}

void TestSceneView::transitions()
{
    QFETCH(TMaterialSource::Transition, kind);
    QFETCH(double, progress);
    QFETCH(QColor, expected);
    m_view->setColor(Qt::white);
    TTextureMaterialSource material;
    material.setTexture(filledImage(Qt::red));
    TPlane plane(m_view->root());
    plane.setMaterialSource(&material);
    plane.setWidth(8);
    plane.setHeight(8);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::red));
    material.setTransition(kind, 1.0, QEasingCurve(QEasingCurve::Linear));
    TMaterialSource::holdTransitionsAt(progress);
    material.setTexture(filledImage(Qt::blue));
    const QColor seen = pixelAt({0, 0, 0});
    // A quarter of the way, the turning plane is narrower than the still one.
    const QColor edge = pixelAt({3.5f, 0, 0});
    TMaterialSource::holdTransitionsAt(-1);
    QVERIFY2(TestUtils::near(seen, expected, 8), qPrintable(TestUtils::describe(seen)));
    if (kind == TMaterialSource::Transition::Turn && progress == 0.25)
        COMPARE_COLOR(edge, QColor(Qt::white));
}

// Run by the clock, a transition ends with the new picture alone, and the view stops
// asking for frames; a picture that comes in the middle cuts it short and takes over.
void TestSceneView::transitionEndsAndFramesStop()
{
    m_view->setColor(Qt::white);
    TTextureMaterialSource material;
    material.setTexture(filledImage(Qt::red));
    TPlane plane(m_view->root());
    plane.setMaterialSource(&material);
    plane.setWidth(8);
    plane.setHeight(8);
    QTRY_COMPARE(pixelAt({0, 0, 0}), QColor(Qt::red));
    material.setTransition(TMaterialSource::Transition::CrossFade, 0.4, QEasingCurve(QEasingCurve::Linear));
    material.setTexture(filledImage(Qt::blue));
    material.setTexture(filledImage(Qt::green)); // before the first frame: green takes over
    const int before = m_view->frameCount();
    QTRY_VERIFY(!material.transitionRunning());
    QVERIFY(m_view->frameCount() - before >= 3); // frames came by themselves meanwhile
    QTest::qWait(200);
    const int after = m_view->frameCount();
    QTest::qWait(300);
    QCOMPARE(m_view->frameCount(), after);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::green));

    // Cut short half-way: the next transition comes from the picture the cut one was
    // bringing in, not from a blend of the two.
    TMaterialSource::holdTransitionsAt(0.5);
    material.setTexture(filledImage(Qt::red));
    const QColor halfway = pixelAt({0, 0, 0});
    material.setTexture(filledImage(Qt::blue));
    const QColor cut = pixelAt({0, 0, 0});
    TMaterialSource::holdTransitionsAt(-1);
    QVERIFY2(TestUtils::near(halfway, QColor(128, 128, 0), 8), qPrintable(TestUtils::describe(halfway)));
    QVERIFY2(TestUtils::near(cut, QColor(128, 0, 128), 8), qPrintable(TestUtils::describe(cut)));
}

void TestSceneView::emptyTextDrawsNothing()
{
    m_view->setColor(Qt::white);
    TColorMaterialSource green;
    green.setColor(Qt::green);
    TText3D text(m_view->root());
    text.setMaterialSource(&green);
    text.setWidth(8);
    text.setHeight(8);
    text.setDepth(2);
    COMPARE_COLOR(pixelAt({0, 0, -1}), QColor(Qt::white));
    // An "I" stretched to its box covers the box's middle.
    text.setText(QStringLiteral("I"));
    COMPARE_COLOR(pixelAt({0, 0, -1}), QColor(Qt::green));
    text.setText(QString());
    COMPARE_COLOR(pixelAt({0, 0, -1}), QColor(Qt::white));
}

void TestSceneView::twoSideShowsTheBack()
{
    m_view->setColor(Qt::black);
    TColorMaterialSource red;
    red.setColor(Qt::red);
    TPlane plane(m_view->root());
    plane.setMaterialSource(&red);
    plane.setWidth(8);
    plane.setHeight(8);
    plane.setRotationAngle({0, 180, 0}); // its face now looks away
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::black));
    plane.setTwoSide(true);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::red));

    // A closed shape around the eye shows its inside only when two-sided; from outside its
    // back faces are skipped, as they are hidden anyway.
    plane.setVisible(false);
    TCube room(m_view->root());
    room.setMaterialSource(&red);
    room.setWidth(200);
    room.setHeight(200);
    room.setDepth(200);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::black));
    room.setTwoSide(true);
    COMPARE_COLOR(pixelAt({0, 0, 0}), QColor(Qt::red));
}

void TestSceneView::picking()
{
    TObject3D *root = m_view->root();
    TCube far(root);
    far.setPosition({3, 2, 0});
    TSphere near(root); // added last, yet nearer to the camera, on the same ray
    const QVector3D eye = m_view->cameraPosition();
    near.setPosition(eye + (QVector3D(3, 2, 0) - eye) * 0.6f);
    near.setWidth(3);
    near.setHeight(3);
    near.setDepth(3);
    TCone alone(root);
    alone.setPosition({-4, -3, 1});

    const auto at = [this](const QVector3D &p) { return m_view->projectToWidget(p).toPoint(); };
    QCOMPARE(m_view->pickAt(at({-4, -3, 1})), &alone);
    QCOMPARE(m_view->pickAt(at({3, 2, 0})), &near);
    QCOMPARE(m_view->pickAt(at({-8, -6, 0})), nullptr);

    // Hidden or non-hit-testing shapes let the ray through.
    near.setVisible(false);
    QCOMPARE(m_view->pickAt(at({3, 2, 0})), &far);
    near.setVisible(true);
    near.setHitTest(false);
    QCOMPARE(m_view->pickAt(at({3, 2, 0})), &far);

    // Through a turned parent: the stage carries its shape round.
    TLayer3D stage(root);
    stage.setWidth(0.02f);
    stage.setHeight(0.02f);
    TPlane staged(&stage);
    staged.setPosition({0, 0, 2.5f});
    stage.setRotationAngle({0, 90, 0}); // (0, 0, 2.5) swings to (2.5, 0, 0)
    // Edge-on now: a plane turned 90° is still hit on its thin box.
    staged.setWidth(2);
    staged.setRotationAngle({0, -90, 0});
    QCOMPARE(m_view->pickAt(at({2.5f, 0, 0})), &staged);
    // A stage squashed flat (its scale animated through 0) hides nothing
    // behind it and breaks neither picking nor drawing.
    stage.setScale({1, 0, 1});
    QCOMPARE(m_view->pickAt(at({2.5f, 0, 0})), nullptr);
    QVERIFY(!m_view->grabFramebuffer().isNull());
    stage.setScale({1, 1, 1});
    stage.setVisible(false);
    QCOMPARE(m_view->pickAt(at({2.5f, 0, 0})), nullptr);
}

void TestSceneView::doubleClickEmits()
{
    TCube cube(m_view->root());
    cube.setPosition({-2, 1, 0});
    TCube other(m_view->root());
    other.setPosition({2, 1, 0});
    QSignalSpy clicked(&cube, &TObject3D::doubleClicked);
    QSignalSpy otherClicked(&other, &TObject3D::doubleClicked);
    QTest::mouseDClick(m_view.get(), Qt::LeftButton, {}, m_view->projectToWidget({-2, 1, 0}).toPoint());
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(otherClicked.count(), 0);
}

void TestSceneView::redrawsOnlyOnChange()
{
    TLightMaterialSource material;
    auto *cube = new TCube(m_view->root());
    cube->setMaterialSource(&material);
    auto *light = new TLight(m_view->root());
    QSignalSpy frames(m_view.get(), &TViewport3D::frameSwapped);
    m_view->requestFrame();
    QVERIFY(frames.wait(3000));
    frames.clear();
    // Idle: no frame at all.
    QVERIFY(!frames.wait(400));

    const std::pair<const char *, std::function<void()>> changes[] = {
        {"position", [&] { cube->setPositionX(1); }},
        {"size", [&] { cube->setWidth(2); }},
        {"texture", [&] { material.setTexture(solid(Qt::red)); }},
        {"material colour", [&] { material.setDiffuse(Qt::gray); }},
        {"light colour", [&] { light->setColor(Qt::red); }},
        {"reparent", [&] { cube->setParent(light); }},
        {"new child", [&] { new TSphere(light); }},
        {"removed child", [&] { delete cube; }},
    };
    for (const auto &change : changes) {
        frames.clear();
        change.second();
        QVERIFY2(frames.wait(3000), change.first);
    }

    // Objects outside the scene do not wake it.
    TCube detached;
    frames.clear();
    detached.setPositionX(5);
    QVERIFY(!frames.wait(300));
}

void TestSceneView::animationDrivesFramesUntilStopped()
{
    TLayer3D *stage = new TLayer3D(m_view->root());
    auto *shape = new TCube(stage);
    shape->setPosition({0, 0, 2.5f});
    auto *spin = new TFloatAnimation(stage);
    spin->setPropertyName(QStringLiteral("RotationAngle.Y"));
    spin->setStopValue(360);
    spin->setDuration(5);
    spin->setLoop(true);
    QSignalSpy frames(m_view.get(), &TViewport3D::frameSwapped);
    QVERIFY(frames.wait(3000));

    spin->setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 10, 5000);
    QVERIFY(stage->rotationAngle().y() > 0);
    // The staged shape swings round with the stage.
    QVERIFY(qAbs(shape->worldMatrix().map(QVector3D()).x()) > 0);

    spin->setEnabled(false);
    frames.wait(100); // lets a frame already asked for land
    frames.clear();
    QVERIFY(!frames.wait(400));
}

// A running animation draws nothing while the view's window is fully covered or hidden,
// and the view catches up as soon as it can be seen again.
void TestSceneView::unseenViewDrawsNothing()
{
    TLayer3D *stage = new TLayer3D(m_view->root());
    new TCube(stage);
    auto *spin = new TFloatAnimation(stage);
    spin->setPropertyName(QStringLiteral("RotationAngle.Y"));
    spin->setStopValue(360);
    spin->setDuration(5);
    spin->setLoop(true);
    spin->setEnabled(true);
    QSignalSpy frames(m_view.get(), &TViewport3D::frameSwapped);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 3, 5000);

    std::unique_ptr<QWidget> cover;
    const std::pair<const char *, std::function<void(bool)>> ways[] = {
        {"covered by another window", [&](bool unseen) {
             if (unseen) {
                 cover = std::make_unique<QWidget>();
                 cover->setGeometry(m_view->geometry().adjusted(-20, -40, 20, 20));
                 cover->show();
             } else {
                 cover.reset();
             }
         }},
        {"hidden", [&](bool unseen) { m_view->setVisible(!unseen); }},
    };
    for (const auto &way : ways) {
        way.second(true);
        QTRY_VERIFY2_WITH_TIMEOUT(!m_view->canBeSeen(), way.first, 5000);
        frames.wait(300);   // a frame already asked for may land
        frames.clear();
        const float angle = stage->rotationAngle().y();
        QVERIFY2(!frames.wait(600), way.first);
        QVERIFY2(stage->rotationAngle().y() != angle, "the animation stopped meanwhile");
        way.second(false);
        QVERIFY2(frames.wait(3000), way.first);
    }
}

void TestSceneView::layerWidgetFollowsLayer()
{
    TLayer3D layer(m_view->root());
    layer.setWidth(4.399f);
    layer.setHeight(1.323f);
    layer.setPosition({8.208f, 9.695f, 0});
    auto *edit = new QLineEdit;
    layer.setWidget(edit);
    QTRY_COMPARE_WITH_TIMEOUT(edit->parentWidget(), m_view.get(), 3000);
    // Perspective makes the layer a trapezoid: the widget covers its bounds.
    const auto expectedRect = [&] {
        QPolygonF corners;
        for (const QVector3D &c : {QVector3D(-2.2f, -0.66f, 0), QVector3D(2.2f, -0.66f, 0),
                                   QVector3D(2.2f, 0.66f, 0), QVector3D(-2.2f, 0.66f, 0)})
            corners << m_view->projectToWidget(layer.position() + c);
        return corners.boundingRect();
    };
    QTRY_VERIFY_WITH_TIMEOUT(edit->isVisible(), 3000);
    QTRY_VERIFY_WITH_TIMEOUT((QPointF(edit->geometry().center()) - expectedRect().center()).manhattanLength() < 4, 3000);
    QVERIFY(qAbs(edit->width() - expectedRect().width()) < 4);
    QVERIFY(qAbs(edit->height() - expectedRect().height()) < 4);

    // It stays on the layer when the view changes size.
    m_view->resize(600, 400);
    QTRY_VERIFY_WITH_TIMEOUT((QPointF(edit->geometry().center()) - expectedRect().center()).manhattanLength() < 4, 3000);
    layer.setVisible(false);
    m_view->requestFrame();
    QTRY_VERIFY_WITH_TIMEOUT(!edit->isVisible(), 3000);
}

void TestSceneView::twoViews()
{
    std::unique_ptr<TViewport3D> second(makeView());
    second->setColor(Qt::white);
    m_view->setColor(Qt::black);
    TTextureMaterialSource material;
    material.setTexture(solid(Qt::blue));
    auto *cube = new TCube(second->root()); // the view deletes its scene
    cube->setMaterialSource(&material);
    cube->setWidth(8);
    cube->setHeight(8);
    cube->setDepth(8);
    TCube mine(m_view->root());
    mine.setMaterialSource(&material); // one material, uploaded by each view
    COMPARE_COLOR(second->grabFramebuffer().pixelColor(second->projectToWidget({0, 0, -4}).toPoint()), QColor(Qt::blue));
    COMPARE_COLOR(pixelAt({0, 0, -0.5f}), QColor(Qt::blue));
    COMPARE_COLOR(m_view->grabFramebuffer().pixelColor(5, 5), QColor(Qt::black));
    second.reset();
    COMPARE_COLOR(pixelAt({0, 0, -0.5f}), QColor(Qt::blue));
}

// Frames are drawn on the view's own thread and handed back: a view closed at any moment
// of that (asked for, being drawn, on its way back) goes without a crash or a stray frame.
void TestSceneView::viewGoesWhileItsFrameIsDrawn()
{
    TLightMaterialSource material;
    material.setTexture(quadrants());
    for (int delay : {0, 1, 3, 8, 15}) {
        auto view = std::make_unique<TViewport3D>();
        view->resize(320, 240);
        auto *cube = new TCube(view->root());
        cube->setMaterialSource(&material);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        view->grabFramebuffer();
        cube->setPositionX(1); // a frame asked for
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < delay)
            QCoreApplication::processEvents();
        view.reset();
        QCoreApplication::processEvents();
    }
    // The material outlives its views and still takes pictures.
    material.setTexture(quadrants());
    QVERIFY(!material.texture().isNull());
}

// What the X server holds for the window (not what the view drew) follows each frame, in
// device pixels, with the view inside another widget and a layer's widget kept on top of
// the picture, also after the window was closed and shown again (a new native window).
// tst_scene_view_scale2 runs it at a device pixel ratio of 2.
void TestSceneView::windowShowsEachFrame()
{
    m_view.reset();
    QWidget window;
    window.resize(400, 300);
    auto *view = new TViewport3D(&window);
    view->setGeometry(30, 20, 300, 200);
    TLayer3D layer(view->root());
    layer.setWidth(4);
    layer.setHeight(3);
    auto *box = new QWidget;
    box->setAutoFillBackground(true);
    box->setPalette(QColor(Qt::magenta));
    layer.setWidget(box);
    view->setColor(Qt::red);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const qreal ratio = view->devicePixelRatio();
    QCOMPARE(view->grabFramebuffer().size(), view->size() * ratio);

    QSignalSpy frames(view, &TViewport3D::frameSwapped);
    const auto onScreen = [&](QPoint viewPoint) {
        // From the root window: what is shown there, whichever window holds it.
        const QPoint global = view->mapToGlobal(viewPoint);
        return window.screen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage().pixelColor(0, 0);
    };
    const auto showsEachFrame = [&] {
        QTRY_VERIFY_WITH_TIMEOUT(box->isVisible(), 3000);
        const QPoint inBox = box->geometry().center();
        for (const QColor &colour : {QColor(Qt::red), QColor(Qt::blue), QColor(Qt::green)}) {
            view->setColor(colour);
            QVERIFY(frames.wait(3000));
            QTRY_COMPARE_WITH_TIMEOUT(onScreen(QPoint(5, 5)), colour, 3000);
            // The far corner, in device pixels: the frame fills the window at any ratio.
            QCOMPARE(onScreen(QPoint(299, 199)), colour);
            QTRY_COMPARE_WITH_TIMEOUT(onScreen(inBox), QColor(Qt::magenta), 3000);
        }
    };
    showsEachFrame();
    if (QTest::currentTestFailed())
        return;
    window.close();
    QTRY_VERIFY(!view->canBeSeen());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    showsEachFrame();
}

void TestSceneView::allShapesScreenshot()
{
    // The stage window's row of shapes, four lights and a turning stage.
    TObject3D *root = m_view->root();
    m_view->setColor(Qt::white);
    QList<TLightMaterialSource *> materials;
    const QColor tints[] = {Qt::red, QColor(255, 140, 0), Qt::darkGreen, Qt::blue, Qt::magenta, Qt::darkCyan, Qt::darkYellow};
    for (const QColor &tint : tints) {
        auto *m = new TLightMaterialSource(root);
        m->setAmbient(Qt::black);
        QImage texture = quadrants();
        QPainter p(&texture);
        p.fillRect(16, 16, 32, 32, tint);
        p.end();
        texture = texture.scaled(640, 480);
        m->setTexture(texture.convertToFormat(QImage::Format_RGBX8888));
        materials << m;
    }
    const QList<TShape3D *> shapes = {new TCube(root), new TSphere(root), new TCone(root), new TRoundCube(root),
                                      new TPlane(root), new TDisk(root), new TText3D(root)};
    const float shelfX[] = {-9.8f, -6.52f, -3.0f, 0.0f, 3.0f, 6.0f, 9.0f};
    for (int i = 0; i < shapes.size(); ++i) {
        shapes[i]->setMaterialSource(materials[i]);
        shapes[i]->setPosition({shelfX[i], 8.33f, 0});
        shapes[i]->setTwoSide(i != 6);
    }
    auto *text = static_cast<TText3D *>(shapes[6]);
    text->setText(QStringLiteral("ABC"));
    text->setMaterialBackSource(materials[2]);
    text->setMaterialShaftSource(materials[1]);
    text->setOrientation(QQuaternion(0.997f, 0.002f, -0.064f, 0.038f));
    const QQuaternion lights[] = {{0.942f, 0.131f, 0.172f, 0.258f}, {-0.975f, -0.070f, 0.204f, 0.047f},
                                  {0.209f, -0.915f, -0.073f, 0.336f}, {-0.847f, 0.467f, -0.249f, -0.050f}};
    for (const QQuaternion &q : lights)
        (new TLight(root))->setOrientation(q);

    TLayer3D stage(root);
    stage.setWidth(0.02f);
    stage.setHeight(0.02f);
    auto *spin = new TFloatAnimation(&stage);
    TCube staged(&stage);
    staged.setMaterialSource(materials[0]);
    staged.setTwoSide(true);
    staged.setPosition({0, 0, 2.5f});
    staged.setWidth(6);
    staged.setHeight(6);
    staged.setDepth(6);
    spin->setPropertyName(QStringLiteral("RotationAngle.Y"));
    spin->setStopValue(360);
    spin->setDuration(5);
    spin->setLoop(true);
    spin->setInverse(true);
    spin->setInterpolation(TInterpolationType::Circular);
    spin->setAnimationType(TAnimationType::Out);
    spin->setEnabled(true);
    spin->advance(0.8);

    const QImage shot = m_view->grabFramebuffer();
    const QString path = QStringLiteral(VIMORELLA_BIN_DIR "/scene-all-shapes.png");
    QVERIFY(shot.save(path));
    qInfo("screenshot: %s", qPrintable(path));
    // Every shelf place shows something other than the background.
    for (float x : shelfX) {
        const QColor c = shot.pixelColor(m_view->projectToWidget({x, 8.33f, 0}).toPoint());
        QVERIFY2(!near(c, Qt::white, 2), qPrintable(QString::number(x)));
    }

    // Each frame asked for while the animation runs is drawn; the widget's own path (scene
    // taken, drawn on the drawing thread, shown) keeps going, paced by the animation
    // ticker. bench_stage measures how long such frames take.
    TViewport3D *view = m_view.get();
    const int before = view->frameCount();
    for (int i = 0; i < 60; ++i) {
        spin->advance(1.0 / 60);
        view->grabFramebuffer();
    }
    QCOMPARE(view->frameCount(), before + 60);
    QSignalSpy frames(view, &TViewport3D::frameSwapped);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 60, 20000);
}

QTEST_MAIN(TestSceneView)
#include "tst_scene_view.moc"
