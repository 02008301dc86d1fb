// Choosing pictures and music with the Open button, the slide show and the music sequencer.
#include "WindowsTestMain.h"

#include "testpaths.h"
#include "testutils.h"

#include "app/Control.h"
#include "app/OpenDialog.h"
#include "stage/VimorellaM.h"

#include "platform/media/TMediaPlayer.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TSphere.h"
#include "platform/widgets/TCornerButton.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace TestUtils;

namespace {

// The record that a test and answerAsTold share. The test fills in accept, files, filterIndex and
// whileOpen before it presses Open; title, filter and preselected travel the other way and hold
// what the handler gave the dialog.
struct DialogAnswer {
    bool accept = true;
    QStringList files;
    // Filter positions count from 1, as HLDFILT_INDEX does, while the list from
    // TOpenDialog::nameFilters counts from 0: position 15 is filters.at(14).
    int filterIndex = 3;
    // What the dialog was set up with.
    QString title;
    QString filter;
    // Copied before the answer overwrites FilterIndex, so it is the position the handler asked for
    // and not the one the test returns.
    int preselected = 0;
    // What the person does while the dialog is open.
    std::function<void(TOpenDialog &)> whileOpen;
};

// One global, because the answer function installed in initTestCase has no other link to the
// running test. It outlives each test, so values left here are seen by the next one.
DialogAnswer g_answer;

// The dialog's answer in these tests, unless a test lets the real dialog open.
bool answerAsTold(TOpenDialog &d)
{
    g_answer.title = d.Title;
    g_answer.filter = d.Filter;
    g_answer.preselected = d.FilterIndex;
    // Runs before the accept check, so a test can act in a dialog that it then cancels.
    if (g_answer.whileOpen)
        g_answer.whileOpen(d);
    // A cancel returns with Files and FilterIndex untouched, so whatever files or position the
    // test set are dropped.
    if (!g_answer.accept)
        return false;
    d.Files = g_answer.files;
    d.FilterIndex = g_answer.filterIndex;
    return true;
}

// Sets the three answer fields and leaves whileOpen as it is; a test that installs whileOpen has
// to clear it itself.
void answerDialog(const QStringList &files, int filterIndex = 3, bool accept = true)
{
    g_answer.accept = accept;
    g_answer.files = files;
    g_answer.filterIndex = filterIndex;
}

// A short WAV: a quiet tone.
QString writeWav(const QString &path, int milliseconds)
{
    // An empty string means the file could not be written, which callers check with isEmpty().
    return writeFile(path, wavTone(milliseconds, 8000)) ? path : QString();
}

// Runs the music sequencer's tick every 150 ms (quicker than its 3 s, same steps) and notes
// each track as the player gets it under way, until `done` holds or time runs out. The
// player answers asynchronously, so a slow machine only makes this take longer.
QStringList runSequencer(int limitMs, const std::function<bool()> &done)
{
    QStringList started;
    // The lambda holds a reference to the local list, so the connection has to be cut before this
    // function returns; a later track would otherwise write into a dead object.
    const auto noted = QObject::connect(Vimorella1->MediaPlayer1, &TMediaPlayer::started, Vimorella1,
                                        [&](const QString &path) { started << QFileInfo(path).fileName(); });
    QElapsedTimer clock;
    clock.start();
    // The condition is checked before each tick, so one that already holds gives an empty list
    // without a tick. The time limit ends the loop without failing; callers find out by comparing
    // the result.
    while (clock.elapsed() < limitMs && !done()) {
        Vimorella1->Timer2Timer();
        // Waiting here runs the event loop, which lets the player's answers arrive between two
        // ticks.
        QTest::qWait(150);
    }
    QObject::disconnect(noted);
    return started;
}

// Both halves are needed: MPLAY_CTN reaches MUSIC_CTN when the last track is started, so the count
// alone would cut that track off while it still plays.
bool listPlayedThrough()
{
    return Vimorella1->MPLAY_CTN >= Vimorella1->MUSIC_CTN
           && Vimorella1->MediaPlayer1->State() != TMediaState::Playing;
}

} // namespace

// The class carries Q_OBJECT but is declared in a .cpp file, which is why the generated
// tst_playlists.moc is included at the end.
class TestPlaylists : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this first slot once before the tests, cleanupTestCase once after them, and
    // init before each test function and again for each data row. The others run in the order
    // declared here, and a slot ending in _data supplies the rows for its namesake.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void inStrRev_data();
    void inStrRev();
    void extensionRule_data();
    void extensionRule();
    void dialogSetUp();
    void typedNamesWhateverTheFilter();
    void singleMusicFile();
    void singlePictureShowsAtOnce();
    void phonePicturesOpenUpright_data();
    void phonePicturesOpenUpright();
    void pictureTheDialogPointsAtIsReadMeanwhile_data();
    void pictureTheDialogPointsAtIsReadMeanwhile();
    void severalMixedFiles();
    void severalKeepTheOtherList_data();
    void severalKeepTheOtherList();
    void onePictureAmongSeveral();
    void cancelKeepsEverything();
    void tooManyFilesAreRefusedWithAMessage();
    void shorterListLeavesOldEntries();
    void slideShowSteps_data();
    void slideShowSteps();
    void newListMidShow();
    void openStartsMusicWhenIdle();
    void sequencerPlaysEachFormatInOrder();
    void sequencerRetriesABadTrack();
    void closingStageStopsMusicAndNextTrackFollows();
    void openThatCannotPlayReachesErrorReport();
    void musicStartsWhileTheStageAnimatesOnABusyMachine();

private:
    // Shared by the whole run and removed with the object. A file written by one test is still
    // there for the next, so a test that needs a missing file must use a name no other test
    // writes.
    QTemporaryDir m_dir;
    // Builds a path and creates nothing; many tests pass names of files that do not exist, since
    // sorting into the lists goes by name.
    QString file(const QString &name) const { return m_dir.filePath(name); }
};

void TestPlaylists::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Installed before any button can be pressed; without it Open would show a real modal dialog
    // and wait for a person.
    TOpenDialog::setTestAnswer(answerAsTold);
    CreateWindows();
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    // The tests drive the two timers' steps themselves.
    Vimorella1->Timer1->stop();
    // With both timers stopped, the counts and the current picture move just when a test calls
    // Timer1Timer or Timer2Timer, so exact values can be compared.
    Vimorella1->Timer2->stop();
}

void TestPlaylists::cleanupTestCase()
{
    DestroyWindows();
    // An empty function takes the test answer out again, the same call typedNamesWhateverTheFilter
    // uses to get the real dialog.
    TOpenDialog::setTestAnswer({});
}

void TestPlaylists::init()
{
    // Picture work left over from the previous test is waited out before the reset below, so that
    // it cannot land in the next test. A failure here makes Qt Test skip the test function.
    QVERIFY(picturesSettled());
    // Cleared after the wait above, so a message that late picture work produces does not count
    // against the coming test.
    ErrorReport::clear();
    Vimorella1->MediaPlayer1->Stop();
    TVimorella1 *s = Vimorella1;
    // Just the counts go back to zero. The arrays keep their old paths, so entries beyond a count
    // may be leftovers and tests must not read meaning into them.
    s->PICTURE_CTN = s->CURPATH_CTN = s->MUSIC_CTN = s->MPLAY_CTN = 0;
    s->CURRENT_PATH.clear();
    // dialogSetUp and cancelKeepsEverything compare against this 3.
    s->HLDFILT_INDEX = 3;
    // Some tests close the stage window and may leave it closed.
    if (!s->isVisible())
        s->show();
    // Each test starts with the cube staged. musicStartsWhileTheStageAnimatesOnABusyMachine also
    // counts on this to have FloatAnimation1 running.
    s->Cube1DblClick();
}

void TestPlaylists::inStrRev_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ch");
    QTest::addColumn<int>("expected");
    // Results are positions counted from 1, with -1 for a character that is not there. Zero is not
    // a result in these rows.
    QTest::newRow("empty") << "" << "." << -1;
    QTest::newRow("absent") << "abc" << "." << -1;
    QTest::newRow("first") << ".abc" << "." << 1;
    QTest::newRow("last") << "abc." << "." << 4;
    QTest::newRow("last of several") << "a.b.c" << "." << 4;
    QTest::newRow("case matters") << "aXbx" << "X" << 2;
    QTest::newRow("slash") << "http://host/Pictures/a.JPG" << "/" << 21;
}

void TestPlaylists::inStrRev()
{
    QFETCH(QString, text);
    QFETCH(QString, ch);
    QFETCH(int, expected);
    // The column holds a one-character string, because the function takes a single character.
    QCOMPARE(Vimorella1->InStrRev(text, ch.at(0)), expected);
}

void TestPlaylists::extensionRule_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("music");
    QTest::newRow("upper-case MP3") << "song.MP3" << true;
    QTest::newRow("wav") << "a.wav" << true;
    QTest::newRow("rmi") << "a.Rmi" << true;
    QTest::newRow("mid") << "a.mid" << true;
    QTest::newRow("wma") << "a.WMA" << true;
    QTest::newRow("mp4") << "a.mp4" << true;
    QTest::newRow("jpg") << "a.jpg" << false;
    // The text after the last dot decides: this name ends in "jpg" and is a picture, while the
    // next row ends in "mp3" and is music.
    QTest::newRow(".mp3.jpg is a picture") << "a.mp3.jpg" << false;
    QTest::newRow(".jpg.mp3 is music") << "a.jpg.mp3" << true;
    QTest::newRow("no dot") << "noextension" << false;
    // What follows the last dot is "mp3/noextension", which is no music extension, so the file
    // counts as a picture.
    QTest::newRow("dot in folder") << "dir.mp3/noextension" << false;
    // The blank belongs to the extension and is not trimmed, so "mp3 " does not match. Whatever is
    // not recognised as music goes to the picture list.
    QTest::newRow("mp3 with blank") << "a.mp3 " << false;
    QTest::newRow("only a dot") << "a." << false;
}

void TestPlaylists::extensionRule()
{
    QFETCH(QString, name);
    QFETCH(bool, music);
    // Through the real handler: two files, a known picture and the one under test.
    QDir(m_dir.path()).mkpath(QStringLiteral("dir.mp3"));
    // The known picture makes this a choice of several files, which fills the lists; a single
    // picture would be shown without being listed. It also takes place 0, so a second picture must
    // land in PICTURE_ARR[1].
    answerDialog({file(QStringLiteral("first.png")), file(name)});
    Control1->OpenBtnClick();
    if (music) {
        QCOMPARE(Vimorella1->MUSIC_CTN, 1);
        QCOMPARE(Vimorella1->MUSIC_ARR[0], file(name));
        QCOMPARE(Vimorella1->PICTURE_CTN, 1);
    } else {
        QCOMPARE(Vimorella1->MUSIC_CTN, 0);
        QCOMPARE(Vimorella1->PICTURE_CTN, 2);
        QCOMPARE(Vimorella1->PICTURE_ARR[1], file(name));
    }
}

void TestPlaylists::dialogSetUp()
{
    // Cancelling is enough here, because answerAsTold notes the title, filter and position before
    // it looks at accept.
    answerDialog({}, 3, false);
    Control1->OpenBtnClick();
    QCOMPARE(g_answer.title, QStringLiteral("Use Shift and Control Keys for Multiple Selections"));
    QCOMPARE(g_answer.preselected, 3);
    const QStringList filters = TOpenDialog::nameFilters(g_answer.filter);
    // The phone and web formats come last, so the positions before them stay as they were.
    QCOMPARE(filters.size(), 17);
    QCOMPARE(filters.at(0), QStringLiteral("Bitmap (*.bmp)"));
    QCOMPARE(filters.at(8), QStringLiteral("All Picture Files (*.bmp *.ico *.jpg *.jpeg *.png *.gif *.tif *.wmp "
                                           "*.heic *.heif *.avif *.webp *.jxl)"));
    QCOMPARE(filters.at(14), QStringLiteral("All Audio Files (*.wma *.mid *.rmi *.wav *.mp3 *.mp4)"));
    QVERIFY(filters.at(15).startsWith(QStringLiteral("Both File Types (*.bmp ")));
    QVERIFY(filters.at(15).contains(QStringLiteral("*.heic")));
    QCOMPARE(filters.at(16), QStringLiteral("Phone and Web Pictures (*.heic *.heif *.avif *.webp *.jxl)"));
    // The accepted position is kept for the next opening; a cancel keeps it.
    answerDialog({file(QStringLiteral("x.mp3"))}, 15);
    Control1->OpenBtnClick();
    QCOMPARE(Vimorella1->HLDFILT_INDEX, 15);
    // Position 2 comes with a cancel and must have no effect: the dialog opens with 15 from the
    // accepted choice before, and 15 is still held afterwards.
    answerDialog({}, 2, false);
    Control1->OpenBtnClick();
    QCOMPARE(g_answer.preselected, 15);
    QCOMPARE(Vimorella1->HLDFILT_INDEX, 15);
}

// Names typed into the real dialog are all chosen, whichever filter it shows.
void TestPlaylists::typedNamesWhateverTheFilter()
{
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    QVERIFY(red.save(file(QStringLiteral("red.jpg"))));
    QVERIFY(!writeWav(file(QStringLiteral("tD.wav")), 200).isEmpty());
    Vimorella1->HLDFILT_INDEX = 15;   // All Audio Files
    // Takes the test answer out so that the real dialog opens; the guard below puts it back even
    // when a check returns early, or later tests would hang on a real dialog.
    TOpenDialog::setTestAnswer({});
    const auto answerAgain = qScopeGuard([] { TOpenDialog::setTestAnswer(answerAsTold); });

    bool typed = false;
    // The click on Open does not return while the modal dialog is up, so the typing has to come
    // from a timer that fires inside the dialog's own event loop.
    QTimer person;
    connect(&person, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // The timer keeps firing every 50 ms, also during the wait for the file list below.
        // Setting typed before that wait keeps a second call from typing the names again.
        if (!dialog || typed)
            return;
        typed = true;
        dialog->setDirectory(m_dir.path());
        auto *names = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        auto *listed = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
        // Gives the folder up to 10 seconds to list its files. On failure the dialog is rejected,
        // so the click returns and the counts below fail instead of the test hanging.
        if (!names || !listed || !QTest::qWaitFor([listed] { return listed->model()->rowCount(listed->rootIndex()) > 0; }, 10000)) {
            dialog->reject();
            return;
        }
        names->setFocus();
        // Each name is in quotes, the form QFileDialog reads as several files. The audio filter in
        // force does not match red.jpg, which must be chosen all the same.
        QTest::keyClicks(names, QStringLiteral("\"red.jpg\" \"tD.wav\""));
        QTest::keyClick(names, Qt::Key_Return);
    });
    person.start(50);
    QTest::mouseClick(Control1->OpenBtn, Qt::LeftButton);
    QVERIFY(typed);
    QCOMPARE(Vimorella1->PICTURE_CTN, 1);
    QCOMPARE(Vimorella1->PICTURE_ARR[0], file(QStringLiteral("red.jpg")));
    QCOMPARE(Vimorella1->MUSIC_CTN, 1);
    QCOMPARE(Vimorella1->MUSIC_ARR[0], file(QStringLiteral("tD.wav")));
    QCOMPARE(Vimorella1->HLDFILT_INDEX, 15);
}

void TestPlaylists::singleMusicFile()
{
    // Made-up counts that a reset would wipe out; a single music file must leave the picture list
    // and the show's place alone.
    Vimorella1->PICTURE_CTN = 4;
    Vimorella1->CURPATH_CTN = 2;
    answerDialog({file(QStringLiteral("missing/song.MP3"))});
    Control1->OpenBtnClick();
    QCOMPARE(Vimorella1->MUSIC_CTN, 1);
    QCOMPARE(Vimorella1->MPLAY_CTN, 0);   // the file does not exist, so nothing started
    QCOMPARE(Vimorella1->MUSIC_ARR[0], file(QStringLiteral("missing/song.MP3")));
    QCOMPARE(Vimorella1->PICTURE_CTN, 4);
    QCOMPARE(Vimorella1->CURPATH_CTN, 2);
    // A music file that does not exist is passed over in silence, unlike the unreadable one in
    // openThatCannotPlayReachesErrorReport.
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestPlaylists::singlePictureShowsAtOnce()
{
    QImage image(20, 10, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(image.save(file(QStringLiteral("one.png"))));
    // With the sphere staged the new picture is looked for in LightMaterialSource2; the tests that
    // stage the cube look in LightMaterialSource1.
    Vimorella1->Sphere1DblClick();
    // The values 3, 1 and "kept" must survive: a single picture is shown without joining the list
    // or moving the slide show.
    Vimorella1->PICTURE_CTN = 3;
    Vimorella1->CURPATH_CTN = 1;
    Vimorella1->CURRENT_PATH = QStringLiteral("kept");
    // Open has to bring the stage window back by itself, which the visibility check below proves.
    Vimorella1->close();
    answerDialog({file(QStringLiteral("one.png"))});
    Control1->OpenBtnClick();
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource2->texture().size(), QSize(20, 10));
    QVERIFY(Vimorella1->isVisible());
    // Showing the stage window again staged the cube afresh.
    QCOMPARE(Vimorella1->SHAPE_FLG, 0);
    QCOMPARE(Vimorella1->PICTURE_CTN, 3);
    QCOMPARE(Vimorella1->CURPATH_CTN, 1);
    QCOMPARE(Vimorella1->CURRENT_PATH, QStringLiteral("kept"));
}

void TestPlaylists::phonePicturesOpenUpright_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"quadrants.heic", "quadrants.avif", "quadrants.webp", "quadrants.jxl",
                             "quadrants_exif_orientation_6.webp"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Chosen with Open like any picture: on the staged shape, upright, in its colours (red,
// green over blue, white).
void TestPlaylists::phonePicturesOpenUpright()
{
    QFETCH(QString, name);
    Vimorella1->Cube1DblClick();
    answerDialog({QStringLiteral(VIMORELLA_FIXTURE_DIR "/phone/") + name});
    Control1->OpenBtnClick();
    QVERIFY(picturesSettled());
    QVERIFY(ErrorReport::recorded().isEmpty());
    const QImage texture = Vimorella1->LightMaterialSource1->texture();
    // The same size is expected of each row, including the one named for EXIF orientation 6. That
    // value calls for a quarter turn, which swaps width and height, so a skipped turn would show
    // here.
    QCOMPARE(texture.size(), QSize(64, 48));
    // quadrantsDiffer gives an empty text when the colours match and otherwise serves as the
    // failure message.
    QVERIFY2(quadrantsDiffer(texture).isEmpty(), qPrintable(quadrantsDiffer(texture)));
}

void TestPlaylists::pictureTheDialogPointsAtIsReadMeanwhile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<int>("passedOver"); // pictures pointed at just before, one after another
    QTest::addColumn<bool>("show");       // a slide show whose next picture is made ready
    QTest::newRow("a picture, opened") << "pointed.bmp" << true << 0 << true;
    QTest::newRow("a picture, cancelled") << "pointed.bmp" << false << 0 << true;
    QTest::newRow("music") << "pointed.wav" << false << 0 << true;
    QTest::newRow("the last of a run down a folder") << "pointed.bmp" << true << 6 << true;
    // Nothing to make ready afterwards: the picture read for the dialog is let go.
    QTest::newRow("a picture, cancelled, no show") << "pointed.bmp" << false << 0 << false;
}

// The picture the Open dialog points at is read while the dialog is open and shown as soon
// as it closes; afterwards the slide show's next picture is made ready again.
void TestPlaylists::pictureTheDialogPointsAtIsReadMeanwhile()
{
    QFETCH(QString, name);
    QFETCH(bool, accept);
    QFETCH(int, passedOver);
    QFETCH(bool, show);
    const bool music = name.endsWith(QLatin1String(".wav"));
    // Returns the path, or an empty string when saving fails. Distinct sizes and colours let the
    // checks tell which picture reached the stage.
    const auto writeBmp = [this](const QString &name, QColor colour, QSize size) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        return image.save(file(name), "BMP") ? file(name) : QString();
    };
    const QString pointed = music ? writeWav(file(name), 200) : writeBmp(name, QColor(0, 200, 0), QSize(50, 20));
    const QString next = writeBmp(QStringLiteral("show-next.bmp"), QColor(200, 0, 0), QSize(30, 30));
    QVERIFY(!pointed.isEmpty() && !next.isEmpty());
    if (show)
        QVERIFY(showWithNextReady(file(QStringLiteral("show-first.bmp")), next));

    bool readMeanwhile = false;
    g_answer.whileOpen = [&](TOpenDialog &d) {
        // Taken before the file is replaced, so that the new one can be given the same time.
        const QDateTime written = QFileInfo(pointed).lastModified();
        // Points at several pictures without pausing between them; the last one must still be the
        // one that ends up ready.
        for (int i = 0; i < passedOver; ++i)
            emit d.PathHighlighted(writeBmp(QStringLiteral("passed%1.bmp").arg(i), Qt::gray, QSize(40, 40)));
        emit d.PathHighlighted(pointed);
        if (music) { // nothing is read for it, and the show's picture stays ready
            readMeanwhile = Vimorella1->PictureAhead() == (show ? next : QString());
            return;
        }
        readMeanwhile = QTest::qWaitFor([&] { return Vimorella1->PictureAhead() == pointed; }, 10000);
        // Another colour at the same size and time passes for the file read: the colour
        // shown then tells which was used.
        QFile::remove(pointed);
        writeBmp(name, QColor(0, 0, 200), QSize(50, 20));
        QFile rewritten(pointed);
        // The time is set after writing, because writing changes it; ReadWrite opens the file
        // without emptying it. If either step fails the swap proves nothing, so the test is made
        // to fail.
        if (!rewritten.open(QIODevice::ReadWrite) || !rewritten.setFileTime(written, QFileDevice::FileModificationTime))
            readMeanwhile = false;
    };
    // The function refers to locals of this test and g_answer outlives them, so it must be cleared
    // on each way out.
    const auto forget = qScopeGuard([] { g_answer.whileOpen = {}; });
    answerDialog(accept ? QStringList{pointed} : QStringList{}, 3, accept);
    Control1->OpenBtnClick();
    QVERIFY(readMeanwhile);
    if (accept) {
        QVERIFY(picturesSettled());
        const QImage texture = Vimorella1->LightMaterialSource1->texture();
        QCOMPARE(texture.size(), QSize(50, 20));
        // Green means the picture read while the dialog was open was used, blue that the file was
        // read again. The mask leaves out alpha.
        QCOMPARE(texture.pixel(5, 5) & 0xFFFFFF, qRgb(0, 200, 0) & 0xFFFFFF);
    }
    // Reading ahead goes on in the background, so this retries: the show's next picture has to
    // return, or nothing stay ready when there is no show.
    QTRY_COMPARE(Vimorella1->PictureAhead(), show ? next : QString());
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestPlaylists::severalMixedFiles()
{
    // Sphere, stopped animation and another list row are chosen as a start that differs from the
    // result, so the checks show that opening several files stages the cube and starts its X
    // rotation again.
    Vimorella1->Sphere1DblClick();
    Vimorella1->FloatAnimation1->setEnabled(false);
    Control1->ListBox1->setCurrentRow(4);
    const QStringList files = {file(QStringLiteral("a.jpg")), file(QStringLiteral("b.mp3")),
                               file(QStringLiteral("c.png")), file(QStringLiteral("d.wav")),
                               file(QStringLiteral("e.gif"))};
    answerDialog(files, 16);
    Control1->OpenBtnClick();
    QCOMPARE(Vimorella1->SHAPE_FLG, 0);
    QVERIFY(Vimorella1->FloatAnimation1->running());
    QCOMPARE(Vimorella1->FloatAnimation1->propertyName(), QStringLiteral("RotationAngle.X"));
    // Order within each kind is kept: files 0, 2 and 4 become pictures 0, 1 and 2, and files 1 and
    // 3 become music 0 and 1.
    QCOMPARE(Vimorella1->PICTURE_CTN, 3);
    QCOMPARE(Vimorella1->CURPATH_CTN, 0);
    QCOMPARE(Vimorella1->PICTURE_ARR[0], files[0]);
    QCOMPARE(Vimorella1->PICTURE_ARR[1], files[2]);
    QCOMPARE(Vimorella1->PICTURE_ARR[2], files[4]);
    QCOMPARE(Vimorella1->MUSIC_CTN, 2);
    QCOMPARE(Vimorella1->MUSIC_ARR[1], files[3]);
    QCOMPARE(Vimorella1->HLDFILT_INDEX, 16);
    Control1->ListBox1->setCurrentRow(5);
    Control1->ListBox1DblClick();
}

void TestPlaylists::severalKeepTheOtherList_data()
{
    QTest::addColumn<bool>("music");
    QTest::newRow("all music") << true;
    QTest::newRow("all pictures") << false;
}

void TestPlaylists::severalKeepTheOtherList()
{
    QFETCH(bool, music);
    TVimorella1 *s = Vimorella1;
    s->PICTURE_CTN = 5;
    s->CURPATH_CTN = 3;
    s->MUSIC_CTN = 4;
    // Four of four tracks started stands for a list that is played through; picking pictures must
    // not rewind it.
    s->MPLAY_CTN = 4;
    const QString ext = music ? QStringLiteral("mp3") : QStringLiteral("png");
    answerDialog({file(QStringLiteral("x1.") + ext), file(QStringLiteral("x2.") + ext)});
    Control1->OpenBtnClick();
    if (music) {
        QCOMPARE(s->MUSIC_CTN, 2);
        // The new list starts from its beginning. The count stays at 0 because x1.mp3 does not
        // exist and so nothing was started.
        QCOMPARE(s->MPLAY_CTN, 0);
        QCOMPARE(s->PICTURE_CTN, 5);
        QCOMPARE(s->CURPATH_CTN, 3);
    } else {
        QCOMPARE(s->PICTURE_CTN, 2);
        QCOMPARE(s->CURPATH_CTN, 0);
        QCOMPARE(s->MUSIC_CTN, 4);
        QCOMPARE(s->MPLAY_CTN, 4);
    }
}

void TestPlaylists::onePictureAmongSeveral()
{
    answerDialog({file(QStringLiteral("a.mp3")), file(QStringLiteral("only.jpg"))});
    Control1->OpenBtnClick();
    QCOMPARE(Vimorella1->PICTURE_CTN, 1);
    // The slide show needs at least two pictures.
    Vimorella1->Timer1Timer();
    // init cleared this path, so an empty one shows that the tick did not step at all.
    QVERIFY(Vimorella1->CURRENT_PATH.isEmpty());
    QCOMPARE(Vimorella1->CURPATH_CTN, 0);
}

void TestPlaylists::cancelKeepsEverything()
{
    Vimorella1->PICTURE_CTN = 2;
    Vimorella1->MUSIC_CTN = 1;
    Vimorella1->MPLAY_CTN = 1;
    // A file and position 9 are supplied on purpose; the cancel must keep both from reaching the
    // lists and HLDFILT_INDEX.
    answerDialog({file(QStringLiteral("x.mp3"))}, 9, false);
    Control1->OpenBtnClick();
    QCOMPARE(Vimorella1->PICTURE_CTN, 2);
    QCOMPARE(Vimorella1->MUSIC_CTN, 1);
    QCOMPARE(Vimorella1->MPLAY_CTN, 1);
    QCOMPARE(Vimorella1->HLDFILT_INDEX, 3);
}

void TestPlaylists::tooManyFilesAreRefusedWithAMessage()
{
    QStringList files;
    for (int i = 0; i < 200; ++i)
        files << file(QStringLiteral("p%1.jpg").arg(i));
    for (int i = 0; i < 95; ++i)
        files << file(QStringLiteral("m%1.mid").arg(i));
    answerDialog(files);
    Control1->OpenBtnClick();
    // The picture list takes 193 entries and the music list 93. Of 200 pictures 7 are left over,
    // and of 95 music files 2; the first ones in order are kept, up to index 192 and 92.
    QCOMPARE(Vimorella1->PICTURE_CTN, 193);
    QCOMPARE(Vimorella1->MUSIC_CTN, 93);
    QCOMPARE(Vimorella1->PICTURE_ARR[192], file(QStringLiteral("p192.jpg")));
    QCOMPARE(Vimorella1->MUSIC_ARR[92], file(QStringLiteral("m92.mid")));
    // Both overflows are told in one message, not one per file or per list.
    QCOMPARE(ErrorReport::recorded().size(), 1);
    QVERIFY(ErrorReport::recorded().first().contains(QStringLiteral("7 pictures")));
    QVERIFY(ErrorReport::recorded().first().contains(QStringLiteral("2 music files")));
}

void TestPlaylists::shorterListLeavesOldEntries()
{
    answerDialog({file(QStringLiteral("1.png")), file(QStringLiteral("2.png")), file(QStringLiteral("3.png"))});
    Control1->OpenBtnClick();
    answerDialog({file(QStringLiteral("n1.png")), file(QStringLiteral("n2.png"))});
    Control1->OpenBtnClick();
    QCOMPARE(Vimorella1->PICTURE_CTN, 2);
    // The third entry of the first list is still in the array, which shows that PICTURE_CTN alone
    // marks where the list ends.
    QCOMPARE(Vimorella1->PICTURE_ARR[2], file(QStringLiteral("3.png")));
    QStringList shown;
    // Four ticks go twice round a list of two; old entry 3.png would turn up on the third tick if
    // the old length were still in use.
    for (int i = 0; i < 4; ++i) {
        Vimorella1->Timer1Timer();
        shown << QFileInfo(Vimorella1->CURRENT_PATH).fileName();
    }
    // The extra parentheses keep the commas inside the braces from being read as further arguments
    // of the macro.
    QCOMPARE(shown, (QStringList{"n1.png", "n2.png", "n1.png", "n2.png"}));
}

void TestPlaylists::slideShowSteps_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("order");
    QTest::newRow("none") << 0 << "";
    QTest::newRow("one") << 1 << "";
    QTest::newRow("two") << 2 << "0 1 0 1 0 1 0";
    QTest::newRow("three") << 3 << "0 1 2 0 1 2 0";
}

void TestPlaylists::slideShowSteps()
{
    QFETCH(int, count);
    QFETCH(QString, order);
    QStringList pictures;
    for (int i = 0; i < 3; ++i) {
        // The width carries the picture's number: 8, 9 and 10 pixels for 0, 1 and 2. Subtracting 8
        // from the texture's width below gives it back.
        QImage image(8 + i, 8, QImage::Format_RGB32);
        image.fill(QColor(80 * i, 100, 100));
        const QString path = file(QStringLiteral("show%1.png").arg(i));
        QVERIFY(image.save(path));
        // All three places are filled whatever the count is, so a show that ran past its count
        // would put a wrong number into the order.
        Vimorella1->PICTURE_ARR[size_t(i)] = path;
    }
    Vimorella1->PICTURE_CTN = count;
    Vimorella1->CURPATH_CTN = 0;
    QStringList shown;
    for (int tick = 0; tick < 7; ++tick) {
        Vimorella1->Timer1Timer();
        QVERIFY(picturesSettled());
        // With no picture or just one the path stays empty, nothing is noted, and the joined text
        // equals the empty order of those rows.
        if (!Vimorella1->CURRENT_PATH.isEmpty()) {
            shown << QString::number(Vimorella1->LightMaterialSource1->texture().width() - 8);
            // After a step the count lies between 1 and the list's length. It goes back to 1 when
            // the show wraps to the first picture, and the full length is a valid resting value.
            QVERIFY(Vimorella1->CURPATH_CTN >= 1 && Vimorella1->CURPATH_CTN <= count);
            QVERIFY(!Vimorella1->SKIP_FLG);
        }
    }
    QCOMPARE(shown.join(QLatin1Char(' ')), order);
}

void TestPlaylists::newListMidShow()
{
    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << file(QStringLiteral("old%1.png").arg(i));
    answerDialog(eight);
    Control1->OpenBtnClick();
    // Five ticks show old0 to old4 and leave the show at place 5, beyond the end of the
    // three-picture list chosen next. The next tick must begin at new0.
    for (int i = 0; i < 5; ++i)
        Vimorella1->Timer1Timer();
    QCOMPARE(QFileInfo(Vimorella1->CURRENT_PATH).fileName(), QStringLiteral("old4.png"));
    answerDialog({file(QStringLiteral("new0.png")), file(QStringLiteral("new1.png")), file(QStringLiteral("new2.png"))});
    Control1->OpenBtnClick();
    Vimorella1->Timer1Timer();
    QCOMPARE(QFileInfo(Vimorella1->CURRENT_PATH).fileName(), QStringLiteral("new0.png"));
}

void TestPlaylists::openStartsMusicWhenIdle()
{
    const QString a = writeWav(file(QStringLiteral("idle-a.wav")), 1500);
    const QString b = writeWav(file(QStringLiteral("idle-b.WAV")), 1500);
    answerDialog({a, b});
    Control1->OpenBtnClick();
    // MPLAY_CTN counts the tracks started, so it is also the index of the next one: 1 means that a
    // is under way and b comes next.
    QCOMPARE(Vimorella1->MPLAY_CTN, 1);
    QCOMPARE(Vimorella1->MediaPlayer1->State(), TMediaState::Playing);
    QCOMPARE(Vimorella1->MediaPlayer1->FileName(), a);
    // The state turns to Playing at once, but the position moves only after the player has loaded
    // the file, hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(Vimorella1->MediaPlayer1->CurrentTime() > 0, 15000);
    // Music playing: a new choice starts nothing at once.
    answerDialog({b});
    Control1->OpenBtnClick();
    // The list is replaced and its count rewound to 0 while the player goes on with a; the new
    // list has to wait for a later tick.
    QCOMPARE(Vimorella1->MPLAY_CTN, 0);
    QCOMPARE(Vimorella1->MediaPlayer1->FileName(), a);
    Vimorella1->MediaPlayer1->Stop();
    // A list that has played through: open and cancel start nothing.
    Vimorella1->MPLAY_CTN = Vimorella1->MUSIC_CTN;
    answerDialog({}, 3, false);
    Control1->OpenBtnClick();
    QVERIFY(Vimorella1->MediaPlayer1->State() != TMediaState::Playing);
}

void TestPlaylists::sequencerPlaysEachFormatInOrder()
{
    QStringList tracks = {writeWav(file(QStringLiteral("seq.wav")), 700)};
    for (const char *name : {"tone.mp3", "tone.wma", "tone.mid", "tone.rmi", "tone.mp4"}) {
        // A fixture is looked for in the fixture folder first and then in its media subfolder; the
        // loop below names the path that is in neither.
        const QString path = QStringLiteral(VIMORELLA_FIXTURE_DIR "/") + QString::fromLatin1(name);
        if (QFileInfo::exists(path))
            tracks << path;
        else
            tracks << QStringLiteral(VIMORELLA_FIXTURE_DIR "/media/") + QString::fromLatin1(name);
    }
    for (const QString &t : tracks)
        QVERIFY2(QFileInfo::exists(t), qPrintable(t));
    for (int i = 0; i < tracks.size(); ++i)
        Vimorella1->MUSIC_ARR[size_t(i)] = tracks.at(i);
    Vimorella1->MUSIC_CTN = int(tracks.size());
    Vimorella1->MPLAY_CTN = 0;
    QStringList expected;
    for (const QString &t : tracks)
        expected << QFileInfo(t).fileName();
    // The names must come in list order and once each, so a skipped or repeated track fails as
    // surely as a missing one.
    QCOMPARE(runSequencer(90000, listPlayedThrough), expected);
    QCOMPARE(Vimorella1->MPLAY_CTN, Vimorella1->MUSIC_CTN);
    // Done: the list does not start again.
    Vimorella1->Timer2Timer();
    QVERIFY(Vimorella1->MediaPlayer1->State() != TMediaState::Playing);
}

void TestPlaylists::sequencerRetriesABadTrack()
{
    const QString good = writeWav(file(QStringLiteral("good.wav")), 600);
    const QString bad = file(QStringLiteral("bad.mp3"));
    // The file exists but holds one repeated byte, so the player has to try it before it can
    // reject it.
    QVERIFY(writeFile(bad, QByteArray(4096, '\x55')));
    const QString third = writeWav(file(QStringLiteral("third.wav")), 600);
    Vimorella1->MUSIC_ARR[0] = good;
    Vimorella1->MUSIC_ARR[1] = bad;
    Vimorella1->MUSIC_ARR[2] = third;
    Vimorella1->MUSIC_CTN = 3;
    Vimorella1->MPLAY_CTN = 0;
    // Until the bad track has been tried and failed twice, and its last try is decided.
    QSignalSpy failures(Vimorella1->MediaPlayer1, &TMediaPlayer::failed);
    const QStringList started = runSequencer(60000, [&] {
        // A tick may have begun another try after the second failure; waiting until the player is
        // no longer Playing lets that try end before the count is read.
        return failures.count() >= 2 && Vimorella1->MediaPlayer1->State() != TMediaState::Playing;
    });
    QVERIFY(failures.count() >= 2);
    // std::as_const keeps the range loop from detaching the spy's list.
    for (const QList<QVariant> &failure : std::as_const(failures))
        QCOMPARE(failure.at(0).toString(), bad);
    QCOMPARE(started, QStringList{QStringLiteral("good.wav")});
    // Just the good track counts as started. The sequencer stays at index 1 and tries the bad file
    // again, so third.wav is not reached.
    QCOMPARE(Vimorella1->MPLAY_CTN, 1);
    // Failures during the sequencer's ticks stay silent, while the same kind of file chosen with
    // Open is reported.
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestPlaylists::closingStageStopsMusicAndNextTrackFollows()
{
    // Five seconds is long enough that a is still playing when the window is closed, so the stop
    // is the window's doing and not the track's end.
    const QString a = writeWav(file(QStringLiteral("long-a.wav")), 5000);
    const QString b = writeWav(file(QStringLiteral("long-b.wav")), 5000);
    Vimorella1->MUSIC_ARR[0] = a;
    Vimorella1->MUSIC_ARR[1] = b;
    Vimorella1->MUSIC_CTN = 2;
    Vimorella1->MPLAY_CTN = 0;
    Vimorella1->Timer2Timer();
    QCOMPARE(Vimorella1->MediaPlayer1->State(), TMediaState::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(Vimorella1->MediaPlayer1->CurrentTime() > 0, 15000);
    Vimorella1->close();
    QVERIFY(Vimorella1->MediaPlayer1->State() != TMediaState::Playing);
    // The count moved past a when a was started, so the tick after the close goes on to b and does
    // not play a again, even though the stage is closed.
    Vimorella1->Timer2Timer();
    QCOMPARE(Vimorella1->MediaPlayer1->FileName(), b);
    QCOMPARE(Vimorella1->MediaPlayer1->State(), TMediaState::Playing);
    Vimorella1->MediaPlayer1->Stop();
}

void TestPlaylists::openThatCannotPlayReachesErrorReport()
{
    const QString bad = file(QStringLiteral("noise.mp3"));
    QVERIFY(writeFile(bad, QByteArray(4096, '\x13')));
    answerDialog({bad});
    // Through a button press, as a user would: the error escapes the handler.
    QTest::mouseClick(Control1->OpenBtn, Qt::LeftButton);
    // The player judges the file once it has tried to load it.
    QTRY_COMPARE_WITH_TIMEOUT(ErrorReport::recorded().size(), 1, 30000);
    QVERIFY2(ErrorReport::recorded().first().contains(QStringLiteral("noise.mp3")), qPrintable(ErrorReport::recorded().first()));
    // The bad file stays in the list but is not counted as started, the same place the sequencer
    // keeps in sequencerRetriesABadTrack.
    QCOMPARE(Vimorella1->MPLAY_CTN, 0);
    QCOMPARE(Vimorella1->MUSIC_CTN, 1);
}

// Music chosen while the stage animates and other programs use every core must start:
// nothing in the open may wait on answers that the drawing and the load delay.
void TestPlaylists::musicStartsWhileTheStageAnimatesOnABusyMachine()
{
    const QString track = writeWav(file(QStringLiteral("busy.wav")), 4000);
    // Relies on init having staged the cube; without a running animation there would be no drawing
    // to compete with the music.
    QVERIFY(Vimorella1->FloatAnimation1->running());
    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    for (int i = 0; i < 2; ++i) {
        burners.emplace_back([&stop] {
            // Volatile makes each addition a real write, so the compiler cannot drop the work from
            // the loop.
            volatile unsigned spin = 0;
            while (!stop.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    }
    // A failing check returns from the function early, and destroying a thread that was not joined
    // ends the program. The guard stops and joins the threads on each way out, while stop and
    // burners still exist.
    const auto joinBurners = qScopeGuard([&] {
        stop = true;
        for (std::thread &t : burners)
            t.join();
    });
    QTest::qWait(300);   // the show is drawing under load when the choice comes
    answerDialog({track});
    QTest::mouseClick(Control1->OpenBtn, Qt::LeftButton);
    // An error also ends the wait, so a failed start shows up at once in the next check with its
    // message and not as a bare timeout.
    QTRY_VERIFY_WITH_TIMEOUT(Vimorella1->MediaPlayer1->CurrentTime() > 0 || !ErrorReport::recorded().isEmpty(), 15000);
    QCOMPARE(ErrorReport::recorded(), QStringList());
    QCOMPARE(Vimorella1->MediaPlayer1->FileName(), track);
    QCOMPARE(Vimorella1->MPLAY_CTN, 1);
    Vimorella1->MediaPlayer1->Stop();
}

VIMORELLA_WINDOWS_TEST_MAIN(TestPlaylists)
#include "tst_playlists.moc"
