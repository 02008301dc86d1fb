// Choosing pictures and music without the Open dialog: sorting a choice, folders, the
// command line, files dropped on a window, and peers added by address.
#include "WindowsTestMain.h"
#include "testutils.h"

#include "app/CommandLine.h"
#include "app/Control.h"
#include "app/FileChoice.h"
#include "app/OpenDialog.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"
#include "testpaths.h"

#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"

#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QHostAddress>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// The lists and what Open left behind, to compare one way of choosing with another.
struct ShowLists {
    QStringList pictures, music;
    int pictureCount = 0, musicCount = 0, filterIndex = 0;
    QStringList messages;
    // Every field takes part, messages included, so two ways of choosing count as equal only if
    // they also reported the same errors. A field added to the struct has to be added here and in
    // snapshot(), or a difference in it goes unnoticed.
    bool operator==(const ShowLists &o) const
    {
        return pictures == o.pictures && music == o.music && pictureCount == o.pictureCount
               && musicCount == o.musicCount && filterIndex == o.filterIndex && messages == o.messages;
    }
};

ShowLists snapshot()
{
    ShowLists s;
    s.pictureCount = Vimorella1->PICTURE_CTN;
    s.musicCount = Vimorella1->MUSIC_CTN;
    // Only the entries below the count are copied. What an earlier, longer choice left further up
    // the array is not part of the comparison.
    for (int i = 0; i < s.pictureCount; ++i)
        s.pictures << Vimorella1->PICTURE_ARR[size_t(i)];
    for (int i = 0; i < s.musicCount; ++i)
        s.music << Vimorella1->MUSIC_ARR[size_t(i)];
    s.filterIndex = Vimorella1->HLDFILT_INDEX;
    s.messages = ErrorReport::recorded();
    return s;
}

// Puts back the state that snapshot() reads, so that two ways of choosing start alike. The
// recorded messages are cleared too, otherwise the second snapshot would still hold those of the
// first. Filter index 3 is also what m_answerFilter starts with.
void resetLists()
{
    ErrorReport::clear();
    TVimorella1 *s = Vimorella1;
    s->PICTURE_CTN = s->CURPATH_CTN = s->MUSIC_CTN = s->MPLAY_CTN = 0;
    s->PICTURE_ARR.fill(QString());
    s->MUSIC_ARR.fill(QString());
    s->HLDFILT_INDEX = 3;
}

// Makes an empty file and the folders above it. With no content in these files, a test can only
// expect them to be sorted by name. A failing QVERIFY returns from this helper alone, so the
// caller goes on, with the failure recorded.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QVERIFY(TestUtils::writeFile(path, QByteArray()));
}

// Plays a drag and its drop as two events sent directly to the widget. A refused enter ends it
// with false and no drop event is sent, as with a real drag. The mime data lives on this stack
// frame, so a window that opens the files later must take the paths out before its drop handler
// returns.
bool drop(QWidget *target, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(target, &dropped);
    return dropped.isAccepted();
}

// The program's manager and the peer in addedAddressIsTriedByConnect() share this one block, ports
// 47460 to 47463.
constexpr quint16 kFirstPort = TestPorts::Choosing.first;
constexpr int kPortCount = TestPorts::Choosing.count;

} // namespace

class TestChoosing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void sortChosen_data();
    void sortChosen();
    void naturalOrder_data();
    void naturalOrder();
    void folders();
    void commandLine_data();
    void commandLine();
    void videoCommandLine_data();
    void videoCommandLine();
    void commandLineErrorsNeedNoWindow_data();
    void commandLineErrorsNeedNoWindow();
    void dropEqualsOpen_data();
    void dropEqualsOpen();
    void dropIgnoresWhatIsNotAFile();
    void pictureDraggedOverIsReadBeforeTheDrop_data();
    void pictureDraggedOverIsReadBeforeTheDrop();
    void peerAddress_data();
    void peerAddress();
    void addedAddressIsTriedByConnect();

private:
    QString file(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
    QTemporaryDir m_config;
    // What the Open dialog answers in place of the user. An empty list makes the hook return
    // false, as if no file had been chosen.
    QStringList m_answer;
    int m_answerFilter = 3;
};

void TestChoosing::initTestCase()
{
    QVERIFY(m_dir.isValid() && m_config.isValid());
    // The peer addresses go to a settings file of this test's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config.path());
    // The hook reads the members each time a dialog is asked, so a test only has to set m_answer
    // before it calls OpenBtnClick(). It captures this, which is why cleanupTestCase() takes it
    // out again.
    TOpenDialog::setTestAnswer([this](TOpenDialog &d) {
        d.Files = m_answer;
        d.FilterIndex = m_answerFilter;
        return !m_answer.isEmpty();
    });
    // The settings path is set before this point because QSettings::setPath() does not affect
    // QSettings objects that already exist.
    CreateWindows();
    Vimorella1->TethMangr1->setPortRange(kFirstPort, kPortCount);
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    // The tests wait in the event loop, where a running timer would fire between a step and its
    // check. Stopped here, both stay quiet until something starts them again.
    Vimorella1->Timer1->stop();
    Vimorella1->Timer2->stop();
}

void TestChoosing::cleanupTestCase()
{
    // The windows go first, while the answer hook is still in place. The hook is cleared next,
    // since it is static and would otherwise outlive the test object it points to.
    DestroyWindows();
    TOpenDialog::setTestAnswer({});
}

void TestChoosing::init()
{
    // Qt Test calls this before every data row as well as every test function, so no row sees the
    // lists or messages of the one before.
    resetLists();
}

void TestChoosing::sortChosen_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<int>("room");
    QTest::addColumn<QStringList>("pictures");
    QTest::addColumn<QStringList>("music");
    QTest::addColumn<int>("picturesLeftOut");
    QTest::addColumn<int>("musicLeftOut");
    // The suffix is matched without regard to case, so x.MP3 is music. A name without a suffix,
    // such as c, counts as a picture.
    QTest::newRow("mixed, order kept")
        << QStringList{"b.jpg", "x.MP3", "a.png", "y.wav", "c"} << 10 << QStringList{"b.jpg", "a.png", "c"}
        << QStringList{"x.MP3", "y.wav"} << 0 << 0;
    // Only the last part of the path decides: "track" has no suffix and is a picture although its
    // folder ends in .mp3, and song.mid is music although its folder ends in .jpg.
    QTest::newRow("dot in a folder name")
        << QStringList{"/m.mp3/track", "/p.jpg/song.mid"} << 10 << QStringList{"/m.mp3/track"}
        << QStringList{"/p.jpg/song.mid"} << 0 << 0;
    // The room is counted for each kind separately. With room for 2, the third picture and the
    // third sound are left out, which gives 1 and 1 and not a joint total.
    QTest::newRow("room runs out")
        << QStringList{"1.jpg", "2.jpg", "3.jpg", "a.mp3", "b.mp3", "c.mp3"} << 2 << QStringList{"1.jpg", "2.jpg"}
        << QStringList{"a.mp3", "b.mp3"} << 1 << 1;
    QTest::newRow("nothing") << QStringList{} << 2 << QStringList{} << QStringList{} << 0 << 0;
}

void TestChoosing::sortChosen()
{
    QFETCH(QStringList, paths);
    QFETCH(int, room);
    const FileChoice::Sorted sorted = FileChoice::sortChosen(paths, room, room);
    QTEST(sorted.pictures, "pictures");
    QTEST(sorted.music, "music");
    QTEST(sorted.picturesLeftOut, "picturesLeftOut");
    QTEST(sorted.musicLeftOut, "musicLeftOut");
}

void TestChoosing::naturalOrder_data()
{
    QTest::addColumn<QStringList>("names");   // already in the expected order
    QTest::newRow("numbers by value") << QStringList{"img1.jpg", "img2.jpg", "img10.jpg", "img100.jpg"};
    // A plain comparison of character codes would put "Banana" before "apple", because capitals
    // have the lower codes.
    QTest::newRow("case does not split") << QStringList{"apple.jpg", "Banana.jpg", "cherry.jpg"};
    // The digits compare as 2, 5, 14 and 100. Compared character by character, 00100 would come
    // before 002.
    QTest::newRow("leading zeros") << QStringList{"Yosemite002.JPG", "Yosemite005.JPG", "Yosemite0014.JPG",
                                                  "Yosemite00100.JPG"};
    // The first number that differs decides: a1b2 and a1b10 are ordered by 2 and 10, while a2b1
    // comes last because its first number is already larger.
    QTest::newRow("several runs") << QStringList{"a1b2.png", "a1b10.png", "a2b1.png"};
    QTest::newRow("a name before the same name with a number") << QStringList{"pic.jpg", "pic1.jpg"};
    // Both numbers are larger than an unsigned 64-bit integer can hold, so a comparison that
    // converts the digits to one would overflow. The second has one digit more and must come last.
    QTest::newRow("past 64 bits") << QStringList{"n99999999999999999999.jpg", "n100000000000000000000.jpg"};
}

void TestChoosing::naturalOrder()
{
    QFETCH(QStringList, names);
    QStringList shuffled = names;
    // Reversing puts each row in the wrong order first, so a comparison that calls all names equal
    // is not enough to pass.
    std::reverse(shuffled.begin(), shuffled.end());
    std::sort(shuffled.begin(), shuffled.end(), FileChoice::naturalLess);
    QCOMPARE(shuffled, names);
    // std::sort needs a strict ordering, in which no name is less than itself. A comparison that
    // breaks this makes the sort undefined behaviour.
    for (const QString &n : names)
        QVERIFY(!FileChoice::naturalLess(n, n));
}

// A folder gives its pictures and music by name as a person orders them, nothing else, and
// its sub-folders only when asked; files named beside it keep their place.
void TestChoosing::folders()
{
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const QString root = tree.filePath(QStringLiteral("holiday"));
    for (const char *name : {"img10.jpg", "img2.JPG", "IMG1.png", "notes.txt", "song.mp3", "b/a.jpg",
                             "b/c/deep.gif", "a/z.wav"})
        touch(root + QLatin1Char('/') + QLatin1String(name));
    const QString loose = tree.filePath(QStringLiteral("loose.jpg"));
    touch(loose);

    // The loose file was named first and stays first; sorting happens only inside the folder.
    // IMG1, img2 and img10 follow by number whatever their case, the song comes after them by
    // name, and notes.txt and the sub-folders are missing.
    const QStringList flat = FileChoice::expandFolders({loose, root}, false);
    QCOMPARE(flat, (QStringList{loose, root + "/IMG1.png", root + "/img2.JPG", root + "/img10.jpg",
                                root + "/song.mp3"}));
    // A folder's own files come before those of its sub-folders, which follow by name: a, then b,
    // then b/c.
    const QStringList deep = FileChoice::expandFolders({root}, true);
    QCOMPARE(deep, (QStringList{root + "/IMG1.png", root + "/img2.JPG", root + "/img10.jpg", root + "/song.mp3",
                                root + "/a/z.wav", root + "/b/a.jpg", root + "/b/c/deep.gif"}));
    // The filter applies only to what a folder contains. A file named directly passes through even
    // when its suffix is neither picture nor music.
    QVERIFY(FileChoice::expandFolders({tree.filePath(QStringLiteral("holiday/notes.txt"))}, false).size() == 1);
}

void TestChoosing::commandLine_data()
{
    // The fixture folder is known to exist, so a row that uses it cannot fail for a missing path,
    // only for what the row is about.
    const QString existing = QStringLiteral(VIMORELLA_FIXTURE_DIR);
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<int>("paths");
    using A = CommandLine::Action;
    QTest::newRow("nothing") << QStringList{} << int(A::Run) << 0 << false << 0;
    QTest::newRow("folder, recursive") << QStringList{"--recursive", existing} << int(A::Run) << 0 << true << 1;
    QTest::newRow("short recursive after") << QStringList{existing, "-r"} << int(A::Run) << 0 << true << 1;
    QTest::newRow("localsend for this run") << QStringList{"--localsend", existing} << int(A::Run) << 0 << false << 1;
    // The existing folder is given, yet the expected number of paths is 0: a run that only answers
    // leaves the path list empty.
    QTest::newRow("help") << QStringList{"--help", existing} << int(A::Help) << 0 << false << 0;
    QTest::newRow("version") << QStringList{"--version"} << int(A::Version) << 0 << false << 0;
    // Two exit codes are told apart: 2 for a mistake in the options and 1 for a path that does not
    // exist.
    QTest::newRow("unknown option") << QStringList{"--shuffle", existing} << int(A::Fail) << 2 << false << 0;
    QTest::newRow("unknown beats help") << QStringList{"--help", "-x"} << int(A::Fail) << 2 << false << 0;
    QTest::newRow("missing file") << QStringList{existing, "/no/such/picture.jpg"} << int(A::Fail) << 1 << false << 0;
    // Exit code 1 shows that "-missing" was looked up as a file. Taken as an option it would have
    // given 2.
    QTest::newRow("after --, a dash is a name") << QStringList{"--", "-missing"} << int(A::Fail) << 1 << false << 0;
    QTest::newRow("lone dash is a name") << QStringList{"-"} << int(A::Fail) << 1 << false << 0;
    QTest::newRow("follow an address") << QStringList{"--follow", "127.0.0.1:47310", existing} << int(A::Run) << 0 << false << 1;
    QTest::newRow("follow with =") << QStringList{"--follow=127.0.0.1"} << int(A::Run) << 0 << false << 0;
    QTest::newRow("follow whom") << QStringList{"--follow"} << int(A::Fail) << 2 << false << 0;
    // An option cannot serve as the value of --follow, so -r is not swallowed as a host name.
    QTest::newRow("follow an option") << QStringList{"--follow", "-r"} << int(A::Fail) << 2 << false << 0;
    QTest::newRow("display time") << QStringList{"--display-time", "1", existing} << int(A::Run) << 0 << false << 1;
    QTest::newRow("display time of none") << QStringList{"--display-time", "0"} << int(A::Fail) << 2 << false << 0;
    QTest::newRow("display time too long") << QStringList{"--display-time", "361"} << int(A::Fail) << 2 << false << 0;
    QTest::newRow("display time not a number") << QStringList{"--display-time", existing} << int(A::Fail) << 2 << false << 0;
}

void TestChoosing::commandLine()
{
    QFETCH(QStringList, arguments);
    const CommandLine cl = CommandLine::parse(arguments);
    QTEST(int(cl.action), "action");
    QTEST(cl.exitCode, "exitCode");
    QTEST(cl.recursive, "recursive");
    QTEST(int(cl.paths.size()), "paths");
    QCOMPARE(cl.localSend, arguments.contains(QStringLiteral("--localsend")));
    // The expected values are worked out from the arguments only for rows that run. In the failing
    // row that has --follow alone, the value would be looked up at index 1 of a list of one, past
    // its end.
    if (cl.action == CommandLine::Action::Run) {
        const qsizetype follow = arguments.indexOf(QStringLiteral("--follow"));
        QCOMPARE(cl.follow, follow >= 0 ? arguments.at(follow + 1)
                            : arguments.value(0).startsWith(QLatin1String("--follow=")) ? arguments.at(0).mid(9)
                                                                                       : QString());
        const qsizetype seconds = arguments.indexOf(QStringLiteral("--display-time"));
        QCOMPARE(cl.displaySeconds, seconds >= 0 ? arguments.at(seconds + 1).toInt() : 0);
    }
    if (cl.action == CommandLine::Action::Fail)
        QVERIFY(cl.message.startsWith(QLatin1String("vimorella: ")));
    // Paths come out absolute, so they stay right whatever the working directory is later.
    for (const QString &p : cl.paths)
        QVERIFY(QFileInfo(p).isAbsolute());
}

void TestChoosing::videoCommandLine_data()
{
    const QString existing = QStringLiteral(VIMORELLA_FIXTURE_DIR);
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("fps");
    QTest::addColumn<QString>("said");
    QTest::newRow("defaults") << QStringList{"--export-video", "out.mp4", existing} << 0 << QSize(1280, 720) << 30 << "";
    QTest::newRow("size and rate") << QStringList{"--size", "640x360", "--fps", "25", "--export-video", "v.mp4", existing}
                                   << 0 << QSize(640, 360) << 25 << "";
    // In the failing rows the size and rate are only fillers, because videoCommandLine() returns
    // before it compares them.
    QTest::newRow("no file name") << QStringList{"--export-video"} << 2 << QSize() << 0 << "needs a value";
    // The width 641 is odd; both sides of the size have to be even numbers.
    QTest::newRow("odd size") << QStringList{"--export-video", "v.mp4", "--size", "641x360"} << 2 << QSize() << 0 << "even";
    QTest::newRow("size not WxH") << QStringList{"--export-video", "v.mp4", "--size", "big"} << 2 << QSize() << 0 << "'big'";
    QTest::newRow("too small") << QStringList{"--export-video", "v.mp4", "--size", "8x8"} << 2 << QSize() << 0 << "16x16";
    QTest::newRow("no frames") << QStringList{"--export-video", "v.mp4", "--fps", "0"} << 2 << QSize() << 0 << "1 to 120";
    QTest::newRow("rate not a number") << QStringList{"--export-video", "v.mp4", "--fps", "x"} << 2 << QSize() << 0 << "'x'";
    // The size itself is valid here. The mistake is giving it without --export-video, which is
    // reported instead of being ignored.
    QTest::newRow("size without a video") << QStringList{"--size", "640x360", existing} << 2 << QSize() << 0
                                          << "go with --export-video";
}

// --export-video and its size and rate: the values taken, and every mistake a usage error.
void TestChoosing::videoCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QSize, size);
    QFETCH(int, fps);
    QFETCH(QString, said);
    const CommandLine cl = CommandLine::parse(arguments);
    QCOMPARE(cl.exitCode, exitCode);
    if (exitCode != 0) {
        QCOMPARE(cl.action, CommandLine::Action::Fail);
        QVERIFY2(cl.message.contains(said), qPrintable(cl.message));
        return;
    }
    QCOMPARE(cl.action, CommandLine::Action::Run);
    // A relative name such as out.mp4 is made absolute, and the next check shows that its last
    // part is kept as typed.
    QVERIFY(QFileInfo(cl.exportVideo).isAbsolute());
    QCOMPARE(QFileInfo(cl.exportVideo).fileName(), arguments.at(arguments.indexOf(QStringLiteral("--export-video")) + 1));
    QCOMPARE(cl.exportSize, size);
    QCOMPARE(cl.exportFps, fps);
    QCOMPARE(cl.paths.size(), 1);
}

// The real program, with no display at all: answers and mistakes come before any window.
void TestChoosing::commandLineErrorsNeedNoWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("version") << QStringList{"--version"} << 0 << "vimorella 4.0" << "";
    QTest::newRow("help") << QStringList{"-h"} << 0 << "Usage: vimorella [--recursive] [--localsend] [--follow HOST[:PORT]]" << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "" << "unknown option '--bogus'";
    QTest::newRow("missing file") << QStringList{"/no/such.jpg"} << 1 << "" << "no such file or folder: /no/such.jpg";
}

void TestChoosing::commandLineErrorsNeedNoWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess process;
    // QT_QPA_PLATFORM goes as well as the two display variables: if the test run itself uses a
    // platform such as offscreen, the child would inherit it and could open windows without any
    // display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella"), arguments);
    QVERIFY(process.waitForFinished(20000));
    // This comes before the exit code because QProcess gives a meaningful code only after a normal
    // exit, not after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString stdOut = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(process.readAllStandardError());
    // An empty column means the stream must stay silent, not that it goes unchecked. An answer
    // therefore leaves stderr empty and a mistake leaves stdout empty.
    if (out.isEmpty())
        QVERIFY2(stdOut.isEmpty(), qPrintable(stdOut));
    else
        QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
    if (err.isEmpty())
        QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
    else
        QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
}

void TestChoosing::dropEqualsOpen_data()
{
    QTest::addColumn<bool>("onStage");
    QTest::addColumn<QStringList>("names");
    const QStringList mixed = {"b.jpg", "x.mp3", "a.png", "noext", "y.WAV"};
    QTest::newRow("mixed on the stage") << true << mixed;
    QTest::newRow("mixed on the Tools window") << false << mixed;
    // With 200 names the choice does not fit, so this row compares the message about it as well as
    // the lists, through the messages in the snapshot.
    QStringList many;
    for (int i = 0; i < 200; ++i)
        many << QStringLiteral("p%1.jpg").arg(i);
    QTest::newRow("too many: the same message") << true << many;
    QTest::newRow("one picture") << false << QStringList{"single.png"};
}

void TestChoosing::dropEqualsOpen()
{
    QFETCH(bool, onStage);
    QFETCH(QStringList, names);
    // The paths are only put together; none of these files is written. Opening and dropping are
    // compared by the names they list.
    QStringList paths;
    for (const QString &n : names)
        paths << file(n);

    m_answer = paths;
    Control1->OpenBtnClick();
    const ShowLists opened = snapshot();
    // Something must have been listed, or two empty snapshots would pass as equal. A single
    // picture is exempt here and in the wait further down.
    QCOMPARE(opened.pictureCount + opened.musicCount > 0 || names.size() == 1, true);

    resetLists();
    QVERIFY(drop(onStage ? static_cast<QWidget *>(Vimorella1) : static_cast<QWidget *>(Control1), paths));
    // The drop opens once the drop itself has ended.
    QTRY_VERIFY(Vimorella1->PICTURE_CTN + Vimorella1->MUSIC_CTN > 0 || names.size() == 1);
    // For a single name the wait above is satisfied at once, so this is the turn of the event loop
    // in which a queued opening runs before the lists are compared.
    QCoreApplication::processEvents();
    QCOMPARE(snapshot(), opened);
}

void TestChoosing::dropIgnoresWhatIsNotAFile()
{
    QMimeData data;
    data.setUrls({QUrl(QStringLiteral("http://127.0.0.1/a.jpg"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, {});
    // The event starts out refused, so it can only end up accepted if the window says so itself.
    enter.setAccepted(false);
    QCoreApplication::sendEvent(Vimorella1, &enter);
    QVERIFY(!enter.isAccepted());

    // A dropped folder is its pictures and music, in natural order.
    QTemporaryDir tree;
    for (const char *name : {"s10.jpg", "s9.jpg", "readme.txt"})
        touch(tree.filePath(QLatin1String(name)));
    QVERIFY(drop(Control1, {tree.path()}));
    // The count is waited for because the opening runs after the drop event has returned. It stops
    // at 2 since readme.txt is left out, and s9 comes before s10 by number.
    QTRY_COMPARE(Vimorella1->PICTURE_CTN, 2);
    QCOMPARE(Vimorella1->PICTURE_ARR[0], tree.filePath(QStringLiteral("s9.jpg")));
    QCOMPARE(Vimorella1->PICTURE_ARR[1], tree.filePath(QStringLiteral("s10.jpg")));
}

void TestChoosing::pictureDraggedOverIsReadBeforeTheDrop_data()
{
    QTest::addColumn<bool>("onStage");
    QTest::addColumn<QStringList>("names");
    // Whether the dragged file is expected to take over the read-ahead place. Only a lone picture
    // does; music or several files leave the show's next picture there.
    QTest::addColumn<bool>("readAhead");
    QTest::newRow("a picture over the stage") << true << QStringList{"dragged.bmp"} << true;
    QTest::newRow("a picture over the Tools window") << false << QStringList{"dragged.bmp"} << true;
    QTest::newRow("music") << true << QStringList{"dragged.wav"} << false;
    QTest::newRow("two pictures") << false << QStringList{"dragged.bmp", "other.bmp"} << false;
}

// One picture dragged over a window is likely dropped: it is read while the drag goes on,
// and the slide show's next picture takes its place again when the drag leaves.
void TestChoosing::pictureDraggedOverIsReadBeforeTheDrop()
{
    QFETCH(bool, onStage);
    QFETCH(QStringList, names);
    QFETCH(bool, readAhead);
    QWidget *target = onStage ? static_cast<QWidget *>(Vimorella1) : static_cast<QWidget *>(Control1);
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QList<QUrl> urls;
    for (const QString &name : names) {
        // The files need real content here, unlike in the other tests, because the picture is
        // actually decoded during the drag.
        QVERIFY(name.endsWith(QLatin1String(".wav")) ? TestUtils::writeFile(file(name), TestUtils::wavTone(100, 8000))
                                                      : picture.save(file(name), "BMP"));
        urls << QUrl::fromLocalFile(file(name));
    }
    const QString next = file(QStringLiteral("show-next.bmp"));
    QVERIFY(picture.save(next, "BMP"));
    // Sets the starting point that every row must come back to: the show's next picture is ready
    // before the drag begins. The first picture is never written, as only the one after it gets
    // read ahead.
    QVERIFY(showWithNextReady(file(QStringLiteral("show-first.bmp")), next));

    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    // Pictures are decoded on worker threads, so the dragged one turns up some time after the
    // enter event has returned.
    if (readAhead)
        QTRY_COMPARE(Vimorella1->PictureAhead(), file(names.first()));
    else
        QCOMPARE(Vimorella1->PictureAhead(), next); // nothing is read in its place
    // The drag ends without a drop. In every row the show's own next picture must be the one ahead
    // afterwards, read again if the dragged one had displaced it.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(target, &leave);
    QTRY_COMPARE(Vimorella1->PictureAhead(), next);
}

void TestChoosing::peerAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // Port 0 in the result means that the text named none, which is why an explicit ":0" is
    // refused in a later row.
    QTest::newRow("address") << "127.0.0.1" << true << "127.0.0.1" << 0;
    // Blanks around the text are dropped, but one inside it makes the address invalid, as in "my
    // host".
    QTest::newRow("address and port") << " 127.0.0.1:47310 " << true << "127.0.0.1" << 47310;
    QTest::newRow("name") << "living-room.local" << true << "living-room.local" << 0;
    QTest::newRow("IPv6 in brackets") << "[::1]:47311" << true << "::1" << 47311;
    QTest::newRow("port 0") << "127.0.0.1:0" << false << "" << 0;
    QTest::newRow("port too large") << "127.0.0.1:65536" << false << "" << 0;
    // Text that looks like an IPv4 address but has a part above 255 must not slip through as a
    // host name.
    QTest::newRow("bad IPv4") << "127.0.0.300" << false << "" << 0;
    // Without brackets the colons of the address could not be told from the one before a port.
    QTest::newRow("IPv6 without brackets") << "::1" << false << "" << 0;
    QTest::newRow("scheme") << "http://127.0.0.1" << false << "" << 0;
    QTest::newRow("blank inside") << "my host" << false << "" << 0;
    QTest::newRow("hyphen at a label's end") << "host-.lan" << false << "" << 0;
    QTest::newRow("empty") << "" << false << "" << 0;
}

void TestChoosing::peerAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QString host;
    quint16 port = 0;
    // The two outputs are compared only when parsing succeeds; for refused text just the return
    // value counts.
    QCOMPARE(TSetSend1::ParseAddress(text, &host, &port), valid);
    if (valid) {
        QTEST(host, "host");
        QTEST(int(port), "port");
    }
}

// Discovery that reaches nobody finds nobody; an address added from the peer list's menu
// is tried by the next Connect, and stays in the settings.
void TestChoosing::addedAddressIsTriedByConnect()
{
    TSetSend1::SetAddedAddresses({});
    // The targets are kept so that the end of the test can put them back, as the manager belongs
    // to windows that all the tests share.
    const QList<QHostAddress> targets = Vimorella1->TethMangr1->discoveryTargets();
    Vimorella1->TethMangr1->setDiscoveryTargets({QHostAddress(QStringLiteral("::1"))});

    TTetheringManager peer;
    peer.setText(QStringLiteral("Vimorella"));
    peer.setPortRange(kFirstPort, kPortCount);
    peer.setDiscoveryTargets({QHostAddress(QStringLiteral("::1"))});
    peer.setPassword(TVimorella1::SharingPassword());
    // The profile is declared after the peer it points to, so it is destroyed first when the test
    // ends.
    TTetheringAppProfile profile(&peer);
    profile.setText(QStringLiteral("VimorellaApp1:7"));
    peer.setEnabled(true);
    profile.setEnabled(true);
    // The peer must really hold a port. Otherwise the empty discovery that follows would prove
    // nothing, because there would be nobody to miss.
    QVERIFY(peer.udpPort() != 0);

    // Without the address: the discovery ends with nobody.
    QSignalSpy ended(Vimorella1->TethMangr1, &TTetheringManager::OnEndManagersDiscovery);
    // The spy is connected before the discovery starts, so even a very quick end is not missed.
    Vimorella1->FindList();
    QVERIFY(ended.wait(10000));
    QVERIFY(ended.takeFirst().at(0).value<QList<TTetheringManagerInfo>>().isEmpty());

    // The menu entry asks for the address and keeps it.
    QStringList questions;
    TSetSend1::setTestAddressAnswer([&questions](const QString &q) {
        questions << q;
        return QStringLiteral("127.0.0.1:%1").arg(kFirstPort);
    });
    SetSend1->show();
    QVERIFY(QTest::qWaitForWindowExposed(SetSend1));
    QMenu *menu = contextMenuOf(SetSend1->CMBUSERS->lineEdit());
    QVERIFY(menuEntry(menu, QStringLiteral("Receive from phones (LocalSend)")));
    // The menu has to be closed before the next one is asked for, since contextMenuOf() takes
    // whichever popup is active.
    menu->close();
    QVERIFY(chooseFromContextMenu(SetSend1->CMBUSERS->lineEdit(), QStringLiteral("Add address…")));
    // The second answer cannot be parsed. It replaces the hook that counts, so questions stays at
    // 1, and it accounts for the one recorded message. This time the menu is asked from the combo
    // box itself and not from its line edit.
    TSetSend1::setTestAddressAnswer([](const QString &) { return QStringLiteral("not an address!"); });
    QVERIFY(chooseFromContextMenu(SetSend1->CMBUSERS, QStringLiteral("Add address…")));
    SetSend1->hide();
    TSetSend1::setTestAddressAnswer({});
    QCOMPARE(questions.size(), 1);
    QCOMPARE(ErrorReport::recorded().size(), 1);
    QCOMPARE(QSettings().value(QStringLiteral("sharing/addresses")).toStringList(),
             QStringList{QStringLiteral("127.0.0.1:%1").arg(kFirstPort)});

    // The discovery targets are still the same as in the empty search above. The added address is
    // the only thing that changed, so it must be what leads to the peer.
    Vimorella1->FindList();
    QTRY_VERIFY_WITH_TIMEOUT(SetSend1->CMBUSERS->count() == 1, 15000);
    // The list shows the text of the peer's profile, not that of its manager.
    QCOMPARE(SetSend1->CMBUSERS->itemText(0), QStringLiteral("VimorellaApp1:7"));

    // The stored address is removed too, so a later Connect does not try a peer that is gone.
    TSetSend1::SetAddedAddresses({});
    Vimorella1->TethMangr1->setDiscoveryTargets(targets);
}

// The macro's main() turns on the recording of errors before the test object exists; snapshot()
// and the checks on recorded() depend on that.
VIMORELLA_WINDOWS_TEST_MAIN(TestChoosing)
#include "tst_choosing.moc"
