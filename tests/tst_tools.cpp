// The Tools window: layout rules, the Send button, the pads, the lists and the colour chooser.
#include "WindowsTestMain.h"

#include "app/Control.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/scene/TColorMaterialSource.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TLight.h"
#include "platform/widgets/TColorBox.h"
#include "platform/widgets/TColorPicker.h"
#include "platform/widgets/TColorQuad.h"
#include "platform/widgets/TCornerButton.h"
#include "platform/widgets/TPadLayout.h"
#include "platform/widgets/TSpeedButton.h"
#include "platform/widgets/TTrackBar.h"

#include <QGroupBox>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

// One set of windows serves the whole run, from initTestCase to cleanupTestCase, so the animation,
// the staged shape and the lights keep what a test leaves in them. Between tests only the error
// report and the size of the Tools window are reset. Qt Test runs the slots in the order declared
// here, and some checks lean on it: controlsAsDesigned reads the lists before a later test changes
// their selection.
class TestTools : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void controlsAsDesigned();
    void widthRule_data();
    void widthRule();
    void sendButtonIsModal();
    void padSteps_data();
    void padSteps();
    void padButtonsRepeat();
    void upThenDownReturns();
    void interpolationMapping_data();
    void interpolationMapping();
    void motionListClickAndDoubleClick();
    void durationBoxes_data();
    void durationBoxes();
    void colourTarget();
};

void TestTools::initTestCase()
{
    CreateWindows();
    Control1->show();
    // Both windows have to be exposed before the tests start, since later clicks are aimed at real
    // widget positions and one goes straight to the native window handle.
    QVERIFY(QTest::qWaitForWindowExposed(Control1));
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
}

void TestTools::cleanupTestCase() { DestroyWindows(); }

void TestTools::init()
{
    ErrorReport::clear();
    // 207 is the width widthRule measures its gaps from, so a row that left the window at 300 must
    // not pass that size on to the next.
    Control1->resize(207, 678);
}

void TestTools::controlsAsDesigned()
{
    QCOMPARE(Control1->ListBox1->count(), 11);
    QCOMPARE(Control1->ListBox1->currentItem()->text(), QStringLiteral("RotationAngle.Y"));
    QCOMPARE(Control1->ListBox2->currentItem()->text(), QStringLiteral("Linear"));
    QCOMPARE(Control1->ListBox1->toolTip(), QStringLiteral("Select Object Movement"));
    QCOMPARE(Control1->TrackBar1->min(), 0.01);
    QCOMPARE(Control1->TrackBar1->max(), 25.0);
    QCOMPARE(Control1->SpinBox1->maximum(), 60);
    QCOMPARE(Control1->SpinBox2->maximum(), 360);
    QCOMPARE(Control1->GRPCOLOR->title(), QStringLiteral(" Set Color"));
    QVERIFY(Control1->RDBACK->isChecked());
    QVERIFY(!Control1->RDLIGHT->isChecked());
    QCOMPARE(Control1->SendBtn->toolTip(),
             QStringLiteral("Send Photo to another Device or Desktop on the LAN or WiFi running Vimorella"));
    QCOMPARE(Control1->OpenBtn->geometry(), QRect(6, 608, 80, 24));
    QCOMPARE(Control1->ColorBox1->geometry(), QRect(10, 400, 87, 23));
    QCOMPARE(Control1->LayoutNavigator->padGeometry(), QRect(7, 8, 76, 81));
    QCOMPARE(Control1->Layout1->padGeometry(), QRect(124, 8, 76, 81));
    for (TSpeedButton *b : {Control1->SBUp, Control1->ROTATERIGHT})
        QVERIFY(b->autoRepeat());
}

void TestTools::widthRule_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("designed") << 207;
    QTest::newRow("wider") << 300;
    QTest::newRow("a little wider") << 230;
    QTest::newRow("narrower than the controls") << 120;
}

// The gaps are taken at the designed width and compared after the resize. QRect::right() is x +
// width - 1, so a swatch at x 10 and 87 wide ends at 96, which gives a gap of 111.
void TestTools::widthRule()
{
    QFETCH(int, width);
    const int quadRightGap = 207 - Control1->ColorQuad1->geometry().right();
    const int boxGap = 207 - Control1->ColorBox1->geometry().right();
    Control1->resize(width, 678);
    // The window system may apply the size later, so this waits instead of comparing at once.
    QTRY_COMPARE(Control1->width(), width);
    // The rule starts from the frame's width, borders included, and stops at 0. Where the frame
    // adds nothing, 207 gives 172, 300 gives 265 and 120 gives 85.
    const int expected = qMax(0, Control1->frameGeometry().width() - 35);
    // The casts give the braced list a single element type, which the range loop needs in order to
    // deduce it.
    for (QWidget *w : {static_cast<QWidget *>(Control1->ListBox1), static_cast<QWidget *>(Control1->ListBox2),
                       static_cast<QWidget *>(Control1->GRPCOLOR), static_cast<QWidget *>(Control1->TrackBar1),
                       static_cast<QWidget *>(Control1->TrackBar2), static_cast<QWidget *>(Control1->TrackBar3)})
        QCOMPARE(w->width(), expected);
    // Track bars start 2 pixels left of the lists, so their right edges stay 2 pixels left.
    QCOMPARE(Control1->ListBox1->geometry().right() - Control1->TrackBar1->geometry().right(), 2);
    // Right-anchored controls keep their distance to the right edge; the swatch stretches.
    QCOMPARE(width - Control1->ColorQuad1->geometry().right(), quadRightGap);
    // The button is designed at x 118 and is 80 wide, so 9 pixels remain to its right; the final 1
    // is there because right() is inclusive. At 300 the expected edge is 290.
    QCOMPARE(Control1->InternetBtn->geometry().right(), width - (207 - (118 + 80)) - 1);
    QCOMPARE(Control1->HelpBtn->x(), Control1->InternetBtn->x());
    QCOMPARE(Control1->Layout1->padGeometry().x(), width - (207 - 124));
    QCOMPARE(width - Control1->ColorBox1->geometry().right(), boxGap);
    // With x fixed and the right gap held, the swatch takes up all the extra width: at 300 it
    // grows from 87 to 180.
    QCOMPARE(Control1->ColorBox1->x(), 10);
    // Left-anchored ones stay.
    QCOMPARE(Control1->OpenBtn->pos(), QPoint(6, 608));
    QCOMPARE(Control1->ListBox1->pos(), QPoint(10, 101));
}

void TestTools::sendButtonIsModal()
{
    bool wasModal = false;
    // The timer has to be armed before the call. Nothing between SendBtnClick and the check runs
    // an event loop, so the lambda can fire only if the click handler runs one itself, and it is
    // the lambda that closes the dialog and lets the handler return.
    QTimer::singleShot(50, SetSend1, [&] {
        wasModal = QApplication::activeModalWidget() == SetSend1 && SetSend1->isVisible();
        SetSend1->close();
    });
    Control1->SendBtnClick();
    QVERIFY(wasModal);
    QVERIFY(!SetSend1->isVisible());
}

// Each row names a button by its object name, the property path it changes on Layer3D3, and the
// signed change for one click. Moves go by 1 and turns by 2; up lowers Position.Y, and rotate left
// raises RotationAngle.Y.
void TestTools::padSteps_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("property");
    QTest::addColumn<float>("step");
    QTest::newRow("up") << "SBUp" << "Position.Y" << -1.0f;
    QTest::newRow("down") << "SBDown" << "Position.Y" << 1.0f;
    QTest::newRow("left") << "SBLeft" << "Position.X" << -1.0f;
    QTest::newRow("right") << "SBRight" << "Position.X" << 1.0f;
    QTest::newRow("rotate up") << "ROTATEUP" << "RotationAngle.X" << -2.0f;
    QTest::newRow("rotate down") << "ROTATEDOWN" << "RotationAngle.X" << 2.0f;
    QTest::newRow("rotate left") << "ROTATELEFT" << "RotationAngle.Y" << 2.0f;
    QTest::newRow("rotate right") << "ROTATERIGHT" << "RotationAngle.Y" << -2.0f;
}

void TestTools::padSteps()
{
    QFETCH(QString, button);
    QFETCH(QString, property);
    QFETCH(float, step);
    // The animation would overwrite the turned angle at its next frame.
    Vimorella1->FloatAnimation1->setEnabled(false);
    auto *b = Control1->findChild<TSpeedButton *>(button);
    QVERIFY(b);
    const float before = Vimorella1->Layer3D3->propertyByPath(property);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    QCOMPARE(Vimorella1->Layer3D3->propertyByPath(property), before + step);

    // The strip of the button that sticks out past its pad is drawn and takes clicks too;
    // the click goes to the window, which hands it to whatever is drawn there.
    auto *pad = qobject_cast<TPadLayout *>(b->parentWidget());
    QVERIFY(pad);
    // The pad's rectangle is compared in window coordinates, so the button is mapped there first.
    // Subtracting the pad from it leaves just the strip that sticks out, and its centre is where
    // the second click lands.
    const QRect inWindow(b->mapTo(Control1, QPoint(0, 0)), b->size());
    const QRect outside = (QRegion(inWindow) - pad->padGeometry()).boundingRect();
    QVERIFY2(!outside.isEmpty(), "every pad button sticks out past its pad as designed");
    QCOMPARE(b->visibleRegion().boundingRect(), b->rect());
    QTest::mouseClick(Control1->windowHandle(), Qt::LeftButton, {}, outside.center());
    // Counted from the same start, two clicks make two steps: "rotate up" ends 4 below where it
    // began.
    QCOMPARE(Vimorella1->Layer3D3->propertyByPath(property), before + 2 * step);
    Vimorella1->FloatAnimation1->setEnabled(true);
}

void TestTools::padButtonsRepeat()
{
    const float before = Vimorella1->Layer3D3->position().x();
    QTest::mousePress(Control1->SBRight, Qt::LeftButton, {}, Control1->SBRight->rect().center());
    // The button is still down here. Without auto-repeat a click is emitted only on release, so
    // three steps of 1 can come only from repeating.
    QTRY_VERIFY_WITH_TIMEOUT(Vimorella1->Layer3D3->position().x() >= before + 3, 5000);
    QTest::mouseRelease(Control1->SBRight, Qt::LeftButton, {}, Control1->SBRight->rect().center());
    const float held = Vimorella1->Layer3D3->position().x();
    QTest::qWait(300);
    // One late step is tolerated, while a button that went on repeating would add up past it
    // during the wait.
    QVERIFY(Vimorella1->Layer3D3->position().x() <= held + 1);
    // How many steps were made depends on timing, so the shape is put back at a fixed place and
    // not stepped back.
    Vimorella1->Layer3D3->setPosition(QVector3D(0, 0, 0));
}

// The handlers are called directly, without mouse or repeat timer. Steps of 1 are exact in float,
// so three up and three down must give back the very same vector.
void TestTools::upThenDownReturns()
{
    const QVector3D before = Vimorella1->Layer3D3->position();
    for (int i = 0; i < 3; ++i)
        Control1->SBUpClick();
    QCOMPARE(Vimorella1->Layer3D3->position().y(), before.y() - 3);
    for (int i = 0; i < 3; ++i)
        Control1->SBDownClick();
    QCOMPARE(Vimorella1->Layer3D3->position(), before);
}

// The table follows the row order of ListBox2, and the enum travels as int so that it needs no
// metatype of its own. The last row leaves the animation at Sinusoidal, which
// motionListClickAndDoubleClick then expects.
void TestTools::interpolationMapping_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("expected");
    const TInterpolationType expected[] = {
        TInterpolationType::Linear,      TInterpolationType::Cubic,     TInterpolationType::Bounce,
        TInterpolationType::Back,        TInterpolationType::Circular,  TInterpolationType::Elastic,
        TInterpolationType::Exponential, TInterpolationType::Quadratic, TInterpolationType::Quartic,
        TInterpolationType::Quintic,     TInterpolationType::Sinusoidal};
    for (int i = 0; i < 11; ++i)
        QTest::newRow(qPrintable(QStringLiteral("row %1").arg(i))) << i << int(expected[i]);
}

void TestTools::interpolationMapping()
{
    QFETCH(int, row);
    QFETCH(int, expected);
    QListWidget *list = Control1->ListBox2;
    QListWidgetItem *item = list->item(row);
    // A row scrolled out of view has its rectangle outside the viewport, where the click would
    // miss it.
    list->scrollToItem(item);
    const bool wasRunning = Vimorella1->FloatAnimation1->running();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    QCOMPARE(int(Vimorella1->FloatAnimation1->interpolation()), expected);
    // Written into the running animation, no restart.
    QCOMPARE(Vimorella1->FloatAnimation1->running(), wasRunning);
}

// A single click on a motion only selects it; the double click is what moves the animation to that
// property and has it running.
void TestTools::motionListClickAndDoubleClick()
{
    QListWidget *list = Control1->ListBox1;
    QListWidgetItem *width = list->item(10);
    list->scrollToItem(width);
    const QPoint at = list->visualItemRect(width).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    // This is the value the last row of interpolationMapping set, so a click in the motion list
    // must not disturb it, and this test has to run after that one.
    QCOMPARE(Vimorella1->FloatAnimation1->interpolation(), TInterpolationType::Sinusoidal);
    QCOMPARE(Vimorella1->FloatAnimation1->propertyName(), QStringLiteral("RotationAngle.Y"));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(Vimorella1->FloatAnimation1->propertyName(), QStringLiteral("Width"));
    QVERIFY(Vimorella1->FloatAnimation1->running());
    // Row 5 is RotationAngle.Y, the motion selected at the start. Calling the handler directly
    // shows that it goes by the list's current row.
    list->setCurrentRow(5);
    Control1->ListBox1DblClick();
    QCOMPARE(Vimorella1->FloatAnimation1->propertyName(), QStringLiteral("RotationAngle.Y"));
    // The width is set only after the animation has gone back to the angle, because while it
    // drives Width its next frame could overwrite the value.
    Vimorella1->Layer3D3->setWidth(0.02f);
}

void TestTools::durationBoxes_data()
{
    QTest::addColumn<int>("seconds");
    QTest::newRow("1 s") << 1;
    QTest::newRow("5 s") << 5;
    QTest::newRow("60 s") << 60;
    QTest::newRow("360 s") << 360;
}

// SpinBox2 sets the timer, which counts in milliseconds, so 5 becomes 5000; SpinBox1 sets the
// animation's duration, which stays in seconds as a double.
void TestTools::durationBoxes()
{
    QFETCH(int, seconds);
    Control1->SpinBox2->setValue(seconds);
    QCOMPARE(Vimorella1->Timer1->interval(), seconds * 1000);
    // SpinBox1 ends at 60 and would clamp 360, so the last row checks the timer alone.
    if (seconds <= 60) {
        Control1->SpinBox1->setValue(seconds);
        QCOMPARE(Vimorella1->FloatAnimation1->duration(), double(seconds));
    }
}

// The radio buttons decide where a chosen colour goes, and the click handlers of both the field
// and the hue strip take it from the swatch. The swatch is therefore set first and the handler
// called afterwards, once for each target.
void TestTools::colourTarget()
{
    const QColor background = Vimorella1->color();
    Control1->RDLIGHT->setChecked(true);
    Control1->ColorBox1->setColor(QColor(200, 30, 40));
    Control1->ColorQuad1Click();
    QCOMPARE(Vimorella1->Light1->color(), QColor(200, 30, 40));
    QCOMPARE(Vimorella1->Light4->color(), QColor(200, 30, 40));
    QCOMPARE(Vimorella1->color(), background);

    Control1->RDBACK->setChecked(true);
    Control1->ColorBox1->setColor(QColor(10, 90, 160));
    Control1->ColorPicker1Click();
    QCOMPARE(Vimorella1->color(), QColor(10, 90, 160));
    QCOMPARE(Vimorella1->ColorMaterialSource1->color(), QColor(10, 90, 160));
    // The lights still hold the colour from the first half, so choosing a background has not
    // reached them.
    QCOMPARE(Vimorella1->Light2->color(), QColor(200, 30, 40));
    // Choosing the other target applies nothing by itself.
    Control1->RDLIGHT->setChecked(true);
    QCOMPARE(Vimorella1->Light3->color(), QColor(200, 30, 40));

    // The white lights, the white background and the checked RDBACK are put back because the
    // windows live on after this test.
    for (TLight *l : {Vimorella1->Light1, Vimorella1->Light2, Vimorella1->Light3, Vimorella1->Light4})
        l->setColor(Qt::white);
    Vimorella1->setColor(Qt::white);
    Control1->RDBACK->setChecked(true);
}

VIMORELLA_WINDOWS_TEST_MAIN(TestTools)
#include "tst_tools.moc"
