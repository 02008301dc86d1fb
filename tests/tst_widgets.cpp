/*
 * Exercises the custom widgets one by one, outside the application's own windows: the track bar,
 * the colour field with its hue strip and swatch, the panel that joins them, the arrow buttons and
 * the glowing pads. Tests send mouse and key events or call setters, then compare values and
 * signal counts. Several read a second widget from inside a signal handler, because the order in
 * which value, swatch and signal change is part of the contract. The last two tests load the style
 * sheet from the source tree, one to catch warnings and one to check painted pixels.
 */
#include "platform/widgets/TColorBox.h"
#include "platform/widgets/TColorPanel.h"
#include "platform/widgets/TColorPicker.h"
#include "platform/widgets/TColorQuad.h"
#include "platform/widgets/TCornerButton.h"
#include "platform/widgets/TPadLayout.h"
#include "platform/widgets/TSpeedButton.h"
#include "platform/widgets/TTrackBar.h"
#include "testpaths.h"
#include "testutils.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QToolBar>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <cmath>
#include <limits>

// QFETCH passes table values through QVariant, which needs the enum known as a metatype. The macro
// has to stand at global scope, so it cannot move into the namespace below.
Q_DECLARE_METATYPE(TGlyphDirection)

using namespace TestUtils;

namespace {

// The path is built from a compile-time source directory, so the directory the test is started
// from does not matter. A file that cannot be opened gives an empty string, which styleSheetParses
// reports as missing or empty.
QString loadStyleSheet()
{
    QFile f(QStringLiteral(VIMORELLA_SOURCE_DIR "/resources/style.qss"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(f.readAll());
}

// A Qt message handler is a plain function without a context argument, so the list it fills and
// the handler it passes on to have to be globals.
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

// Collects warnings only, but hands every message on, so the test log still shows them all. The
// null check covers a message that arrives after this handler is installed and before the previous
// one has been stored.
void recordWarnings(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (type == QtWarningMsg)
        g_warnings << msg;
    if (g_previousHandler)
        g_previousHandler(type, ctx, msg);
}

// Stands in for the Send window's own black-to-white background.
class GradientPane : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The gradient is built from the current height at every paint, so black stays at the top
        // edge and white at the bottom whatever size the pane has.
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, Qt::black);
        g.setColorAt(1, Qt::white);
        p.fillRect(rect(), g);
    }
};

} // namespace

// There are no members: each test builds its widgets on the stack or as children of a window on
// the stack. Nothing carries over between tests, and widgets made with new go when their parent
// does.
class TestWidgets : public QObject
{
    Q_OBJECT

private slots:
    void trackBarSetValue_data();
    void trackBarSetValue();
    void trackBarRange();
    void trackBarOpacity();
    void trackBarMouseAndKeys();

    void colorQuadHslToRgb_data();
    void colorQuadHslToRgb();
    void colorQuadSwatchFollows();
    void colorQuadClick();
    void colorPickerSetsQuadHue();

    void colorPanel();

    void speedButtonAutoRepeat();
    void speedButtonGlyphClick();
    void speedButtonChevron_data();
    void speedButtonChevron();

    void padGlowOnEnterLeave();

    void styleSheetParses();
    void showcase();
};

// ---------------------------------------------------------------- track bar

void TestWidgets::trackBarSetValue_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("set");
    QTest::addColumn<double>("expected");
    // The number of changed signals the second setValue should send. What counts is the stored
    // value, not the requested one: 25.5 at 25 clamps back to 25 and sends none.
    QTest::addColumn<int>("emits");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Range 0.01 … 25, as the size bars.
    QTest::newRow("fraction") << 1.0 << 0.37 << 0.37 << 1;
    QTest::newRow("same value") << 1.0 << 1.0 << 1.0 << 0;
    // A millionth is still a change, so the check for "same value" must not use a coarse
    // tolerance.
    QTest::newRow("tiny change") << 1.0 << 1.000001 << 1.000001 << 1;
    QTest::newRow("below min") << 1.0 << -3.0 << 0.01 << 1;
    QTest::newRow("below min at min") << 0.01 << 0.0 << 0.01 << 0;
    QTest::newRow("above max") << 1.0 << 99.0 << 25.0 << 1;
    QTest::newRow("above max at max") << 25.0 << 25.5 << 25.0 << 0;
    QTest::newRow("max exactly") << 1.0 << 25.0 << 25.0 << 1;
    QTest::newRow("plane depth 0.001") << 1.0 << 0.001 << 0.01 << 1;
    // NaN compares false with everything, so clamping alone would not catch it; the bar has to
    // refuse it and keep 1.0. Infinity does compare, and lands on the maximum.
    QTest::newRow("NaN ignored") << 1.0 << nan << 1.0 << 0;
    QTest::newRow("infinity clamps") << 1.0 << inf << 25.0 << 1;
}

void TestWidgets::trackBarSetValue()
{
    QFETCH(double, start);
    QFETCH(double, set);
    QFETCH(double, expected);
    QFETCH(int, emits);

    TTrackBar bar;
    bar.setRange(0.01, 25);
    // The start value is set before the spy exists, so its own signal is not counted. It has to
    // lie within the range, or the comparison below would see the clamped value.
    bar.setValue(start);
    QCOMPARE(bar.value(), start);

    // -1 lies outside the range, so it cannot be mistaken for a value the handler read.
    double seen = -1;
    connect(&bar, &TTrackBar::changed, this, [&] { seen = bar.value(); });
    QSignalSpy spy(&bar, &TTrackBar::changed);
    bar.setValue(set);
    QCOMPARE(bar.value(), expected);
    QCOMPARE(spy.count(), emits);
    if (emits)
        QCOMPARE(seen, expected); // emitted synchronously, after the value is stored
}

void TestWidgets::trackBarRange()
{
    TTrackBar bar;
    bar.setRange(0.01, 25);
    bar.setValue(20);
    QSignalSpy spy(&bar, &TTrackBar::changed);

    // Narrowing the range pulls the value in, and that is a change.
    bar.setRange(0.01, 10);
    // 20 no longer fits into 0.01 to 10 and becomes 10, with one signal though nobody called
    // setValue.
    QCOMPARE(bar.value(), 10.0);
    QCOMPARE(spy.count(), 1);

    // A range that still holds the value is not.
    bar.setRange(0, 50);
    QCOMPARE(spy.count(), 1);

    // Upside down is turned round.
    bar.setRange(30, 12);
    QCOMPARE(bar.min(), 12.0);
    QCOMPARE(bar.max(), 30.0);
    // The value was 10 and the swapped range starts at 12, so it is pulled up to the new minimum.
    QCOMPARE(bar.value(), 12.0);

    bar.setRange(std::numeric_limits<double>::quiet_NaN(), 5);
    // One NaN bound drops the whole call: the valid 5 is not taken either, and the range stays at
    // 12 to 30.
    QCOMPARE(bar.min(), 12.0);
    QCOMPARE(bar.max(), 30.0);
}

// The opacity lives in a QGraphicsOpacityEffect on the widget, and having no effect means 1.0. The
// test follows that effect as it is created, reused, removed and replaced.
void TestWidgets::trackBarOpacity()
{
    TTrackBar bar;
    QCOMPARE(bar.opacity(), 1.0);
    bar.setOpacity(0.8);
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(bar.graphicsEffect());
    QVERIFY(effect);
    QCOMPARE(effect->opacity(), 0.8);
    bar.setOpacity(0.5); // the same effect, updated
    QCOMPARE(bar.graphicsEffect(), effect);
    QCOMPARE(bar.opacity(), 0.5);
    // Going back to 1.0 takes the effect off the bar, and Qt deletes an effect when it is replaced
    // or cleared. The pointer held in effect must not be used after this.
    bar.setOpacity(1.0);
    QCOMPARE(bar.graphicsEffect(), nullptr);

    // One set from outside is the one it reads and changes.
    auto *outside = new QGraphicsOpacityEffect;
    outside->setOpacity(0.3);
    // The widget takes ownership of the effect, so the test does not delete it.
    bar.setGraphicsEffect(outside);
    QCOMPARE(bar.opacity(), 0.3);
    bar.setOpacity(0.8);
    QCOMPARE(bar.graphicsEffect(), outside);
    QCOMPARE(outside->opacity(), 0.8);
}

void TestWidgets::trackBarMouseAndKeys()
{
    QWidget window;
    auto *bar = new TTrackBar(&window);
    // The bar is 185 wide, so the positions 50, 100 and 120 used below lie on it, while 400 and
    // -50 are past its ends.
    bar->setGeometry(8, 8, 185, 24);
    bar->setRange(0.01, 25);
    bar->setValue(1);
    window.resize(200, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QSignalSpy spy(bar, &TTrackBar::changed);
    const int y = bar->height() / 2;

    // A click jumps to the spot, and the values are not whole steps.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(100, y));
    QCOMPARE(bar->value(), bar->valueForPosition(100));
    QVERIFY(bar->value() != std::floor(bar->value()));
    QCOMPARE(spy.count(), 1);
    // The two mappings have to be inverse to the pixel: the value taken from position 100 leads
    // back to 100, so the thumb sits where the click was.
    QCOMPARE(bar->positionForValue(bar->value()), 100);

    // A drag past either end stops at the end.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(50, y));
    QTest::mouseMove(bar, QPoint(120, y));
    QCOMPARE(bar->value(), bar->valueForPosition(120));
    QTest::mouseMove(bar, QPoint(400, y));
    QCOMPARE(bar->value(), 25.0);
    QTest::mouseMove(bar, QPoint(-50, y));
    QCOMPARE(bar->value(), 0.01);
    // The button is released while the pointer is still off the bar. That ends the drag with the
    // value at the minimum, which the next move must leave alone.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(-50, y));
    // Moving after the release does nothing.
    const int count = spy.count();
    QTest::mouseMove(bar, QPoint(150, y));
    QCOMPARE(bar->value(), 0.01);
    QCOMPARE(spy.count(), count);

    bar->setFocus();
    QTest::keyClick(bar, Qt::Key_End);
    QCOMPARE(bar->value(), 25.0);
    QTest::keyClick(bar, Qt::Key_Right); // already at the end: no change
    // End went from 0.01 to 25 and counts once; the Right key at the maximum adds nothing.
    QCOMPARE(spy.count(), count + 1);
    QTest::keyClick(bar, Qt::Key_Left);
    // Adding or subtracting a step in double can be off in the last digits, so the key steps are
    // compared with a tolerance.
    QVERIFY(qAbs(bar->value() - (25.0 - bar->singleStep())) < 1e-9);
    QTest::keyClick(bar, Qt::Key_Home);
    QCOMPARE(bar->value(), 0.01);
    QTest::keyClick(bar, Qt::Key_PageUp);
    QVERIFY(qAbs(bar->value() - (0.01 + bar->pageStep())) < 1e-9);
}

// ---------------------------------------------------------------- colour chooser

void TestWidgets::colorQuadHslToRgb_data()
{
    // Hue, saturation and luminance are all fractions from 0 to 1, so hue is a part of the colour
    // circle and not degrees: green is 1/3, and 1 meets 0 again at red.
    QTest::addColumn<double>("hue");
    QTest::addColumn<double>("sat");
    QTest::addColumn<double>("lum");
    QTest::addColumn<QColor>("rgb");

    QTest::newRow("red") << 0.0 << 1.0 << 0.5 << QColor(255, 0, 0);
    QTest::newRow("hue 1 is red") << 1.0 << 1.0 << 0.5 << QColor(255, 0, 0);
    QTest::newRow("yellow") << 1.0 / 6 << 1.0 << 0.5 << QColor(255, 255, 0);
    QTest::newRow("green") << 1.0 / 3 << 1.0 << 0.5 << QColor(0, 255, 0);
    QTest::newRow("blue") << 2.0 / 3 << 1.0 << 0.5 << QColor(0, 0, 255);
    QTest::newRow("magenta") << 5.0 / 6 << 1.0 << 0.5 << QColor(255, 0, 255);
    // The spread between the channels is (1 - |2 × 0.9 - 1|) × 0.5 = 0.1, centred on 0.9. Red is
    // therefore 0.95 × 255 = 242, and the other two are 0.85 × 255 = 217.
    QTest::newRow("start: red, sat 0.5, lum 0.9") << 0.0 << 0.5 << 0.9 << QColor(242, 217, 217);
    QTest::newRow("light pink, lum above 0.5") << 0.0 << 1.0 << 0.9 << QColor(255, 204, 204);
    // Below the middle the spread is 2 × 0.25 × 1 = 0.5, so the channels run from 0 to 0.5. Half
    // of 255 rounds up to 128, and hue 0.5 puts it in green and blue.
    QTest::newRow("dark teal, lum below 0.5") << 0.5 << 1.0 << 0.25 << QColor(0, 128, 128);
    QTest::newRow("grey ignores hue") << 0.7 << 0.0 << 0.4 << QColor(102, 102, 102);
    QTest::newRow("white") << 0.3 << 1.0 << 1.0 << QColor(255, 255, 255);
    QTest::newRow("black") << 0.3 << 1.0 << 0.0 << QColor(0, 0, 0);
    // The inputs clamp to hue 1, saturation 0 and luminance 1, which is white.
    QTest::newRow("out of range clamps") << 2.0 << -1.0 << 3.0 << QColor(255, 255, 255);
}

// Every row goes through the static conversion and then through the setters of a widget, so the
// two ways must agree, clamping included. One step per channel is allowed for rounding.
void TestWidgets::colorQuadHslToRgb()
{
    QFETCH(double, hue);
    QFETCH(double, sat);
    QFETCH(double, lum);
    QFETCH(QColor, rgb);

    const QColor made = TColorQuad::hslToRgb(hue, sat, lum);
    QVERIFY2(near(made, rgb, 1, Alpha::Compared), qPrintable(made.name() + " != " + rgb.name()));

    TColorQuad quad;
    quad.setHue(hue);
    quad.setSat(sat);
    quad.setLum(lum);
    QVERIFY2(near(quad.color(), rgb, 1, Alpha::Compared), qPrintable(quad.color().name()));
}

void TestWidgets::colorQuadSwatchFollows()
{
    TColorQuad quad;
    QCOMPARE(quad.lum(), 0.9);
    QCOMPARE(quad.alpha(), 1.0);

    TColorBox box;
    box.setColor(Qt::white);
    quad.setColorBox(&box);
    // Assigning the swatch leaves its start colour alone.
    QCOMPARE(box.color(), QColor(Qt::white));

    // The spies start after the swatch is assigned, so they count only the changes made below.
    QSignalSpy quadSpy(&quad, &TColorQuad::colorChanged);
    QSignalSpy boxSpy(&box, &TColorBox::colorChanged);
    quad.setHue(2.0 / 3);
    QCOMPARE(box.color(), quad.color());
    QCOMPARE(quadSpy.count(), 1);
    QCOMPARE(quadSpy.last().at(0).value<QColor>(), quad.color());
    quad.setSat(1.0);
    quad.setLum(0.5);
    QVERIFY(near(box.color(), QColor(0, 0, 255), 1, Alpha::Compared));
    quad.setAlpha(0.5);
    // Half of 255 is 127.5 and rounds up to 128, so alpha reaches the swatch along with the
    // colour.
    QCOMPARE(box.color().alpha(), 128);
    // Hue, saturation, luminance and alpha were each set once to something new, and each reached
    // the swatch as a single change.
    QCOMPARE(boxSpy.count(), 4);

    // Setting what is already there changes nothing.
    quad.setLum(0.5);
    QCOMPARE(quadSpy.count(), 4);

    // A swatch that goes away is let go.
    {
        // This swatch is destroyed at the end of the block while the field lives on, so the field
        // has to forget its pointer by then.
        TColorBox shortLived;
        quad.setColorBox(&shortLived);
    }
    QCOMPARE(quad.colorBox(), nullptr);
    quad.setHue(0.1); // must not touch the destroyed swatch
}

void TestWidgets::colorQuadClick()
{
    QWidget window;
    auto *quad = new TColorQuad(&window);
    auto *box = new TColorBox(&window);
    quad->setGeometry(0, 0, 97, 96);
    box->setGeometry(0, 100, 87, 23);
    box->setColor(Qt::white);
    quad->setColorBox(box);
    window.resize(110, 130);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QColor boxAtClick;
    // The colour is read inside the handler because a handler for the click takes it from the
    // swatch: the swatch must be up to date before clicked is sent, not just after the event.
    connect(quad, &TColorQuad::clicked, this, [&] { boxAtClick = box->color(); });
    QSignalSpy clicks(quad, &TColorQuad::clicked);

    // Right edge, a quarter from the top: full saturation, luminance 0.75.
    const QPoint at = quad->positionFor(1.0, 0.75);
    QTest::mouseClick(quad, Qt::LeftButton, {}, at);
    QCOMPARE(clicks.count(), 1);
    QVERIFY(qAbs(quad->sat() - 1.0) < 0.02);
    QVERIFY(qAbs(quad->lum() - 0.75) < 0.02);
    QCOMPARE(boxAtClick, quad->color()); // the swatch already showed it

    // A click that picks the colour already shown still puts it on the swatch, so the
    // handler that reads the swatch sees the field's colour.
    box->setColor(Qt::white);
    QTest::mouseClick(quad, Qt::LeftButton, {}, at);
    QCOMPARE(clicks.count(), 2);
    QCOMPARE(boxAtClick, quad->color());

    // A drag out of the field clamps to its edge, and a release outside is no click.
    QTest::mousePress(quad, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseMove(quad, QPoint(-40, 300));
    // -40 is left of the field and gives saturation 0; 300 is below its 96 rows and gives
    // luminance 0.
    QCOMPARE(quad->sat(), 0.0);
    QCOMPARE(quad->lum(), 0.0);
    QTest::mouseRelease(quad, Qt::LeftButton, {}, QPoint(-40, 300));
    // The count stays at 2: the drag has changed the colour, but clicked needs a release inside
    // the field.
    QCOMPARE(clicks.count(), 2);
}

// The strip, the field and the swatch form a chain: a hue picked on the strip goes to the field,
// and the field's resulting colour goes to the swatch. The handler records both to show that the
// chain has run by the time clicked is sent.
void TestWidgets::colorPickerSetsQuadHue()
{
    QWidget window;
    auto *picker = new TColorPicker(&window);
    auto *quad = new TColorQuad(&window);
    auto *box = new TColorBox(&window);
    picker->setGeometry(10, 10, 85, 62);
    quad->setGeometry(104, 10, 97, 96);
    box->setGeometry(10, 80, 87, 23);
    box->setColor(Qt::white);
    quad->setColorBox(box);
    picker->setColorQuad(quad);
    window.resize(210, 120);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    double quadHueAtClick = -1;
    QColor boxAtClick;
    connect(picker, &TColorPicker::clicked, this, [&] {
        quadHueAtClick = quad->hue();
        boxAtClick = box->color();
    });
    QSignalSpy hueSpy(picker, &TColorPicker::hueChanged);

    const int y = picker->positionForHue(1.0 / 3);
    QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(40, y));
    // On a strip 62 pixels high, one row is about 1/61 = 0.016 of the hue, so a click can miss an
    // exact third by a little.
    QVERIFY(qAbs(picker->hue() - 1.0 / 3) < 0.02);
    // No tolerance here: the field gets the very number the strip holds, not one worked out again
    // from the pixel.
    QCOMPARE(quadHueAtClick, picker->hue());
    QCOMPARE(boxAtClick, quad->color());
    QCOMPARE(hueSpy.count(), 1);
    // A third of the way round the circle is green, so green has to lead red if the new hue was
    // used in the field's colour.
    QVERIFY(quad->color().green() > quad->color().red());

    // The same hue again: no hue change, but the swatch shows the field's colour.
    box->setColor(Qt::white);
    QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(40, y));
    QCOMPARE(hueSpy.count(), 1);
    QCOMPARE(boxAtClick, quad->color());

    // Programmatic hue reaches the field too; the ends of the strip are 0 and 1.
    picker->setHue(5.0);
    // 5.0 is clamped to 1.0, not wrapped round to 0, and the field receives the clamped value.
    QCOMPARE(picker->hue(), 1.0);
    QCOMPARE(quad->hue(), 1.0);
    QCOMPARE(picker->hueForPosition(0), 0.0);
    QCOMPARE(picker->hueForPosition(picker->height() - 1), 1.0);
}

void TestWidgets::colorPanel()
{
    TColorPanel panel;
    panel.resize(150, 45);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QCOMPARE(panel.color(), QColor(Qt::white));

    // The three parts share the panel side by side, inside it.
    for (QWidget *part : {static_cast<QWidget *>(panel.picker()),
                          static_cast<QWidget *>(panel.quad()), static_cast<QWidget *>(panel.box())}) {
        QVERIFY(panel.rect().contains(part->geometry()));
        QCOMPARE(part->height(), 45);
    }
    QVERIFY(panel.picker()->geometry().right() < panel.quad()->geometry().left());
    QVERIFY(panel.quad()->geometry().right() < panel.box()->geometry().left());

    QSignalSpy spy(&panel, &TColorPanel::colorChanged);
    // Setting the colour is silent, exact, and opaque.
    panel.setColor(QColor(10, 200, 30, 40));
    // Code that sets the colour gets no signal back, so a handler for colorChanged may call
    // setColor without starting a loop.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(panel.color(), QColor(10, 200, 30));
    // The panel keeps the given colour itself, less its alpha, and so matches exactly. The field
    // holds it as hue, saturation and luminance, and turning that back into RGB may be one step
    // off.
    QVERIFY(near(panel.quad()->color(), QColor(10, 200, 30), 1, Alpha::Compared));

    // A user's pick is announced once, with the colour the panel then holds.
    QTest::mouseClick(panel.quad(), Qt::LeftButton, {}, panel.quad()->positionFor(0.0, 0.5));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.last().at(0).value<QColor>(), panel.color());
    // Saturation 0 at luminance 0.5 is a grey of 127.5, rounded to 128 in each channel.
    QVERIFY(near(panel.color(), QColor(128, 128, 128), 1, Alpha::Compared));
    QCOMPARE(panel.color().alpha(), 255);

    QTest::mouseClick(panel.picker(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(panel.quad(), Qt::LeftButton, {}, panel.quad()->positionFor(1.0, 0.5));
    // The colour is grey at this point, and a new hue leaves a grey as it is, so the pick on the
    // strip need not be announced. The pick at full saturation must be, hence at least two signals
    // and no exact count.
    QVERIFY(spy.count() >= 2);
    QCOMPARE(spy.last().at(0).value<QColor>(), panel.color());
}

// ---------------------------------------------------------------- speed buttons and pads

void TestWidgets::speedButtonAutoRepeat()
{
    TSpeedButton button;
    button.setGlyph(TGlyphDirection::Up, QSize(24, 20));
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    QVERIFY(button.autoRepeat());
    // The style sheet can select on this dynamic property, which ties the button to a named look.
    QCOMPARE(button.property("styleLookup").toString(), QStringLiteral("transparentcirclebuttonstyle"));

    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
    // Held down it keeps clicking.
    QTRY_VERIFY_WITH_TIMEOUT(clicks.count() >= 3, 5000);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
    // Read after the release, because letting go over the button can itself send a click.
    const int afterRelease = clicks.count();
    // Released, it stops: wait longer than several repeat intervals.
    QTest::qWait(button.autoRepeatInterval() * 4);
    QCOMPARE(clicks.count(), afterRelease);
}

void TestWidgets::speedButtonGlyphClick()
{
    QWidget pad;
    auto *button = new TSpeedButton(&pad);
    button->setGlyph(TGlyphDirection::Left, QSize(20, 24));
    button->move(10, 10);
    pad.resize(60, 60);
    pad.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pad));
    QCOMPARE(button->size(), QSize(32, 33));

    // The glyph is painted, not a child: the button is what sits under its centre.
    const QPoint glyphCentre = button->glyphRect().center().toPoint();
    // childAt takes coordinates of the pad, hence the mapping. A glyph made as a child widget
    // could be returned here in place of the button.
    QCOMPARE(pad.childAt(button->mapToParent(glyphCentre)), button);
    QCOMPARE(button->glyphRect().size(), QSizeF(20, 24));
    // The centres are compared as QRectF because an even width has none on a pixel: 32 by 33 gives
    // (16, 16.5), while QRect::center() would round it to (15, 16).
    QCOMPARE(button->glyphRect().center(), QRectF(button->rect()).center());

    QSignalSpy clicks(button, &QAbstractButton::clicked);
    QTest::mouseClick(button, Qt::LeftButton, {}, glyphCentre);
    QCOMPARE(clicks.count(), 1);
}

// Apex and notch are offsets from the top left of the glyph's box. Up and down use a box of 24 by
// 20, left and right the same box turned to 20 by 24, and opposite directions swap the two points.
void TestWidgets::speedButtonChevron_data()
{
    QTest::addColumn<TGlyphDirection>("direction");
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<QPointF>("apex");  // middle of the edge it points to
    QTest::addColumn<QPointF>("notch"); // middle of the opposite edge: open

    QTest::newRow("up") << TGlyphDirection::Up << QSizeF(24, 20) << QPointF(12, 0) << QPointF(12, 20);
    QTest::newRow("down") << TGlyphDirection::Down << QSizeF(24, 20) << QPointF(12, 20) << QPointF(12, 0);
    QTest::newRow("left") << TGlyphDirection::Left << QSizeF(20, 24) << QPointF(0, 12) << QPointF(20, 12);
    QTest::newRow("right") << TGlyphDirection::Right << QSizeF(20, 24) << QPointF(20, 12) << QPointF(0, 12);
}

void TestWidgets::speedButtonChevron()
{
    QFETCH(TGlyphDirection, direction);
    QFETCH(QSizeF, size);
    QFETCH(QPointF, apex);
    QFETCH(QPointF, notch);

    // The box does not start at the origin, so a path that ignored its position would fail the
    // comparison of the bounds.
    const QRectF bounds(QPointF(4, 6), size);
    const QPainterPath path = TSpeedButton::chevronPath(direction, bounds);
    QCOMPARE(path.elementCount(), 7); // six corners, closed
    QCOMPARE(path.boundingRect(), bounds); // stretched to the glyph size

    const QPointF centre = bounds.center();
    const QPointF a = bounds.topLeft() + apex;
    const QPointF n = bounds.topLeft() + notch;
    // Just inside the apex is ink; the middle and the notch are open.
    QVERIFY(path.contains(a + (centre - a) * 0.1));
    // For "up" the box runs from (4, 6) to (28, 26) with its centre at (16, 16). The inked point
    // is (16, 7), just under the tip, and the two open ones are (16, 21) and (16, 25.5), between
    // the arms.
    QVERIFY(!path.contains(centre + (n - centre) * 0.5));
    QVERIFY(!path.contains(n + (centre - n) * 0.05));
}

// The pad's widget is larger than the pad it draws, since it also has to hold buttons placed
// partly outside. padGeometry gives the drawn pad, and button places are counted from that pad's
// corner, so they can be negative.
void TestWidgets::padGlowOnEnterLeave()
{
    QWidget window;
    auto *pad = new TPadLayout(&window);
    pad->setPadGeometry(QRect(20, 20, 76, 81));
    const QPoint places[] = {{22, -5}, {22, 54}, {-5, 24}, {49, 24}};
    const TGlyphDirection dirs[] = {TGlyphDirection::Up, TGlyphDirection::Down,
                                    TGlyphDirection::Left, TGlyphDirection::Right};
    TSpeedButton *buttons[4];
    for (int i = 0; i < 4; ++i) {
        // Made without a parent; addButton puts the button under the pad, which then owns it.
        buttons[i] = new TSpeedButton;
        buttons[i]->setGlyph(dirs[i], i < 2 ? QSize(24, 20) : QSize(20, 24));
        pad->addButton(buttons[i], places[i]);
    }
    window.resize(120, 130);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(pad->padGeometry(), QRect(20, 20, 76, 81));
    QCOMPARE(buttons[0]->parentWidget(), pad);
    QCOMPARE(pad->placeOf(buttons[2]), QPoint(-5, 24));
    // Buttons sticking out past the pad are drawn whole: the widget reaches as far as they do.
    for (TSpeedButton *b : buttons)
        QCOMPARE(b->visibleRegion().boundingRect(), b->rect());
    // The pad starts at (20, 20) and the button's place is (-5, 24), which makes (15, 44) in the
    // window.
    QCOMPARE(buttons[2]->mapTo(&window, QPoint(0, 0)), QPoint(15, 44));
    QVERIFY(!pad->glowActive());
    QCOMPARE(pad->glowEffect()->color(), QColor(255, 127, 80));
    QCOMPARE(pad->glowEffect()->offset(), QPointF(0, 0));

    // Over the pad's empty middle, then over one of its buttons: still the pad.
    QTest::mouseMove(&window, pad->geometry().center());
    QTRY_VERIFY_WITH_TIMEOUT(pad->glowActive(), 2000);
    QTest::mouseMove(&window, pad->mapToParent(buttons[3]->geometry().center()));
    // The pad is already glowing, so its state proves something only once the pointer is known to
    // be on the button.
    QTRY_VERIFY_WITH_TIMEOUT(buttons[3]->underMouse(), 2000);
    QVERIFY(pad->glowActive());
    // The buttons reach out to 15 from the window's left and top edges, so (5, 5) is clear of the
    // pad and of everything that sticks out of it.
    QTest::mouseMove(&window, QPoint(5, 5));
    QTRY_VERIFY_WITH_TIMEOUT(!pad->glowActive(), 2000);
}

// ---------------------------------------------------------------- style sheet

void TestWidgets::styleSheetParses()
{
    const QString qss = loadStyleSheet();
    QVERIFY2(!qss.isEmpty(), "resources/style.qss is missing or empty");

    g_warnings.clear();
    // The handler is in place before the sheet is set and stays until the window is shown, so it
    // sees warnings from parsing as well as those that come when the rules are applied to the
    // widgets.
    g_previousHandler = qInstallMessageHandler(recordWarnings);
    QWidget window;
    window.setStyleSheet(qss);
    auto *list = new QListWidget(&window);
    list->setProperty("styleLookup", "listboxstyle");
    list->addItem(QStringLiteral("Height"));
    auto *button = new TCornerButton(QStringLiteral("Open"), &window);
    auto *bar = new TTrackBar(&window);
    auto *speed = new TSpeedButton(&window);
    auto *box = new TColorBox(&window);
    // Style rules take effect when a widget is polished. Doing it here for the window and all its
    // descendants, the inner parts of the list included, brings out their warnings while they are
    // being recorded.
    window.ensurePolished();
    for (QWidget *w : window.findChildren<QWidget *>())
        w->ensurePolished();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The earlier handler goes back before the check, because a failing QVERIFY2 leaves the
    // function at once.
    qInstallMessageHandler(g_previousHandler);
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));

    // A qproperty- line naming a missing property shows up among the warnings above;
    // this one also proves the styleLookup selector reaches the pad buttons.
    Q_UNUSED(list);
    Q_UNUSED(button);
    Q_UNUSED(bar);
    Q_UNUSED(box);
    QCOMPARE(speed->glyphColor(), QColor(0x35, 0x51, 0x6e));
}

// A window with every widget under the style sheet: checks a few pixels, and when
// VIMORELLA_WIDGETS_SHOT names a file, saves the picture there for a look.
void TestWidgets::showcase()
{
    QWidget window;
    window.setStyleSheet(loadStyleSheet());
    window.setWindowTitle(QStringLiteral("Tools"));

    auto *movePad = new TPadLayout(&window);
    movePad->setPadGeometry(QRect(7, 8, 76, 81));
    auto *rotatePad = new TPadLayout(&window);
    rotatePad->setPadGeometry(QRect(124, 8, 76, 81));
    const QPoint places[] = {{22, -5}, {22, 54}, {-5, 24}, {49, 24}};
    const TGlyphDirection dirs[] = {TGlyphDirection::Up, TGlyphDirection::Down,
                                    TGlyphDirection::Left, TGlyphDirection::Right};
    for (TPadLayout *pad : {movePad, rotatePad})
        for (int i = 0; i < 4; ++i) {
            auto *b = new TSpeedButton;
            b->setGlyph(dirs[i], i < 2 ? QSize(24, 20) : QSize(20, 24));
            pad->addButton(b, places[i]);
        }
    // The effect is switched on directly, so the picture shows the glow without depending on where
    // the pointer is.
    rotatePad->glowEffect()->setEnabled(true); // show the glow in the picture
    // Children are found in the order they were added, so the last one is the right arrow.
    rotatePad->findChildren<TSpeedButton *>().last()->setDown(true); // and a pressed button

    auto *list = new QListWidget(&window);
    list->setProperty("styleLookup", "listboxstyle");
    list->addItems({QStringLiteral("Height"), QStringLiteral("Position.X"), QStringLiteral("Position.Y"),
                    QStringLiteral("RotationAngle.Y")});
    list->setCurrentRow(3);
    list->setGeometry(10, 101, 191, 80);

    auto *picker = new TColorPicker(&window);
    picker->setGeometry(10, 189, 85, 62);
    auto *quad = new TColorQuad(&window);
    quad->setGeometry(104, 189, 97, 96);
    auto *box = new TColorBox(&window);
    box->setGeometry(10, 260, 87, 23);
    // The links are made before the hue is set: only then does the change run from the strip
    // through the field to the swatch. A swatch assigned afterwards would keep its start colour
    // and fail the pixel check at the end.
    quad->setColorBox(box);
    picker->setColorQuad(quad);
    picker->setHue(0.6);

    auto *group = new QGroupBox(QStringLiteral(" Set Color"), &window);
    group->setGeometry(8, 288, 193, 62);
    auto *back = new QRadioButton(QStringLiteral("Background"), group);
    back->setGeometry(10, 12, 143, 22);
    back->setChecked(true);
    auto *lights = new QRadioButton(QStringLiteral("Lights"), group);
    lights->setGeometry(10, 35, 119, 22);

    auto *bar = new TTrackBar(&window);
    bar->setGeometry(8, 353, 185, 24);
    bar->setRange(0.01, 25);
    bar->setValue(8);
    auto *spin = new QSpinBox(&window);
    spin->setGeometry(4, 384, 93, 22);
    spin->setRange(1, 60);
    spin->setValue(5);
    auto *open = new TCornerButton(QStringLiteral("Open"), &window);
    open->setGeometry(118, 384, 80, 24);

    // Beside it, the controls of the other windows.
    auto *other = new QWidget(&window);
    // A style sheet's #name selectors match object names, so a plain widget carrying this name can
    // take on rules meant for the window of that name. The names set further down work in the same
    // way.
    other->setObjectName(QStringLiteral("GetUrl1"));
    other->setGeometry(215, 0, 360, 420);
    auto *toolBar = new QWidget(other);
    toolBar->setObjectName(QStringLiteral("ToolBar1"));
    // Makes Qt paint the background given by the style sheet on this plain widget.
    toolBar->setAttribute(Qt::WA_StyledBackground);
    toolBar->setGeometry(0, 0, 360, 45);
    auto *select = new TCornerButton(QStringLiteral("Select"), toolBar);
    select->setGeometry(8, 8, 70, 22);
    auto *url = new QComboBox(toolBar);
    url->setEditable(true);
    url->setGeometry(84, 8, 120, 25);
    auto *panel = new TColorPanel(toolBar);
    panel->setGeometry(208, 0, 150, 45);
    panel->setColor(QColor(0x69, 0x69, 0x69));
    auto *addresses = new QListWidget(other);
    addresses->addItems({QStringLiteral("http://127.0.0.1/Pictures/BigSur04.JPG"),
                         QStringLiteral("http://127.0.0.1/Pictures/Cambria10.JPG")});
    addresses->setCurrentRow(1);
    addresses->setGeometry(0, 45, 200, 80);
    auto *memo = new QPlainTextEdit(other);
    memo->setPlainText(QStringLiteral("Welcome. Select several pictures\nand music files at once."));
    memo->setGeometry(205, 50, 150, 75);
    auto *combo = new QComboBox(other);
    combo->addItems({QStringLiteral("VimorellaApp1:42")});
    combo->setGeometry(8, 135, 160, 22);
    auto *edit = new QLineEdit(QStringLiteral("entry"), other);
    edit->setGeometry(175, 135, 100, 22);
    auto *disabled = new TCornerButton(QStringLiteral("Off"), other);
    disabled->setEnabled(false);
    disabled->setGeometry(283, 135, 70, 22);
    auto *status = new QStatusBar(other);
    status->setObjectName(QStringLiteral("StatusBar1"));
    status->setGeometry(0, 165, 360, 30);
    status->addWidget(new QLabel(QStringLiteral("Picture loaded")));

    auto *send = new GradientPane(other);
    send->setObjectName(QStringLiteral("SetSend1"));
    send->setGeometry(0, 205, 355, 74);
    auto *connectBtn = new TCornerButton(QStringLiteral("Connect"), send);
    connectBtn->setGeometry(16, 20, 70, 22);
    auto *users = new QComboBox(send);
    users->setEditable(true);
    users->setGeometry(92, 20, 173, 22);
    auto *sendBtn = new TCornerButton(QStringLiteral("Send"), send);
    sendBtn->setGeometry(272, 20, 70, 22);
    auto *sendLabel = new QLabel(QStringLiteral("Connected to 1 device"), send);
    sendLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    sendLabel->setGeometry(0, 50, 355, 24);

    window.setObjectName(QStringLiteral("Control1"));
    window.resize(580, 420);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // grab() renders the window and its children into a pixmap, so other windows on the screen
    // cannot get into the picture.
    const QImage shot = window.grab().toImage();

    // The swatch shows the field's colour; the chevron of the move pad's up button is ink.
    const QPoint swatch = box->geometry().center();
    QVERIFY2(near(shot.pixelColor(swatch), quad->color(), 2, Alpha::Compared),
             qPrintable(shot.pixelColor(swatch).name()));
    auto *up = movePad->findChildren<TSpeedButton *>().first();
    // The up button was added first. The glyph is 20 high, so 0.3 of that puts the point 6 pixels
    // above its centre, in the ink below the tip. The tolerance is 40, against 2 for the flat
    // swatch, to leave room for smoothed edges.
    const QPoint apexInk = up->mapTo(&window, (up->glyphRect().center()
                                               + QPointF(0, -up->glyphRect().height() * 0.3)).toPoint());
    QVERIFY2(near(shot.pixelColor(apexInk), up->glyphColor(), 40, Alpha::Compared),
             qPrintable(shot.pixelColor(apexInk).name()));

    const QByteArray out = qgetenv("VIMORELLA_WIDGETS_SHOT");
    // An unset variable and an empty one both mean that no picture is saved. When one is asked
    // for, a failure to write it fails the test.
    if (!out.isEmpty())
        QVERIFY(shot.save(QString::fromLocal8Bit(out), "PNG"));
}

// The macro supplies a main that creates the QApplication the widgets need and runs the slots in
// the order they are declared.
QTEST_MAIN(TestWidgets)
#include "tst_widgets.moc"
