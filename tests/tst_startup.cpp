// Start-up, the stage window's closing and showing, and the error report.
#include "WindowsTestMain.h"

#include "app/Control.h"
#include "app/OpenDialog.h"
#include "help/HelpWin.h"
#include "internet/GetUrl.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/media/TMediaPlayer.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TText3D.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "platform/widgets/TColorBox.h"
#include "platform/widgets/TCornerButton.h"
#include "platform/widgets/TTrackBar.h"

#include <QFileDialog>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QLabel>
#include <QTimer>

// Drives the application's five windows through real Qt events and checks what they hold
// afterwards. Each test gets windows made anew and an empty error record, and reaches both through
// globals such as Control1, Vimorella1 and ErrorReport, so the tests do not depend on one
// another's order. A test that needs the stage shows Control1, then waits for Vimorella1 to be
// exposed, since showing the first brings up the second. From there it sends keys and clicks or
// calls the windows' methods, and reads their public fields.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void createsFiveWindowsInOrder();
    void captionsOnScreenAreTheWindowsOwn();
    void showStateStartValues();
    void firstShowingStagesCubeAndShares();
    void escapeHidesStageAndStopsSharing();
    void showingAgainStagesCubeAfresh();
    void showingWhileVisibleDoesNotRestage();
    void closingToolsWindowEndsEventLoop();
    void errorFromHandlerIsReported();
    void pauseLastsUntilTheShowStartsAgain();
};

void TestStartup::init()
{
    // Emptied before the windows are made, so an error raised while they are being created stays
    // in the record for the test to see.
    ErrorReport::clear();
    CreateWindows();
}

void TestStartup::cleanup()
{
    // Qt Test calls this after a failed test too, so the windows of one test do not outlive it.
    DestroyWindows();
}

void TestStartup::createsFiveWindowsInOrder()
{
    // Comes first because a failed QVERIFY returns from the function, and the lines below
    // dereference these pointers.
    QVERIFY(Control1 && Vimorella1 && GetUrl1 && SetSend1 && HelpWin1);
    QCOMPARE(Control1->windowTitle(), QStringLiteral("Tools"));
    QCOMPARE(Vimorella1->windowTitle(), QStringLiteral("Vimorella 4"));
    QCOMPARE(GetUrl1->windowTitle(), QStringLiteral("Get Photos on the Internet"));
    QCOMPARE(SetSend1->windowTitle(), QStringLiteral("Vimorella Network and Options Settings"));
    QCOMPARE(HelpWin1->windowTitle(), QStringLiteral("Help with Vimorella"));
    // The stage window set the Tools window's swatch while it was created after it.
    QCOMPARE(Control1->ColorBox1->color(), QColor(Qt::white));
    // The Help window placed itself by the stage window, created before it.
    QCOMPARE(HelpWin1->pos(), Vimorella1->pos() + QPoint(50, 50));
    // Nothing shows until the Tools window does.
    for (QWidget *w : {static_cast<QWidget *>(Control1), static_cast<QWidget *>(Vimorella1),
                       static_cast<QWidget *>(GetUrl1), static_cast<QWidget *>(SetSend1),
                       static_cast<QWidget *>(HelpWin1)})
        QVERIFY(!w->isVisible());
    // Measured while the windows are still hidden, so a window manager has had no chance to resize
    // them.
    QCOMPARE(Control1->size(), QSize(207, 678));
    QCOMPARE(Vimorella1->size(), QSize(945, 663));
}

// What the desktop shows as each window's title: the window's caption and nothing added.
void TestStartup::captionsOnScreenAreTheWindowsOwn()
{
    // QSKIP leaves the function at once, so on another platform plugin no window is shown and
    // xprop is not started.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("reads the X11 window property");
    Control1->show();
    HelpWin1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    QVERIFY(QTest::qWaitForWindowExposed(HelpWin1));
    for (QWidget *window : {static_cast<QWidget *>(Control1), static_cast<QWidget *>(Vimorella1),
                            static_cast<QWidget *>(HelpWin1)}) {
        // This compares only Qt's own two copies of the title. Qt's platform layer can append the
        // application's display name to what it hands the desktop, so the property itself is read
        // from the X server as well.
        QCOMPARE(window->windowHandle()->title(), window->windowTitle());
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()),
                                               QStringLiteral("_NET_WM_NAME")});
        // waitForFinished also returns false when xprop cannot be started, and the exit code is
        // read only after a finished run.
        QVERIFY2(xprop.waitForFinished(10000) && xprop.exitCode() == 0, "xprop (x11-utils) is needed");
        // _NET_WM_NAME(UTF8_STRING) = "Tools"
        const QString line = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        // For the line above, the first quote is at index 28 and the size is 35, so mid(29, 5)
        // gives Tools.
        const qsizetype open = line.indexOf(QLatin1Char('"'));
        QVERIFY2(open > 0 && line.endsWith(QLatin1Char('"')), qPrintable(line));
        QCOMPARE(line.mid(open + 1, line.size() - open - 2), window->windowTitle());
    }
    HelpWin1->hide();
}

void TestStartup::showStateStartValues()
{
    TVimorella1 *s = Vimorella1;
    QCOMPARE(s->SKIP_FLG, false);
    QCOMPARE(s->HLDFILT_INDEX, 3);
    QCOMPARE(s->PICTURE_CTN, 0);
    QCOMPARE(s->CURPATH_CTN, 0);
    QCOMPARE(s->MUSIC_CTN, 0);
    QCOMPARE(s->MPLAY_CTN, 0);
    QCOMPARE(s->SHAPE_FLG, 0);
    QCOMPARE(s->HLDDEPTH, 10.0f);
    QCOMPARE(s->HLDHEIGHT, 10.0f);
    QCOMPARE(s->HLDWIDTH, 10.0f);
    QVERIFY(s->CURRENT_PATH.isEmpty());
    QCOMPARE(s->CANCEL_FLG, false);
    // The arrays have their full size from the start: PICTURE_ARR has 193 empty strings while
    // PICTURE_CTN is 0, so its size does not tell how many entries are filled.
    QCOMPARE(int(s->MUSIC_ARR.size()), 93);
    QCOMPARE(int(s->PICTURE_ARR.size()), 193);
    QVERIFY(std::all_of(s->PICTURE_ARR.begin(), s->PICTURE_ARR.end(), [](const QString &p) { return p.isEmpty(); }));
    // Only the start of WKFILTER and the end of WKFILTER2 are pinned; the entries between can
    // change without failing this test.
    QVERIFY(s->WKFILTER.startsWith(QStringLiteral("Bitmap | *.bmp;|")));
    QVERIFY(s->WKFILTER2.endsWith(QStringLiteral("|Phone and Web Pictures | *.heic;*.heif;*.avif;*.webp;*.jxl")));
    QCOMPARE(s->color(), QColor(Qt::white));
    QCOMPARE(s->Timer1->interval(), 5000);
    QCOMPARE(s->Timer2->interval(), 3000);
    // Both timers already run while the stage is hidden, whereas sharing and the cube's animation
    // wait for the first showing.
    QVERIFY(s->Timer1->isActive() && s->Timer2->isActive());
    QVERIFY(!s->TethMangr1->Enabled());
    QVERIFY(!s->TetheringAppProfile1->Enabled());
    QVERIFY(!s->FloatAnimation1->running());
    QCOMPARE(s->Text3D1->width(), 1.0f);
    QCOMPARE(Control1->ROOTPATH, QDir::toNativeSeparators(QDir::currentPath()));
    QCOMPARE(Control1->FILE_DELIM, QString(QDir::separator()));
}

void TestStartup::firstShowingStagesCubeAndShares()
{
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    QVERIFY(Control1->isVisible());
    // The cast gives both sides of QCOMPARE the same pointer type, which its template needs.
    QCOMPARE(Vimorella1->StagedShape(), static_cast<TObject3D *>(Vimorella1->Cube1));
    QCOMPARE(Vimorella1->Cube1->tag(), 1);
    QCOMPARE(Vimorella1->Cube1->width(), 10.0f);
    QCOMPARE(Vimorella1->Cube1->height(), 10.0f);
    QCOMPARE(Vimorella1->Cube1->depth(), 10.0f);
    QCOMPARE(Vimorella1->Cube1->position(), QVector3D(0, 0, 2.5f));
    QCOMPARE(Control1->TrackBar1->value(), 10.0);
    QVERIFY(Vimorella1->FloatAnimation1->running());
    QVERIFY(Vimorella1->TethMangr1->Enabled());
    // The number after the colon must lie from 0 to 149 without leading zeros: 7, 42 and 149
    // match, while 07 and 150 do not.
    QVERIFY(Vimorella1->TetheringAppProfile1->Enabled());
    QVERIFY(QRegularExpression(QStringLiteral("^VimorellaApp1:(\\d|[1-9]\\d|1[0-4]\\d)$"))
                .match(Vimorella1->TetheringAppProfile1->Text()).hasMatch());
}

void TestStartup::escapeHidesStageAndStopsSharing()
{
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    QTest::keyClick(Vimorella1, Qt::Key_Escape);
    QTRY_VERIFY(!Vimorella1->isVisible());
    QVERIFY(Control1->isVisible());
    QVERIFY(!Vimorella1->TethMangr1->Enabled());
    QVERIFY(!Vimorella1->TetheringAppProfile1->Enabled());
    QVERIFY(Vimorella1->MediaPlayer1->State() != TMediaState::Playing);
    // Closing again with nothing playing and sharing off raises nothing.
    Vimorella1->show();
    Vimorella1->close();
    // Qt delivers a close event to a hidden window too, so the closing code runs again here with
    // everything already stopped. The record was emptied in init(), so the check below covers the
    // whole test.
    Vimorella1->close();
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestStartup::showingAgainStagesCubeAfresh()
{
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    // Moves SHAPE_FLG off its start value; without this, the 0 expected after the next showing
    // would prove nothing.
    Vimorella1->Sphere1DblClick();
    QCOMPARE(Vimorella1->SHAPE_FLG, 1);
    Vimorella1->close();
    QVERIFY(!Vimorella1->TethMangr1->Enabled());
    Vimorella1->show();
    // Read with no wait after show(), so the restaging has to be done by the time show() returns.
    QCOMPARE(Vimorella1->SHAPE_FLG, 0);
    QCOMPARE(Vimorella1->StagedShape(), static_cast<TObject3D *>(Vimorella1->Cube1));
    QVERIFY(Vimorella1->TethMangr1->Enabled());
    QVERIFY(Vimorella1->TetheringAppProfile1->Text().startsWith(QStringLiteral("VimorellaApp1:")));
}

void TestStartup::showingWhileVisibleDoesNotRestage()
{
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    Vimorella1->Sphere1DblClick();
    // The window is already visible, so this call must leave the shape alone, unlike a showing
    // that follows a close.
    Vimorella1->show();
    QCOMPARE(Vimorella1->SHAPE_FLG, 1);
}

void TestStartup::closingToolsWindowEndsEventLoop()
{
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    bool timedOut = false;
    // A zero timer fires only once the event loop runs, so the close happens inside exec() and not
    // before it.
    QTimer::singleShot(0, Control1, [] { Control1->close(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If closing the window did not end the loop, exec() would block for good; after 5 seconds
    // this ends it with code 1, which fails the comparison with 0.
    connect(&watchdog, &QTimer::timeout, qApp, [&timedOut] { timedOut = true; qApp->exit(1); });
    watchdog.start(5000);
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!timedOut);
}

void TestStartup::errorFromHandlerIsReported()
{
    QPushButton button;
    connect(&button, &QPushButton::clicked, [] { throw std::runtime_error("Cannot play this file"); });
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(ErrorReport::recorded(), QStringList{QStringLiteral("Cannot play this file")});
    // The program goes on: the same handler reports again.
    QTest::mouseClick(&button, Qt::LeftButton);
    // The same message counts twice, so the record keeps repeats and does not merge them.
    QCOMPARE(ErrorReport::recorded().size(), 2);
}

// Space holds the show still under a note that stays; closing the stage keeps the pause, Open
// still opens its dialog, and a new choice or the next showing of the stage starts the show.
void TestStartup::pauseLastsUntilTheShowStartsAgain()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList pictures;
    for (const QColor colour : {QColor(Qt::red), QColor(Qt::green)}) {
        QImage image(32, 32, QImage::Format_RGB32);
        image.fill(colour);
        // The colour's name without its leading # becomes the file name, so red gives ff0000.png
        // and comes first in the list.
        pictures << dir.filePath(colour.name().mid(1) + QStringLiteral(".png"));
        QVERIFY(image.save(pictures.last()));
    }
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    const auto pauseAndClose = [] {
        Vimorella1->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Vimorella1));
        // Keys go to the widget that has the focus, as typing would, which is why the stage must
        // be the active window first.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(Vimorella1->ShowPaused());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!Vimorella1->isVisible());
    };
    const auto running = [] {
        // running() and paused() are both asked, so an animation held in mid-run does not pass as
        // running.
        return !Vimorella1->ShowPaused() && Vimorella1->Timer1->isActive()
               && Vimorella1->FloatAnimation1->running() && !Vimorella1->FloatAnimation1->paused();
    };

    // Written out rather than left to pauseAndClose, because the note has to be watched between
    // the Space and the Escape.
    Vimorella1->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(Vimorella1));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Past the time a passing note lasts, the note turns quiet and stays.
    auto *note = Vimorella1->findChild<QLabel *>(QStringLiteral("ShowOverlay"));
    QVERIFY(note);
    // Taken right after the key, so that a later change of style marks the moment the note turns
    // quiet.
    const QString passingStyle = note->styleSheet();
    QTRY_VERIFY_WITH_TIMEOUT(note->styleSheet() != passingStyle, 10000);
    QCOMPARE(Vimorella1->OverlayText(), QStringLiteral("Paused"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!Vimorella1->isVisible());
    QVERIFY(Vimorella1->ShowPaused());

    // The real dialog, dismissed as a person would.
    for (int click = 0; click < 3; ++click) {
        bool opened = false;
        QTimer dismiss;
        connect(&dismiss, &QTimer::timeout, [&opened] {
            if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
                opened = true;
                dialog->reject();
            }
        });
        // The click below does not return while the modal dialog is open, so the timer must be
        // running beforehand. It looks every 50 ms until the dialog is the active modal widget,
        // and rejecting it lets the click return. Three rounds show that a dismissed dialog can be
        // opened again.
        dismiss.start(50);
        QTest::mouseClick(Control1->OpenBtn, Qt::LeftButton);
        QVERIFY2(opened, qPrintable(QStringLiteral("click %1").arg(click + 1)));
    }

    // A new choice of two pictures: the motion runs and the first step comes.
    Control1->SpinBox2->setValue(1);
    TOpenDialog::setTestAnswer([&pictures](TOpenDialog &d) {
        d.Files = pictures;
        return true;
    });
    // The answer refers to the local list of pictures and is kept outside this function, so it is
    // removed on every way out, including a failed check, before the list is destroyed.
    const auto noAnswer = qScopeGuard([] { TOpenDialog::setTestAnswer({}); });
    QTest::mouseClick(Control1->OpenBtn, Qt::LeftButton);
    // The stage was closed while paused, so the choice of pictures alone has to lift the pause.
    QVERIFY(running());
    QTRY_COMPARE_WITH_TIMEOUT(Vimorella1->CURRENT_PATH, pictures.first(), 5000);

    // The next showing of the stage starts it too.
    Vimorella1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    // Pauses once more, since the new choice has set the show going and the last showing needs a
    // pause to lift.
    pauseAndClose();
    Vimorella1->show();
    QVERIFY(running());
}

// The class is declared in this source file, so the moc output is included after it; without that,
// its meta-object would be undefined at link time.
VIMORELLA_WINDOWS_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
