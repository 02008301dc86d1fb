// The stage window: staging, the size bars, picture loading, picking and what the view shows.
#include "WindowsTestMain.h"

#include "app/Control.h"
#include "app/OpenDialog.h"
#include "app/WebLinks.h"
#include "help/HelpWin.h"

#include <QListWidget>
#include <QMenu>
#include <QSettings>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include "stage/VimorellaM.h"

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
#include "platform/scene/TViewport3D.h"
#include "platform/widgets/TCornerButton.h"
#include "platform/widgets/TTrackBar.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>

namespace {

// The position in this list is the shape's number in SHAPE_FLG. kHandlers and the names in the
// data functions follow the same order, so one index serves for all of them; a new shape has to be
// added in each at the same place.
QList<TObject3D *> shapes()
{
    return {Vimorella1->Cube1, Vimorella1->Sphere1, Vimorella1->Cone1, Vimorella1->RoundCube1,
            Vimorella1->Disk1, Vimorella1->Text3D1, Vimorella1->Plane1};
}

// The places from left to right are not in the order of the shape numbers: the plane (6) stands at
// 3, the disk (4) at 6 and the 3D text (5) at 9, which is the last return.
float shelfX(TObject3D *s)
{
    if (s == Vimorella1->Cube1) return -9.8f;
    if (s == Vimorella1->Sphere1) return -6.52f;
    if (s == Vimorella1->Cone1) return -3.0f;
    if (s == Vimorella1->RoundCube1) return 0.0f;
    if (s == Vimorella1->Plane1) return 3.0f;
    if (s == Vimorella1->Disk1) return 6.0f;
    return 9.0f;
}

using Handler = void (TVimorella1::*)(QObject *);
// Called with a null sender, these stage a shape in the same way as a double-click on it.
const Handler kHandlers[] = {&TVimorella1::Cube1DblClick,   &TVimorella1::Sphere1DblClick,
                             &TVimorella1::Cone1DblClick,   &TVimorella1::RoundCube1DblClick,
                             &TVimorella1::Disk1DblClick,   &TVimorella1::Text3D1DblClick,
                             &TVimorella1::Plane1DblClick};

// Without a format, Qt chooses one by the suffix of the name. An empty result means that the file
// could not be written, which callers can check before they load it.
QString writePicture(const QTemporaryDir &dir, const QString &name, QColor colour, QSize size = {64, 48},
                     const char *format = nullptr)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir.filePath(name);
    if (!image.save(path, format))
        return QString();
    return path;
}

// Mean colour of a small square of the rendered view around a point.
QColor meanAround(const QImage &frame, QPoint c, int r = 6)
{
    // Takes the mean of (2r + 1) squared pixels, 169 for r = 6, which evens out shading and edges.
    // Nothing is clipped, so the square must lie inside the frame: the point (8, 8) with r = 3
    // reads 5 to 11.
    qint64 rs = 0, gs = 0, bs = 0, n = 0;
    for (int y = c.y() - r; y <= c.y() + r; ++y)
        for (int x = c.x() - r; x <= c.x() + r; ++x) {
            const QRgb p = frame.pixel(x, y);
            rs += qRed(p);
            gs += qGreen(p);
            bs += qBlue(p);
            ++n;
        }
    return QColor(int(rs / n), int(gs / n), int(bs / n));
}

// The frame is asked for and the events are run first, so that changes made just before the call
// are in the picture. RGB32 gives a fixed pixel layout for the colour checks.
QImage renderedFrame()
{
    Vimorella1->Viewport3D->requestFrame();
    QCoreApplication::processEvents();
    return Vimorella1->Viewport3D->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// The windows are created once and shared by all the tests, while init brings the stage back to a
// known state before each test and each data row. What init does not reset, such as the picture
// list, the lights or the texts, a test has to put back itself.
class TestStage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void stagingInvariants_data();
    void stagingInvariants();
    void stagingTheStagedShapeAgain();
    void resetShapes();
    void sizeBars();
    void thinShapesPutBarsAtMinimum_data();
    void thinShapesPutBarsAtMinimum();
    void sizeBarExtremes();
    void failedLoadsChangeNothing_data();
    void failedLoadsChangeNothing();
    void loadGoesToStagedShapeMaterials_data();
    void loadGoesToStagedShapeMaterials();
    void loadKeepsStageAndAnimation();
    void newerLoadWins_data();
    void newerLoadWins();
    void slideShowPictureMadeAhead_data();
    void slideShowPictureMadeAhead();
    void textFollowsEditBox();
    void editBoxFontFollowsLayer();
    void showKeys_data();
    void showKeys();
    void escapeLeavesFullScreenFirst();
    void transitionsFromTheMenuAndT();
    void transitionLeavesTheShowAsTheSwap();
    void keysInTheToolsWindow_data();
    void keysInTheToolsWindow();
    void picking_data();
    void picking();
    void pickingTakesTheSurfaceNotTheBox();
    void coveredStageDrawsNothingAfterShowingAgain();
    void viewShowsTextureAndColours();
    void spherePictureShowsOnTextShaft();

private:
    // Holds the pictures written by the tests and is removed together with the test object. Some
    // tests reuse the same file names, so each writes its files anew before use.
    QTemporaryDir m_dir;
};

void TestStage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    CreateWindows();
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
}

void TestStage::cleanupTestCase() { DestroyWindows(); }

// Waits first for loads left over from the previous test, which could otherwise still change a
// texture in this one. The remembered sizes have to be set before the cube is staged, since
// staging takes the shape's size from them.
void TestStage::init()
{
    QVERIFY(picturesSettled());
    ErrorReport::clear();
    Vimorella1->HLDDEPTH = Vimorella1->HLDHEIGHT = Vimorella1->HLDWIDTH = 10.0f;
    Vimorella1->Layer3D3->setPosition(QVector3D());
    Vimorella1->Layer3D3->setRotationAngle(QVector3D());
    Vimorella1->FloatAnimation1->setEnabled(true);
    Vimorella1->Cube1DblClick();
}

// The row number is both the shape's number and its index in shapes() and kHandlers.
void TestStage::stagingInvariants_data()
{
    QTest::addColumn<int>("index");
    const char *names[] = {"cube", "sphere", "cone", "round cube", "disk", "3D text", "plane"};
    for (int i = 0; i < 7; ++i)
        QTest::newRow(names[i]) << i;
}

void TestStage::stagingInvariants()
{
    QFETCH(int, index);
    // Switched off so that the check for a running animation below proves that staging itself
    // turns it on.
    Vimorella1->FloatAnimation1->setEnabled(false);
    (Vimorella1->*kHandlers[index])(nullptr);
    TObject3D *shape = shapes().at(index);
    QCOMPARE(Vimorella1->SHAPE_FLG, index);
    QCOMPARE(Vimorella1->StagedShape(), shape);
    // The staged shape is the last child of the turning layer, so it moves and turns with it.
    QCOMPARE(Vimorella1->Layer3D3->children().last(), static_cast<QObject *>(shape));
    QCOMPARE(shape->tag(), 1);
    QCOMPARE(shape->position(), QVector3D(0, 0, 2.5f));
    QCOMPARE(Vimorella1->SKIP_FLG, false);
    QVERIFY(Vimorella1->FloatAnimation1->running());
    // A bar only shows values from 0.01 to 25. For the disk, whose height is 0.001, the height bar
    // therefore stands at 0.01 while the shape keeps its own value.
    QCOMPARE(Control1->TrackBar1->value(), qBound(0.01, double(shape->depth()), 25.0));
    QCOMPARE(Control1->TrackBar2->value(), qBound(0.01, double(shape->height()), 25.0));
    QCOMPARE(Control1->TrackBar3->value(), qBound(0.01, double(shape->width()), 25.0));
    QCOMPARE(shape->width(), 10.0f);
    // All the others must be back under the view's root at shelf size 1, or two shapes would turn
    // on the stage together.
    for (TObject3D *other : shapes()) {
        if (other == shape)
            continue;
        QCOMPARE(other->tag(), 0);
        QCOMPARE(other->parent(), static_cast<QObject *>(Vimorella1->Viewport3D->root()));
        QCOMPARE(other->position(), QVector3D(shelfX(other), 8.33f, 0));
        QCOMPARE(other->width(), 1.0f);
    }
    // The text keeps its tilt; no shape is turned by itself.
    QVERIFY(!Vimorella1->Text3D1->orientation().isIdentity());
    QCOMPARE(shape->rotationAngle(), QVector3D());
}

void TestStage::stagingTheStagedShapeAgain()
{
    Vimorella1->Sphere1DblClick();
    // Moves and narrows the shape behind the program's back, without the bars, so the remembered
    // width stays 10 and staging the shape again has something to repair.
    Vimorella1->Sphere1->setPosition(QVector3D(1, 2, 3));
    Vimorella1->Sphere1->setWidth(4);
    Vimorella1->Sphere1DblClick();
    QCOMPARE(Vimorella1->Sphere1->position(), QVector3D(0, 0, 2.5f));
    QCOMPARE(Vimorella1->Sphere1->width(), 10.0f);
    QCOMPARE(Control1->TrackBar3->value(), 10.0);
}

void TestStage::resetShapes()
{
    // The layer's place and tilt are the user's, and ResetShapes has to leave them alone: only the
    // shapes go back to the shelf, and the animation starts again.
    Vimorella1->Layer3D3->setPosition(QVector3D(2, -1, 0));
    Vimorella1->FloatAnimation1->setEnabled(false);
    Vimorella1->Layer3D3->setRotationAngle(QVector3D(12, 30, 0));
    Vimorella1->ResetShapes();
    QCOMPARE(Vimorella1->Cube1->position(), QVector3D(-9.8f, 8.33f, 0));
    QCOMPARE(Vimorella1->Cube1->width(), 1.0f);
    QCOMPARE(Vimorella1->Cube1->tag(), 0);
    QCOMPARE(Vimorella1->StagedShape(), nullptr);
    QCOMPARE(Vimorella1->Layer3D3->position(), QVector3D(2, -1, 0));
    QCOMPARE(Vimorella1->Layer3D3->rotationAngle().x(), 12.0f);
    QVERIFY(Vimorella1->FloatAnimation1->running());

    // With nothing staged, the size bars change nothing, not even the remembered size.
    Control1->TrackBar1->setValue(3.0);
    // The bar was moved to 3, but without a staged shape its handler must not even store the
    // value; otherwise the next shape staged would come out 3 deep instead of 10.
    QCOMPARE(Vimorella1->HLDDEPTH, 10.0f);
    for (TObject3D *s : shapes())
        QCOMPARE(s->depth(), s == Vimorella1->Disk1 || s == Vimorella1->Plane1 ? s->depth() : 1.0f);
}

void TestStage::sizeBars()
{
    // Moving one bar applies all three, in the order depth, height, width.
    Control1->TrackBar1->setValue(2.0);
    // The cube was staged at 10 x 10 x 10, so applying all three bars changes the depth alone: the
    // other two still stand at 10.
    QCOMPARE(Vimorella1->Cube1->depth(), 2.0f);
    QCOMPARE(Vimorella1->Cube1->height(), 10.0f);
    Control1->TrackBar3->setValue(7.5);
    QCOMPARE(Vimorella1->Cube1->width(), 7.5f);
    QCOMPARE(Vimorella1->HLDDEPTH, 2.0f);
    QCOMPARE(Vimorella1->HLDHEIGHT, 10.0f);
    QCOMPARE(Vimorella1->HLDWIDTH, 7.5f);
    // The next shape staged takes the remembered size; the staging's own bar changes do not
    // resize anything.
    Vimorella1->Cone1DblClick();
    // The cone takes over 2 deep and 7.5 wide from the cube's bars: sizes belong to the stage and
    // not to the single shape.
    QCOMPARE(Vimorella1->Cone1->depth(), 2.0f);
    QCOMPARE(Vimorella1->Cone1->width(), 7.5f);
    // While the flag is up the bars' handler does nothing.
    Vimorella1->SKIP_FLG = true;
    // Staging raises the same flag while it sets the bars; without it, the first bar set would
    // already apply the old values of the other two to the new shape.
    Control1->TrackBar2->setValue(4.0);
    Vimorella1->SKIP_FLG = false;
    QCOMPARE(Vimorella1->Cone1->height(), 10.0f);
    QCOMPARE(Vimorella1->HLDHEIGHT, 10.0f);
}

void TestStage::thinShapesPutBarsAtMinimum_data()
{
    // The bars are numbered from 1 here, as in their names; the test subtracts 1 for its array.
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("bar");
    QTest::newRow("plane: depth bar") << 6 << 1;
    QTest::newRow("disk: height bar") << 4 << 2;
}

void TestStage::thinShapesPutBarsAtMinimum()
{
    QFETCH(int, index);
    QFETCH(int, bar);
    (Vimorella1->*kHandlers[index])(nullptr);
    TTrackBar *bars[] = {Control1->TrackBar1, Control1->TrackBar2, Control1->TrackBar3};
    // Staging shows 0.01 on the bar, but neither the shape's 0.001 nor the remembered 10 is
    // changed by that, since the bars' handler is held off meanwhile.
    QCOMPARE(bars[bar - 1]->value(), 0.01);
    QCOMPARE(Vimorella1->HLDDEPTH, 10.0f);
    QCOMPARE(Vimorella1->HLDHEIGHT, 10.0f);
    TObject3D *shape = shapes().at(index);
    QCOMPARE(bar == 1 ? shape->depth() : shape->height(), 0.001f);
    // Moving any bar makes the minimum the remembered size of that dimension.
    Control1->TrackBar3->setValue(9.0);
    // Moving the width bar applies all three bars, so the 0.01 that was only shown now becomes the
    // remembered size, and the cube staged next is that thin as well.
    QCOMPARE(bar == 1 ? Vimorella1->HLDDEPTH : Vimorella1->HLDHEIGHT, 0.01f);
    Vimorella1->Cube1DblClick();
    QCOMPARE(bar == 1 ? Vimorella1->Cube1->depth() : Vimorella1->Cube1->height(), 0.01f);
}

void TestStage::sizeBarExtremes()
{
    Control1->TrackBar1->setValue(0.0);     // kept within the range
    Control1->TrackBar2->setValue(100.0);
    // The bar limits the values itself: 0 becomes 0.01 and 100 becomes 25. The limited values are
    // also the ones remembered, as the round cube shows.
    QCOMPARE(Vimorella1->Cube1->depth(), 0.01f);
    QCOMPARE(Vimorella1->Cube1->height(), 25.0f);
    Vimorella1->RoundCube1DblClick();
    QCOMPARE(Vimorella1->RoundCube1->depth(), 0.01f);
    QCOMPARE(Vimorella1->RoundCube1->height(), 25.0f);
}

void TestStage::failedLoadsChangeNothing_data()
{
    QTest::addColumn<QString>("path");
    // The files are made here, before the first row runs, and every row then only reads them.
    QDir(m_dir.path()).mkpath(QStringLiteral("bad"));
    const QString bad = m_dir.filePath(QStringLiteral("bad/"));
    QFile empty(bad + QStringLiteral("empty.jpg"));
    empty.open(QIODevice::WriteOnly);
    empty.close();
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::red);
    image.save(bad + QStringLiteral("whole.jpg"));
    QFile whole(bad + QStringLiteral("whole.jpg"));
    whole.open(QIODevice::ReadOnly);
    const QByteArray bytes = whole.readAll();
    QFile truncated(bad + QStringLiteral("truncated.jpg"));
    truncated.open(QIODevice::WriteOnly);
    // The first 200 bytes still begin like a JPEG, so this load gets past a look at the start of
    // the file and fails later than the one with garbage.
    truncated.write(bytes.left(200));
    truncated.close();
    QFile garbage(bad + QStringLiteral("garbage.png"));
    garbage.open(QIODevice::WriteOnly);
    garbage.write(QByteArray(5000, 'x'));
    garbage.close();
    QTest::newRow("missing") << bad + QStringLiteral("missing.png");
    QTest::newRow("empty") << bad + QStringLiteral("empty.jpg");
    QTest::newRow("truncated") << bad + QStringLiteral("truncated.jpg");
    QTest::newRow("garbage") << bad + QStringLiteral("garbage.png");
    QTest::newRow("folder") << bad;
    QTest::newRow("empty path") << QString();
}

void TestStage::failedLoadsChangeNothing()
{
    QFETCH(QString, path);
    // The sphere is staged and shifted by hand so that a failed load has something to disturb: a
    // load that staged the shape again on its way would put x back from 0.5 to 0.
    Vimorella1->Sphere1DblClick();
    Vimorella1->Layer3D3->setPosition(QVector3D(1, 1, 0));
    Vimorella1->Sphere1->setPositionX(0.5f);   // the user's place, which a re-staging would reset
    const quint64 before = Vimorella1->LightMaterialSource2->textureSerial();
    Vimorella1->LoadPicture(path);
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource2->textureSerial(), before);
    QCOMPARE(Vimorella1->Sphere1->position().x(), 0.5f);
    QCOMPARE(Vimorella1->Layer3D3->position(), QVector3D(1, 1, 0));
    // A picture that cannot be read is skipped in silence, which a running slide show needs: a
    // message would stop it at each bad file.
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestStage::loadGoesToStagedShapeMaterials_data()
{
    // Unlike a picture received from a peer, a loaded one goes to a single material for the 3D
    // text too, and leaves the sphere's and the cone's alone.
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("material");
    QTest::newRow("cube") << 0 << "LightMaterialSource1";
    QTest::newRow("sphere") << 1 << "LightMaterialSource2";
    QTest::newRow("cone") << 2 << "LightMaterialSource3";
    QTest::newRow("round cube") << 3 << "LightMaterialSource4";
    QTest::newRow("disk") << 4 << "LightMaterialSource6";
    QTest::newRow("3D text") << 5 << "LightMaterialSource7";
    QTest::newRow("plane") << 6 << "LightMaterialSource5";
}

void TestStage::loadGoesToStagedShapeMaterials()
{
    QFETCH(int, index);
    QFETCH(QString, material);
    (Vimorella1->*kHandlers[index])(nullptr);
    const QString path = writePicture(m_dir, QStringLiteral("load%1.png").arg(index), QColor(0, 200, 0), QSize(33, 17));
    QVERIFY(!path.isEmpty());
    // The serials are taken before the load, so every material except the expected one can be
    // shown to have had no texture set at all.
    QMap<QString, quint64> before;
    for (auto *m : Vimorella1->findChildren<TLightMaterialSource *>())
        before[m->objectName()] = m->textureSerial();
    Vimorella1->LoadPicture(path);
    QVERIFY(picturesSettled());
    for (auto *m : Vimorella1->findChildren<TLightMaterialSource *>()) {
        if (m->objectName() == material) {
            QCOMPARE(m->texture().size(), QSize(33, 17));
        } else {
            QCOMPARE(m->textureSerial(), before[m->objectName()]);
        }
    }
    QCOMPARE(Vimorella1->StagedShape(), shapes().at(index));
    QCOMPARE(Vimorella1->SHAPE_FLG, index);
    // The sphere's and the cone's pictures also dress the 3D text's shaft and back.
    if (index == 1)
        QCOMPARE(Vimorella1->Text3D1->materialShaftSource(), static_cast<TMaterialSource *>(Vimorella1->LightMaterialSource2));
    // The text shares these material objects and holds no copies, so a picture loaded for the
    // sphere or the cone shows on the text at once, without another load.
    if (index == 2)
        QCOMPARE(Vimorella1->Text3D1->materialBackSource(), static_cast<TMaterialSource *>(Vimorella1->LightMaterialSource3));
}

void TestStage::loadKeepsStageAndAnimation()
{
    const QString path = writePicture(m_dir, QStringLiteral("photo.jpg"), QColor(180, 40, 40), QSize(800, 600), "JPG");
    // The layer is moved and the cube narrowed first: loading a picture changes only the texture,
    // and neither the place nor the size set by the user.
    Vimorella1->Layer3D3->setPosition(QVector3D(-2, 1, 0));
    Control1->TrackBar3->setValue(6.0);
    Vimorella1->LoadPicture(path);
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().size(), QSize(800, 600));
    QCOMPARE(Vimorella1->StagedShape(), static_cast<TObject3D *>(Vimorella1->Cube1));
    QCOMPARE(Vimorella1->Cube1->width(), 6.0f);
    QCOMPARE(Vimorella1->Layer3D3->position(), QVector3D(-2, 1, 0));
    QVERIFY(Vimorella1->FloatAnimation1->running());
}

void TestStage::newerLoadWins_data()
{
    // When the newer load fails, the older picture has to appear after all, so a request must not
    // cancel its predecessor merely by having been made. The 3200 x 2400 photo is expected at 1600
    // x 1200, since it is reduced to half on loading.
    QTest::addColumn<QString>("newer");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("newer picture") << "small.png" << QSize(16, 8);
    QTest::newRow("newer load fails") << "missing.png" << QSize(1600, 1200);
}

// Two loads for the same material in quick succession: the large picture's decode ends
// after the small one's, and must not replace it; a newer load that fails changes nothing.
void TestStage::newerLoadWins()
{
    QFETCH(QString, newer);
    QFETCH(QSize, shown);
    // The large JPEG takes much longer to decode than the 16 x 8 PNG, so the two loads end in the
    // opposite order to their requests.
    const QString slow = writePicture(m_dir, QStringLiteral("slow.jpg"), QColor(200, 30, 30), QSize(3200, 2400), "JPG");
    QVERIFY(!writePicture(m_dir, QStringLiteral("small.png"), QColor(30, 200, 30), QSize(16, 8)).isEmpty());
    Vimorella1->LoadPicture(slow);
    Vimorella1->LoadPicture(m_dir.filePath(newer));
    QVERIFY(Vimorella1->PictureLoadsPending() > 0);   // decoded off this thread
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().size(), shown);
    QCOMPARE(Vimorella1->StagedShape(), static_cast<TObject3D *>(Vimorella1->Cube1));
}

void TestStage::slideShowPictureMadeAhead_data()
{
    // The column "change" names what happens to the second file between its reading ahead and its
    // step. When it is removed, the step has nothing to show and the first picture, 40 x 30 and
    // red, stays.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("unchanged") << "" << QSize(50, 20) << qRgb(0, 200, 0);
    QTest::newRow("rewritten") << "rewrite" << QSize(70, 10) << qRgb(0, 0, 200);
    QTest::newRow("removed") << "remove" << QSize(40, 30) << qRgb(200, 0, 0);
    // Same size and time: taken as the file read ahead, which shows that it was used.
    QTest::newRow("same size and time") << "recolour" << QSize(50, 20) << qRgb(0, 200, 0);
}

// The slide show's next picture is made ready during the display time before its step;
// a file changed or removed since is read again at the step.
void TestStage::slideShowPictureMadeAhead()
{
    QFETCH(QString, change);
    QFETCH(QSize, shown);
    QFETCH(QRgb, colour);
    const QString first = writePicture(m_dir, QStringLiteral("show-a.bmp"), QColor(200, 0, 0), QSize(40, 30), "BMP");
    const QString second = writePicture(m_dir, QStringLiteral("show-b.bmp"), QColor(0, 200, 0), QSize(50, 20), "BMP");
    // Fills the show's list by hand with two pictures and starts it at the first; the timer's
    // handler is then called directly, so the steps do not depend on the display time.
    Vimorella1->PICTURE_ARR[0] = first;
    Vimorella1->PICTURE_ARR[1] = second;
    Vimorella1->PICTURE_CTN = 2;
    Vimorella1->CURPATH_CTN = 0;
    Vimorella1->Timer1Timer();
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().size(), QSize(40, 30));
    // The second file must have been read ahead before it is changed below, or the rows would only
    // test an ordinary load.
    QTRY_COMPARE(Vimorella1->PictureAhead(), second);

    // The time is noted before the file is written again, so that the last row can give it back to
    // the new file.
    const QDateTime written = QFileInfo(second).lastModified();
    if (change == QLatin1String("rewrite")) {
        QVERIFY(!writePicture(m_dir, QStringLiteral("show-b.bmp"), QColor(0, 0, 200), QSize(70, 10), "BMP").isEmpty());
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(second));
    } else if (change == QLatin1String("recolour")) {
        QVERIFY(!writePicture(m_dir, QStringLiteral("show-b.bmp"), QColor(0, 0, 200), QSize(50, 20), "BMP").isEmpty());
        // BMP stores its pixels uncompressed here, so 50 x 20 takes the same number of bytes in
        // any colour. With the old time restored, nothing but the content differs, and the green
        // picture read ahead is expected, not the blue one on the disk.
        QFile file(second);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(written, QFileDevice::FileModificationTime));
    }
    Vimorella1->Timer1Timer();
    QVERIFY(picturesSettled());
    const QImage texture = Vimorella1->LightMaterialSource1->texture();
    QCOMPARE(texture.size(), shown);
    // The mask drops the alpha byte, which may differ between the texture's format and qRgb.
    QCOMPARE(texture.pixel(5, 5) & 0xFFFFFF, colour & 0xFFFFFF);
    QVERIFY(ErrorReport::recorded().isEmpty());
    // The next step's picture is made ready in its turn.
    QTRY_COMPARE(Vimorella1->PictureAhead(), first);
}

void TestStage::textFollowsEditBox()
{
    Vimorella1->Edit1->setText(QStringLiteral("Hello"));
    QCOMPARE(Vimorella1->Text3D1->text(), QStringLiteral("Hello"));
    // On the shelf the text keeps width 1 whatever its length, and on the stage 10: new text
    // changes the letters, not the size of the shape.
    QCOMPARE(Vimorella1->Text3D1->width(), 1.0f);
    Vimorella1->Text3D1DblClick();
    Vimorella1->Edit1->setText(QStringLiteral("Sea"));
    QCOMPARE(Vimorella1->Text3D1->text(), QStringLiteral("Sea"));
    QCOMPARE(Vimorella1->Text3D1->width(), 10.0f);
    Vimorella1->Edit1->setText(QString());
    QVERIFY(Vimorella1->Text3D1->text().isEmpty());
    // Puts back the text that the tests after this one find in the box.
    Vimorella1->Edit1->setText(QStringLiteral("ABC"));
}

// The box's font keeps the share of the box that size 16 has in the layer's designed 66
// pixels, whatever size the view projects the layer to.
void TestStage::editBoxFontFollowsLayer()
{
    QLineEdit *edit = Vimorella1->Edit1;
    // The share is 16/66 of the box's height, rounded: a box 33 pixels high gets a font of 8
    // pixels, one of 66 pixels gets 16.
    auto expected = [edit] { return qRound(16.0 * edit->height() / 66.0); };
    QTRY_VERIFY(edit->height() > 0);
    const int designedHeight = edit->height();
    QVERIFY2(designedHeight < 66, "the layer projects smaller than its designed pixels");
    QCOMPARE(edit->font().pixelSize(), expected());

    const QSize before = Vimorella1->size();
    Vimorella1->resize(before * 2);
    // Waits for more than one and a half times the old height, since the box follows the window
    // only after the view has been laid out anew.
    QTRY_VERIFY(edit->height() > designedHeight * 3 / 2);
    QCOMPARE(edit->font().pixelSize(), expected());
    // Going back checks that the font shrinks again as well, and leaves the window at its old size
    // for the other tests.
    Vimorella1->resize(before);
    QTRY_COMPARE(edit->height(), designedHeight);
    QCOMPARE(edit->font().pixelSize(), expected());
}

void TestStage::showKeys_data()
{
    // Keys pressed in turn on a show of three pictures (nothing shown yet), and what follows:
    // the picture on show (-1: none), whether the show is paused, whether it fills the screen.
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("shown");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("fullScreen");
    // The modifier is joined to the key in one int, so that a row can hold a plain list of
    // numbers; showKeys takes the two apart again.
    const int ctrl = int(Qt::ControlModifier);
    QTest::newRow("Space pauses") << QList<int>{Qt::Key_Space} << -1 << true << false;
    QTest::newRow("Space again resumes") << QList<int>{Qt::Key_Space, Qt::Key_Space} << -1 << false << false;
    QTest::newRow("Right: the first") << QList<int>{Qt::Key_Right} << 0 << false << false;
    QTest::newRow("Page Down twice") << QList<int>{Qt::Key_PageDown, Qt::Key_PageDown} << 1 << false << false;
    QTest::newRow("Right past the end wraps")
        << QList<int>{Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right} << 0 << false << false;
    QTest::newRow("Right, Right, Left") << QList<int>{Qt::Key_Right, Qt::Key_Right, Qt::Key_Left} << 0 << false << false;
    QTest::newRow("Left at the start: the last") << QList<int>{Qt::Key_Left} << 2 << false << false;
    QTest::newRow("Page Up from the first wraps") << QList<int>{Qt::Key_Right, Qt::Key_PageUp} << 2 << false << false;
    QTest::newRow("Right while paused steps") << QList<int>{Qt::Key_Space, Qt::Key_Right} << 0 << true << false;
    QTest::newRow("F11") << QList<int>{Qt::Key_F11} << -1 << false << true;
    QTest::newRow("F, F") << QList<int>{Qt::Key_F, Qt::Key_F} << -1 << false << false;
    QTest::newRow("Ctrl+Right is not ours") << QList<int>{Qt::Key_Right | ctrl} << -1 << false << false;
}

void TestStage::showKeys()
{
    QFETCH(QList<int>, keys);
    QFETCH(int, shown);
    QFETCH(bool, paused);
    QFETCH(bool, fullScreen);
    TVimorella1 *s = Vimorella1;
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue};
    // The list is filled by hand and the current path cleared, so that -1 in a row, nothing shown,
    // can be told from every real picture.
    for (int i = 0; i < 3; ++i)
        s->PICTURE_ARR[size_t(i)] = writePicture(m_dir, QStringLiteral("k%1.png").arg(i), colours[i]);
    s->PICTURE_CTN = 3;
    s->CURPATH_CTN = 0;
    s->CURRENT_PATH.clear();
    s->setFocus();

    // The modifier bits lie above the bits of the key codes, so the mask splits each int cleanly:
    // Ctrl+Right becomes the key Right with the Ctrl modifier.
    for (int k : keys)
        QTest::keyClick(s, Qt::Key(k & ~Qt::KeyboardModifierMask), Qt::KeyboardModifiers(k & Qt::KeyboardModifierMask));

    // The path changes with the key press and not with the end of the decode, so no waiting is
    // needed here.
    QCOMPARE(s->CURRENT_PATH, shown < 0 ? QString() : s->PICTURE_ARR[size_t(shown)]);
    QCOMPARE(s->ShowPaused(), paused);
    // A pause stops both the timer of the show and the turning of the stage; stepping by hand
    // while paused leaves both stopped.
    QCOMPARE(s->Timer1->isActive(), !paused);
    QCOMPARE(s->FloatAnimation1->paused(), paused);
    QCOMPARE(s->isFullScreen(), fullScreen);
    if (keys.contains(Qt::Key_Space))
        QCOMPARE(s->OverlayText(), paused ? QStringLiteral("Paused") : QStringLiteral("Playing"));
    QVERIFY(s->isVisible());

    // Back to a running show in a window.
    if (s->ShowPaused())
        s->SetShowPaused(false);
    // Leaving full screen may take the window system a moment, hence the waiting check after it;
    // the empty picture count then keeps later tests from starting a show.
    if (s->isFullScreen())
        s->showNormal();
    QTRY_VERIFY(!s->isFullScreen());
    s->PICTURE_CTN = 0;
}

namespace {

// Chooses `entry` in the submenu `submenu` of the stage's context menu, as a user does:
// a right click on the stage, then the keyboard.
bool chooseFromStageMenu(const QString &submenu, const QString &entry)
{
    // Through the window, as the platform delivers it: that is where a right click becomes
    // a context-menu request.
    TViewport3D *view = Vimorella1->Viewport3D;
    QTest::mouseClick(Vimorella1->windowHandle(), Qt::RightButton, {}, view->mapTo(Vimorella1, view->rect().center()));
    // The menu opens through the event loop, so it is waited for. Each failed step returns false,
    // and the caller's QVERIFY reports it.
    if (!QTest::qWaitFor([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }))
        return false;
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QAction *sub = nullptr;
    for (QAction *a : menu->actions())
        if (a->text() == submenu)
            sub = a;
    if (!sub || !sub->menu())
        return false;
    // The entry is made active first, because the Right key opens the submenu of the active entry
    // only.
    menu->setActiveAction(sub);
    QTest::keyClick(menu, Qt::Key_Right);
    if (!QTest::qWaitFor([sub] { return QApplication::activePopupWidget() == sub->menu(); }))
        return false;
    for (QAction *a : sub->menu()->actions()) {
        if (a->text() == entry) {
            sub->menu()->setActiveAction(a);
            QTest::keyClick(sub->menu(), Qt::Key_Return);
            // Return triggers the entry and closes both menus; waiting until no popup is left
            // keeps a second call from finding the old menu.
            return QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; });
        }
    }
    return false;
}

} // namespace

// The transition is chosen in the stage's context menu (both of its submenus in one
// menu) or with T, remembered, and given to the pictures' materials; T typed into the
// 3D-text box is the box's.
void TestStage::transitionsFromTheMenuAndT()
{
    TVimorella1 *s = Vimorella1;
    using T = TMaterialSource::Transition;
    // Looks at three of the materials, to see that the choice is handed on beyond the one of the
    // staged cube. The seconds are compared with a tolerance, as they are doubles.
    const auto materialsHave = [s](T kind, double seconds) {
        for (TLightMaterialSource *m : {s->LightMaterialSource1, s->LightMaterialSource4, s->LightMaterialSource7})
            if (m->transition() != kind || !qFuzzyCompare(m->transitionSeconds(), seconds))
                return false;
        return true;
    };
    s->activateWindow();
    QVERIFY(chooseFromStageMenu(QStringLiteral("Transition"), QStringLiteral("Turn")));
    QCOMPARE(s->Show()->transition(), ShowModel::Transition::Turn);
    QVERIFY(chooseFromStageMenu(QStringLiteral("Duration"), QStringLiteral("1.5 s")));
    QCOMPARE(s->Show()->transitionSeconds(), 1.5);
    QVERIFY(materialsHave(T::Turn, 1.5));
    // The settings are read back at once: the choice has to be stored when it is made, not when
    // the program ends.
    QCOMPARE(QSettings().value(QStringLiteral("stage/transition")).toInt(), int(ShowModel::Transition::Turn));
    QCOMPARE(QSettings().value(QStringLiteral("stage/transitionSeconds")).toDouble(), 1.5);
    // The eased motion's curve is the transition's too.
    s->FloatAnimation1->setInterpolation(TInterpolationType::Bounce);
    // The material's curve must be the very one the animation uses for Bounce with its present
    // type, so the expected value is built by the same function.
    QCOMPARE(s->LightMaterialSource1->transitionCurve().type(),
             TFloatAnimation::easingCurve(TInterpolationType::Bounce, s->FloatAnimation1->animationType()).type());

    s->setFocus();
    // T steps through the kinds in order and wraps: from Turn to FadeThrough, and from there to
    // None. The duration of 1.5 seconds stays as it was.
    QTest::keyClick(s, Qt::Key_T);
    QCOMPARE(s->Show()->transition(), ShowModel::Transition::FadeThrough);
    QCOMPARE(s->OverlayText(), QStringLiteral("Transition: Fade through background"));
    QVERIFY(materialsHave(T::FadeThrough, 1.5));
    QTest::keyClick(s, Qt::Key_T);
    QCOMPARE(s->Show()->transition(), ShowModel::Transition::None);

    const QString text = s->Edit1->text();
    s->Edit1->clear();
    s->Edit1->setFocus();
    QTRY_VERIFY(s->Edit1->hasFocus());
    // Types both cases of the letter into the box: both have to arrive as text, and the transition
    // has to stay at None.
    QTest::keyClicks(s->Edit1, QStringLiteral("Tt"));
    QCOMPARE(s->Edit1->text(), QStringLiteral("Tt"));
    QCOMPARE(s->Show()->transition(), ShowModel::Transition::None);
    s->Edit1->setText(text);
    // Sets duration and curve for the tests that follow, since init does not touch either.
    s->Show()->setTransitionSeconds(0.8);
    s->FloatAnimation1->setInterpolation(TInterpolationType::Circular);
}

// A transition is only how the change looks: the picture is current and on the material
// at once, as with the swap.
void TestStage::transitionLeavesTheShowAsTheSwap()
{
    TVimorella1 *s = Vimorella1;
    s->Show()->setTransition(ShowModel::Transition::CrossFade);
    // Three seconds is long enough for the blend to be still running when it is looked at, after
    // the second picture has been decoded.
    s->Show()->setTransitionSeconds(3);
    const QColor colours[] = {Qt::red, Qt::green};
    for (int i = 0; i < 2; ++i)
        s->PICTURE_ARR[size_t(i)] = writePicture(m_dir, QStringLiteral("t%1.png").arg(i), colours[i]);
    s->PICTURE_CTN = 2;
    s->CURPATH_CTN = 0;
    s->NextSlide();
    // The decode runs on another thread, so the texture is waited for, whereas the path is
    // compared right after the step.
    QTRY_COMPARE(s->StagedMaterials().first()->texture().pixelColor(2, 2), QColor(Qt::red));
    s->NextSlide();
    QCOMPARE(s->CURRENT_PATH, s->PICTURE_ARR[1]);
    QTRY_COMPARE(s->StagedMaterials().first()->texture().pixelColor(2, 2), QColor(Qt::green));
    // The texture already holds the new picture while the blend goes on, so code that sends or
    // saves the current picture does not have to wait for the transition.
    QVERIFY(s->StagedMaterials().first()->transitionRunning()); // still blending on the screen
    s->Show()->setTransition(ShowModel::Transition::None);
    s->Show()->setTransitionSeconds(0.8);
    s->PICTURE_CTN = 0;
}

// Escape leaves full screen first; only the next one closes the window. The 3D-text box
// keeps what is typed into it, the letter F and blanks included.
void TestStage::escapeLeavesFullScreenFirst()
{
    TVimorella1 *s = Vimorella1;
    s->activateWindow();
    s->Edit1->clear();
    s->Edit1->setFocus();
    QTRY_VERIFY(s->Edit1->hasFocus());
    // F, blank and Page Down are all keys of the show. Typed into the box they must neither switch
    // to full screen nor pause.
    QTest::keyClicks(s->Edit1, QStringLiteral("F f"));
    QTest::keyClick(s->Edit1, Qt::Key_PageDown);
    QCOMPARE(s->Edit1->text(), QStringLiteral("F f"));
    QVERIFY(!s->isFullScreen());
    QVERIFY(!s->ShowPaused());

    s->setFocus();
    QTest::keyClick(s, Qt::Key_F11);
    QTRY_VERIFY(s->isFullScreen());
    s->Edit1->setFocus();
    // The focus is in the box on purpose: Escape is no text, so the box lets it through, and it
    // has to act on the window in the same order as from the stage.
    QTest::keyClick(s->Edit1, Qt::Key_Escape);   // passes the box, as the window's key
    QTRY_VERIFY(!s->isFullScreen());
    QVERIFY(s->isVisible());
    QTest::keyClick(s->Edit1, Qt::Key_Escape);
    QTRY_VERIFY(!s->isVisible());

    s->Edit1->setText(QStringLiteral("ABC"));
    // The second Escape has closed the stage window, so it is shown again for the tests after this
    // one.
    s->show();
    QVERIFY(QTest::qWaitForWindowExposed(s));
}

void TestStage::keysInTheToolsWindow_data()
{
    // A key pressed where the focus is in the Tools window: the focused control keeps what it
    // uses, the show (three pictures, nothing shown yet) gets the rest.
    QTest::addColumn<QString>("control");
    // Each row names a control by its object name and says who gets the key. A slider has no use
    // for Space and a push button none for Page Down, so these go on to the show.
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("showTakes");
    QTest::newRow("size bar, Right") << "TrackBar1" << int(Qt::Key_Right) << false;
    QTest::newRow("size bar, Page Down") << "TrackBar1" << int(Qt::Key_PageDown) << false;
    QTest::newRow("size bar, Space") << "TrackBar1" << int(Qt::Key_Space) << true;
    QTest::newRow("Open, Space") << "OpenBtn" << int(Qt::Key_Space) << false;
    QTest::newRow("Help, Space") << "HelpBtn" << int(Qt::Key_Space) << false;
    QTest::newRow("Open, Page Down") << "OpenBtn" << int(Qt::Key_PageDown) << true;
    QTest::newRow("pad button, Space") << "SBUp" << int(Qt::Key_Space) << false;
    QTest::newRow("radio button, Space") << "RDLIGHT" << int(Qt::Key_Space) << false;
    QTest::newRow("radio button, Down") << "RDBACK" << int(Qt::Key_Down) << false;
    QTest::newRow("list, Page Down") << "ListBox1" << int(Qt::Key_PageDown) << false;
    QTest::newRow("spin box, Up") << "SpinBox2" << int(Qt::Key_Up) << false;
    QTest::newRow("spin box, Page Down") << "SpinBox2" << int(Qt::Key_PageDown) << false;
}

void TestStage::keysInTheToolsWindow()
{
    QFETCH(QString, control);
    QFETCH(int, key);
    QFETCH(bool, showTakes);
    TVimorella1 *s = Vimorella1;
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue};
    for (int i = 0; i < 3; ++i)
        s->PICTURE_ARR[size_t(i)] = writePicture(m_dir, QStringLiteral("t%1.png").arg(i), colours[i]);
    s->PICTURE_CTN = 3;
    s->CURPATH_CTN = 0;
    s->CURRENT_PATH.clear();
    // The Open dialog is answered as cancelled and links are swallowed, so pressing these buttons
    // neither blocks the test nor leaves the program.
    TOpenDialog::setTestAnswer([](TOpenDialog &) { return false; });
    WebLinks::setOpener([](const QUrl &) { return true; });
    // A guard, because a failing check returns early; the controls and the show are put back on
    // that way out as well.
    const auto restore = qScopeGuard([s] {
        TOpenDialog::setTestAnswer({});
        WebLinks::setOpener({});
        HelpWin1->hide();
        s->ResumeShow();
        s->PICTURE_CTN = 0;
        Control1->RDBACK->setChecked(true);
        Control1->SpinBox2->setValue(5);
        Control1->ListBox1->setCurrentRow(5);
    });

    auto *widget = Control1->findChild<QWidget *>(control);
    QVERIFY(widget);
    // What the control shows of a key it used.
    QSignalSpy pressed(qobject_cast<QAbstractButton *>(widget) ? widget : Control1->OpenBtn, SIGNAL(clicked()));
    // Gives one comparable value for whichever kind of control is tested. The radio buttons come
    // before the click count, since they are buttons too; for them, what matters is which one is
    // checked.
    const auto controlState = [&]() -> QVariant {
        if (auto *bar = qobject_cast<TTrackBar *>(widget))
            return bar->value();
        if (auto *list = qobject_cast<QListWidget *>(widget))
            return list->currentRow();
        if (auto *spin = qobject_cast<QSpinBox *>(widget))
            return spin->value();
        if (qobject_cast<QRadioButton *>(widget))
            return Control1->RDLIGHT->isChecked();
        return pressed.count();
    };
    const auto showState = [s] { return std::make_pair(s->CURRENT_PATH, s->ShowPaused()); };

    Control1->activateWindow();
    // Keyboard focus exists only in an active window, so the activation is waited for before the
    // control is given the focus.
    QVERIFY(QTest::qWaitForWindowActive(Control1));
    widget->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), widget);
    const QVariant controlBefore = controlState();
    const auto showBefore = showState();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    // Exactly one side may react: if the show takes the key, the control has to stay as it was,
    // and the other way round. A key handled twice fails as surely as one handled by nobody.
    QCOMPARE(controlState() != controlBefore, !showTakes);
    QCOMPARE(showState() != showBefore, showTakes);
}

void TestStage::picking_data()
{
    QTest::addColumn<int>("index");
    const char *names[] = {"cube", "sphere", "cone", "round cube", "disk", "3D text", "plane"};
    for (int i = 0; i < 7; ++i)
        QTest::newRow(names[i]) << i;
}

void TestStage::picking()
{
    QFETCH(int, index);
    // A still stage, so the staged cube stands where the test expects it.
    Vimorella1->FloatAnimation1->setEnabled(false);
    Vimorella1->Layer3D3->setRotationAngle(QVector3D());
    Vimorella1->Cube1DblClick();
    // Staging the cube has switched the animation on again, so it is switched off a second time
    // and the angle set back to zero.
    Vimorella1->FloatAnimation1->setEnabled(false);
    Vimorella1->Layer3D3->setRotationAngle(QVector3D());
    TObject3D *shape = shapes().at(index);
    // The shape's own origin, carried through its world matrix and the camera, gives the pixel at
    // its middle; the click therefore follows any change of the shelf or of the window's size.
    const QPointF at = Vimorella1->Viewport3D->projectToWidget(shape->worldMatrix().map(QVector3D()));
    QVERIFY(Vimorella1->Viewport3D->rect().contains(at.toPoint()));
    QTest::mouseDClick(Vimorella1->Viewport3D, Qt::LeftButton, {}, at.toPoint());
    QCOMPARE(Vimorella1->SHAPE_FLG, index);
    QCOMPARE(Vimorella1->StagedShape(), shape);
}

// The staged sphere, turned an eighth with the stage, reaches with its box's corner over the
// plane on the shelf; a double-click on the plane there picks the plane, which is drawn there.
void TestStage::pickingTakesTheSurfaceNotTheBox()
{
    // A fixed size keeps the overlap of the sphere's box and the plane the same, whatever size an
    // earlier test has left.
    Vimorella1->resize(945, 663);
    TLightMaterialSource *planeMaterial = Vimorella1->LightMaterialSource5;
    const QImage planePicture = planeMaterial->texture();
    const auto restore = qScopeGuard([&] { planeMaterial->setTexture(planePicture); });
    QImage magenta(16, 16, QImage::Format_RGB32);
    magenta.fill(QColor(255, 0, 255));
    planeMaterial->setTexture(magenta);
    Vimorella1->Sphere1DblClick();   // at the remembered size, 10
    Vimorella1->FloatAnimation1->setEnabled(false);
    // A box 10 wide reaches 5 to the side when it stands straight, but about 7.1 when turned by 45
    // degrees. Its corner thus covers places where the round surface is not drawn.
    Vimorella1->Layer3D3->setRotationAngle(QVector3D(0, 45, 0));

    const QPoint onPlane = Vimorella1->Viewport3D->projectToWidget(Vimorella1->Plane1->worldMatrix().map(QVector3D())).toPoint();
    // Makes sure first that the plane's magenta is really what is seen at this point; otherwise
    // the pick below would prove nothing.
    const QColor seen = meanAround(renderedFrame(), onPlane, 2);
    QVERIFY2(seen.red() > 150 && seen.blue() > 150 && seen.green() < 100, qPrintable(seen.name()));
    QTest::mouseDClick(Vimorella1->Viewport3D, Qt::LeftButton, {}, onPlane);
    QCOMPARE(Vimorella1->SHAPE_FLG, 6);
    QCOMPARE(Vimorella1->StagedShape(), static_cast<TObject3D *>(Vimorella1->Plane1));
}

// Each showing of the stage may bring a new native window; the view learns that the one it
// has now is fully covered as it did for the first.
void TestStage::coveredStageDrawsNothingAfterShowingAgain()
{
    TVimorella1 *s = Vimorella1;
    // Two rounds, each starting with a close and a new showing, so the detection has to work again
    // and not only for one particular window.
    for (int showing = 0; showing < 2; ++showing) {
        s->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!s->isVisible());
        s->show();
        QVERIFY(QTest::qWaitForWindowExposed(s));
        QVERIFY(s->FloatAnimation1->running());
        QSignalSpy frames(s->Viewport3D, &TViewport3D::frameSwapped);
        // Frames have to be arriving before the cover comes, or the silence checked below would
        // mean nothing.
        QVERIFY(frames.wait(3000));

        QWidget cover;
        // The cover reaches past the stage's frame on all sides, as even a narrow visible strip
        // would count as being seen.
        cover.setGeometry(s->frameGeometry().adjusted(-20, -40, 20, 20));
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        QTRY_VERIFY_WITH_TIMEOUT(!s->Viewport3D->canBeSeen(), 5000);
        frames.wait(300);   // a frame already asked for may land
        frames.clear();
        // The wait is expected to run out: although the animation is still switched on, 600 ms
        // have to pass without one frame.
        QVERIFY(!frames.wait(600));
    }
    // The cover is a local of the loop and is destroyed at the end of each round, so the stage has
    // to become visible again.
    QTRY_VERIFY(s->Viewport3D->canBeSeen());
}

void TestStage::viewShowsTextureAndColours()
{
    Vimorella1->resize(945, 663);
    const QString red = writePicture(m_dir, QStringLiteral("red.png"), QColor(230, 20, 20), QSize(128, 128));
    Vimorella1->LoadPicture(red);
    QVERIFY(picturesSettled());
    QImage frame = renderedFrame();
    // The staged cube stands in the middle of the view, so this point shows its picture, while the
    // corner near (8, 8) shows the background.
    const QPoint centre(frame.width() / 2, frame.height() / 2);
    QColor c = meanAround(frame, centre);
    // Lighting changes the exact colour, so only a clear lead of red, by more than 60 over both
    // others, is asked for.
    QVERIFY2(c.red() > c.green() + 60 && c.red() > c.blue() + 60, qPrintable(QStringLiteral("centre %1").arg(c.name())));

    Vimorella1->setColor(QColor(0, 0, 0));
    frame = renderedFrame();
    QCOMPARE(meanAround(frame, QPoint(8, 8), 3), QColor(0, 0, 0));

    // Pure blue lights take the red away from a red picture.
    for (TLight *l : {Vimorella1->Light1, Vimorella1->Light2, Vimorella1->Light3, Vimorella1->Light4})
        l->setColor(QColor(0, 0, 255));
    frame = renderedFrame();
    const QColor blueLit = meanAround(frame, centre);
    // Light multiplies the picture's colour, so red under purely blue light must fall to less than
    // a third of what it was under white.
    QVERIFY2(blueLit.red() < c.red() / 3, qPrintable(blueLit.name()));

    // Lights and background are shared by all the tests and are not reset by init, so they go back
    // to white here.
    for (TLight *l : {Vimorella1->Light1, Vimorella1->Light2, Vimorella1->Light3, Vimorella1->Light4})
        l->setColor(Qt::white);
    Vimorella1->setColor(Qt::white);
}

void TestStage::spherePictureShowsOnTextShaft()
{
    // Samples every second pixel in both directions and returns the share of clearly green ones. A
    // pixel counts if green is over 80 and leads red and blue by more than 50: (30, 200, 40)
    // counts, the neutral blue (30, 40, 220) does not.
    auto greenShare = [](const QImage &frame) {
        int green = 0;
        for (int y = 0; y < frame.height(); y += 2)
            for (int x = 0; x < frame.width(); x += 2) {
                const QRgb p = frame.pixel(x, y);
                if (qGreen(p) > 80 && qGreen(p) > qRed(p) + 50 && qGreen(p) > qBlue(p) + 50)
                    ++green;
            }
        return double(green) / ((frame.height() / 2) * (frame.width() / 2));
    };
    const QString red = writePicture(m_dir, QStringLiteral("front.png"), QColor(220, 30, 30));
    const QString green = writePicture(m_dir, QStringLiteral("shaft.png"), QColor(30, 200, 40));
    QImage neutral(16, 16, QImage::Format_RGB32);
    neutral.fill(QColor(30, 40, 220));
    // Every material starts with the same blue, so no picture from an earlier test can bring green
    // into the view.
    for (auto *m : Vimorella1->findChildren<TLightMaterialSource *>())
        m->setTexture(neutral);
    Vimorella1->Text3D1DblClick();
    Vimorella1->LoadPicture(red);
    QVERIFY(picturesSettled());
    // The cone's material is also the back of the text, so it gets red too, and the sphere's
    // material remains the only one that can still change the text.
    Vimorella1->Cone1DblClick();
    Vimorella1->LoadPicture(red);
    QVERIFY(picturesSettled());
    Vimorella1->Text3D1DblClick();
    // Each staging starts the animation, so it is stopped and the angle cleared again; both frames
    // then show the text from the same side.
    Vimorella1->FloatAnimation1->setEnabled(false);
    Vimorella1->Layer3D3->setRotationAngle(QVector3D());
    // The measure before the green picture is loaded, practically zero, gives the later share its
    // meaning.
    QVERIFY(greenShare(renderedFrame()) < 0.002);

    // The camera looks down a little, so the tops of the letters (their shaft) show.
    Vimorella1->Sphere1DblClick();
    // The picture is loaded for the sphere and never for the text; it can reach the letters only
    // through the shared shaft material.
    Vimorella1->LoadPicture(green);
    QVERIFY(picturesSettled());
    Vimorella1->Text3D1DblClick();
    Vimorella1->FloatAnimation1->setEnabled(false);
    Vimorella1->Layer3D3->setRotationAngle(QVector3D());
    const double share = greenShare(renderedFrame());
    // One sample in a hundred is enough, as only narrow strips of the shaft show, and it is still
    // five times the limit allowed before.
    QVERIFY2(share > 0.01, qPrintable(QString::number(share)));
    Vimorella1->FloatAnimation1->setEnabled(true);
}

VIMORELLA_WINDOWS_TEST_MAIN(TestStage)
#include "tst_stage.moc"
