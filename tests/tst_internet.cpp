/*
 * Drives the window GetUrl1 against an HTTP server on the loopback interface and checks its
 * fetches, address list, address file, colours and layout, and what it hands to Vimorella1. The
 * windows are created once and shared by the tests, so init and cleanup reset the server's routes,
 * the recorded errors and the address file around each test and data row. Fetches are
 * asynchronous: a test starts one by a call, click or key, then spins the event loop until a
 * result arrives or nothing is under way. Showing the window reads the address file and closing it
 * writes the file, so many tests depend on the order of filling the list, showing and rejecting.
 */
#include "WindowsTestMain.h"

#include "LoopbackHttpServer.h"
#include "testutils.h"

#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "help/HelpWin.h"
#include "internet/GetUrl.h"
#include "stage/VimorellaM.h"

#include "platform/net/THttpClient.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TTextureMaterialSource.h"
#include "platform/scene/TViewport3D.h"
#include "platform/widgets/TColorPanel.h"
#include "platform/widgets/TCornerButton.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

using namespace TestUtils;

namespace {

// The colour is a 0xAARRGGBB value: 0xFFFF0000 is opaque red. fromRgba keeps the alpha byte, which
// QColor's plain QRgb constructor would drop.
QImage filled(int w, int h, QRgb rgb)
{
    return filledPicture(QSize(w, h), QColor::fromRgba(rgb), QImage::Format_ARGB32);
}

// Compares content, not storage: a picture decoded to another QImage format still equals its
// ARGB32 original once both sides are converted.
bool samePixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

// An image without pixels also passes, since the loops then never run. The fetch test therefore
// compares the size before it calls this.
bool allTransparent(const QImage &image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(argb.pixel(x, y)) != 0)
                return false;
    return true;
}

QStringList listEntries()
{
    QStringList out;
    for (int i = 0; i < GetUrl1->ListBox1->count(); ++i)
        out << GetUrl1->ListBox1->item(i)->text();
    return out;
}

// Fills the list in memory and leaves no row current or selected. Tests rely on that start,
// because a click with nothing selected behaves differently from one with a selection. When an
// address file exists, a later show() replaces these entries with the file's.
void setEntries(const QStringList &entries)
{
    GetUrl1->ListBox1->clear();
    GetUrl1->ListBox1->addItems(entries);
    GetUrl1->ListBox1->setCurrentRow(-1);
    GetUrl1->ListBox1->clearSelection();
}

// The sample pictures differ in size as well as colour, so samePixels can't take one for another.
const QImage kRed = filled(4, 3, 0xFFFF0000);
const QImage kBlue = filled(6, 2, 0xFF0000FF);
const QImage kGreen = filled(5, 5, 0xFF00FF00);
const QImage kGrey = filled(2, 2, 0xFF808080);

} // namespace

// Qt Test runs the private slots in the order they are declared, and the tests share one set of
// windows. A test that changes the window's size, the splitter or ROOTPATH has to put it back for
// those after it.
class TestInternet : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test knows these four by name: initTestCase and cleanupTestCase run once around the whole
    // class, init and cleanup around each test function and around each row of a data-driven one.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Has to stay the first test declared: it checks the untouched label, picture and default
    // list, which later tests overwrite.
    void startState();
    void layout();
    void fetch_data();
    void fetch();
    void requestHeaders();
    void laterFetchReplacesOneUnderWay();
    void badPictureReachesErrorReport();
    void listClick();
    void enterAddsAddress_data();
    void enterAddsAddress();
    void deleteEntry_data();
    void deleteEntry();
    void handOver_data();
    void handOver();
    void readAddressFile_data();
    void readAddressFile();
    void addressFileRoundTrip();
    void addressFileKept_data();
    void addressFileKept();
    void unwritableDirectory();
    void unreadableFile();
    void colours();
    void cubeSizing_data();
    void cubeSizing();
    void screenshot();

private:
    // The server's port is known once it listens, so this is of use from initTestCase's listen()
    // onwards.
    QString url(const QString &path) const { return m_server.url(path).toString(); }
    // The path the window itself is expected to use; initTestCase compares it with
    // TGetUrl1::addressFilePath().
    QString addressFile() const { return m_dir.filePath(QStringLiteral("PictList.ini")); }
    // Runs the Tools window's Internet button; `action` runs inside the modal window, and a
    // watchdog closes the window should the action leave it open.
    void runInternetButton(const std::function<void()> &action);
    // Runs a fetch, or the Enter key's check, to its end: what its continuation was given,
    // or nothing when it reported an error instead.
    std::optional<bool> FetchPicture(const QString &u);
    // Yields true when the address is refused, either as a duplicate or because its GET failed,
    // and false when it may be added. It does not add the address itself.
    std::optional<bool> UrlRejected(const QString &u);
    // Waits for the fetch a click or key started to end.
    static bool fetchEnded()
    {
        // Returns true at once when nothing is under way, so it also serves after a click or key
        // that starts no fetch. The 30 s limit lies far above the 4 s deadline set in
        // initTestCase, so the client gives up first.
        return QTest::qWaitFor([] { return !GetUrl1->FetchUnderWay(); }, 30000);
    }

    // Keeps a log of the requests it receives, which tests use to prove that a GET was or was not
    // sent.
    LoopbackHttpServer m_server;
    // Holds the address file and the encoder's scratch pictures, and is removed from disk when the
    // test object is destroyed.
    QTemporaryDir m_dir;
    QByteArray m_redWmp;   // kRed as JPEG XR, when the encoder is installed
};

namespace {
// Turns a call that reports through a continuation into one that returns a value. `start` receives
// the continuation to pass on. An empty result means that the fetch ended without calling it, as
// happens on a decoding error, or that 30 s went by.
std::optional<bool> waitFor(const std::function<void(std::function<void(bool)>)> &start)
{
    // Shared with the continuation rather than kept as a plain local: after a timeout the
    // continuation can still be called when this function has already returned.
    auto outcome = std::make_shared<std::optional<bool>>();
    start([outcome](bool value) { *outcome = value; });
    // Waiting for the value alone would use up the full 30 s whenever an error keeps the
    // continuation from being called; the second condition ends the wait as soon as the window is
    // idle.
    if (!QTest::qWaitFor([&] { return outcome->has_value() || !GetUrl1->FetchUnderWay(); }, 30000))
        return std::nullopt;
    return *outcome;
}
} // namespace

// Capturing by reference is enough here, because waitFor calls the outer lambda before it returns;
// the continuation itself is moved on to the window.
std::optional<bool> TestInternet::FetchPicture(const QString &u)
{
    return waitFor([&](std::function<void(bool)> then) { GetUrl1->FetchPicture(u, std::move(then)); });
}

std::optional<bool> TestInternet::UrlRejected(const QString &u)
{
    return waitFor([&](std::function<void(bool)> then) { GetUrl1->UrlRejected(u, std::move(then)); });
}

// Order matters: the directory and the server must be ready first, and CreateWindows must have run
// before GetUrl1 and Control1 are used.
void TestInternet::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_server.listen());
    CreateWindows();
    QVERIFY(GetUrl1);
    // Points the program at the temporary directory, so that opening and closing the window reads
    // and writes a file there. The comparison below proves that the redirection took effect before
    // a test can write.
    Control1->ROOTPATH = m_dir.path();
    Control1->FILE_DELIM = QStringLiteral("/");
    QCOMPARE(TGetUrl1::addressFilePath(), addressFile());
    // A stuck peer must not hold a test for the client's default 20 s, yet a live one must
    // not be given up while a loaded machine (or a sanitized build) draws the window.
    GetUrl1->HTTP1->setInactivityTimeout(2000);
    // The "never answers" row of the fetch test depends on this limit: it allows 5 s for the whole
    // fetch, one second more than the deadline.
    GetUrl1->HTTP1->setDeadline(4000);

    // The encoder is optional. When it is absent or fails, m_redWmp stays empty and the JPEG XR
    // row is skipped instead of failing.
    const QString encoder = QStandardPaths::findExecutable(QStringLiteral("JxrEncApp"));
    const QString bmp = m_dir.filePath(QStringLiteral("red.bmp")), wmp = m_dir.filePath(QStringLiteral("red.wmp"));
    QProcess jxr;
    if (!encoder.isEmpty() && kRed.convertToFormat(QImage::Format_RGB888).save(bmp, "bmp")) {
        jxr.start(encoder, {QStringLiteral("-i"), bmp, QStringLiteral("-o"), wmp, QStringLiteral("-q"), QStringLiteral("1")});
        QFile file(wmp);
        // The conditions are tested from left to right: the exit code means something only after
        // the process has finished, and the output file is opened only after a success.
        if (jxr.waitForFinished(20000) && jxr.exitCode() == 0 && file.open(QIODevice::ReadOnly))
            m_redWmp = file.readAll();
    }
}

// Runs before each data row too, so a row never sees the requests, errors or file of the row
// before it.
void TestInternet::init()
{
    ErrorReport::clear();
    // With no file present, showing the window leaves the list as it stands, which lets tests call
    // setEntries first and show() afterwards.
    QFile::remove(addressFile());
    m_server.clearRoutes();
    m_server.setAnswer(QStringLiteral("/red.png"), 200, imageBytes(kRed), {{"Content-Type", "image/png"}});
    m_server.setAnswer(QStringLiteral("/blue.png"), 200, imageBytes(kBlue), {{"Content-Type", "image/png"}});
    // The trailing slash leaves nothing after the last separator, which handOver uses to get an
    // empty CURRENT_PATH.
    m_server.setAnswer(QStringLiteral("/dir/"), 200, imageBytes(kBlue));
    m_server.setAnswer(QStringLiteral("/empty"), 200, QByteArray());
    m_server.setAnswer(QStringLiteral("/red.wmp"), 200, m_redWmp, {{"Content-Type", "image/vnd.ms-photo"}});
    // A small body whose header claims 100000 x 100000 pixels, so the size limit can be tested
    // without sending a huge picture.
    m_server.setAnswer(QStringLiteral("/bomb.png"), 200, pngClaiming(imageBytes(kRed), 100000, 100000));
    m_server.setAnswer(QStringLiteral("/text"), 200, "this is not a picture", {{"Content-Type", "text/plain"}});
    // The target is an address that would succeed, so a followed redirect would show up as a red
    // picture and as a request for /red.png.
    m_server.setAnswer(QStringLiteral("/moved"), 302, QByteArray(), {{"Location", url(QStringLiteral("/red.png")).toUtf8()}});
    m_server.setNeverAnswer(QStringLiteral("/silent"));
    m_server.clearRequests();
}

// Closing comes first because it may write the address file, which the lines after it remove. Qt
// Test calls cleanup after a failed test as well, so a window left open by an early return is
// closed here.
void TestInternet::cleanup()
{
    if (GetUrl1->isVisible())
        GetUrl1->reject();
    QFile::setPermissions(addressFile(), QFile::ReadOwner | QFile::WriteOwner);
    // Clears the directory that unreadableFile puts in the file's place; the remove below deals
    // with the ordinary file.
    QDir(addressFile()).removeRecursively();
    QFile::remove(addressFile());
}

void TestInternet::cleanupTestCase()
{
    DestroyWindows();
}

// The button's handler blocks in the modal window's own event loop, so the action has to be queued
// beforehand. The zero timer fires inside that loop, starts the watchdog and runs the action.
void TestInternet::runInternetButton(const std::function<void()> &action)
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Closing the window ends the modal loop, so a broken action costs 15 s instead of hanging the
    // whole run.
    connect(&watchdog, &QTimer::timeout, GetUrl1, [] {
        if (GetUrl1->isVisible())
            GetUrl1->reject();
    });
    QTimer::singleShot(0, GetUrl1, [action, &watchdog] {
        watchdog.start(15000);
        action();
    });
    Control1->InternetBtnClick(Control1->InternetBtn);
    // A single-shot timer is inactive once it has fired and also when it was never started, so
    // this one check covers both cases.
    QVERIFY2(watchdog.isActive(), "the modal window was closed by the watchdog or never ran the action");
}

// Runs first: the state a fresh window has before anything touched it.
void TestInternet::startState()
{
    QCOMPARE(GetUrl1->windowTitle(), QStringLiteral("Get Photos on the Internet"));
    QCOMPARE(GetUrl1->Label2->text(), QStringLiteral("."));
    QVERIFY(GetUrl1->Image1.isNull());
    QCOMPARE(GetUrl1->CMBURL->count(), 0);
    QVERIFY(GetUrl1->ListBox1->selectedItems().isEmpty());
    QCOMPARE(GetUrl1->Viewport3D1->color(), QColor(Qt::white));
    QCOMPARE(GetUrl1->previewPicture().size(), QSize(640, 480));

    const QStringList defaults = TGetUrl1::defaultAddresses();
    QCOMPARE(listEntries(), defaults);
    QCOMPARE(defaults.size(), 85);
    QCOMPARE(defaults.first(), QStringLiteral("http://pictures.example.com/Pictures/BigSur04.JPG"));
    QCOMPARE(defaults.last(), QStringLiteral("http://pictures.example.com/Pictures/Yosemite0098.JPG"));
    QVERIFY(defaults.contains(QStringLiteral("http://pictures.example.com/Pictures/LakeTahoe11.JPG")));
    QVERIFY(defaults.contains(QStringLiteral("http://pictures.example.com/Pictures/Oregon17.JPG")));
    // The list is in ascending order by character code, with no repeats.
    for (int i = 1; i < defaults.size(); ++i)
        QVERIFY2(defaults[i - 1] < defaults[i], qPrintable(defaults[i]));

    // The preview spins from start-up on.
    QVERIFY(GetUrl1->FloatAnimation1->running());
    // The angle is read once and then polled, because the animation advances only while the event
    // loop runs.
    const float angle = GetUrl1->Cube1->rotationAngle().y();
    QTRY_VERIFY_WITH_TIMEOUT(GetUrl1->Cube1->rotationAngle().y() != angle, 3000);
}

// The designed places, the two buttons that follow the right edge, and the list's least width.
void TestInternet::layout()
{
    GetUrl1->show();
    QVERIFY(QTest::qWaitForWindowExposed(GetUrl1));
    QCOMPARE(GetUrl1->size(), QSize(584, 441));
    QCOMPARE(GetUrl1->SelectBtn->geometry(), QRect(8, 8, 70, 22));
    QCOMPARE(GetUrl1->CMBURL->geometry(), QRect(84, 8, 161, 25));
    QCOMPARE(GetUrl1->ColorPanel1->geometry(), QRect(248, 0, 150, 45));
    QCOMPARE(GetUrl1->CloseBtn->geometry(), QRect(424, 8, 70, 22));
    QCOMPARE(GetUrl1->HelpBtn->geometry(), QRect(504, 8, 65, 22));
    QCOMPARE(GetUrl1->Label2->geometry(), QRect(0, 2, 449, 28));
    QCOMPARE(GetUrl1->ListBox1->width(), 265);
    // mapTo gives the position within the window whatever the nesting of parents. The 265 pixel
    // list and an 8 pixel splitter handle put the preview at x = 273, and 273 + 311 fills the
    // width of 584.
    QCOMPARE(QRect(GetUrl1->Viewport3D1->mapTo(GetUrl1, QPoint(0, 0)), GetUrl1->Viewport3D1->size()),
             QRect(265 + 8, 45, 311, 366));
    QVERIFY(GetUrl1->StatusBar1->isSizeGripEnabled());

    // Widening by 100 pixels moves Close from 424 to 524 and Help from 504 to 604, while Select
    // stays at 8. The first comparison retries because the resize may take effect later.
    GetUrl1->resize(684, 441);
    QTRY_COMPARE(GetUrl1->CloseBtn->x(), 524);
    QCOMPARE(GetUrl1->HelpBtn->x(), 604);
    QCOMPARE(GetUrl1->SelectBtn->x(), 8);

    // Asks for a list of no width; the list stops at 20 pixels instead of collapsing.
    GetUrl1->Splitter1->setSizes({0, 700});
    QCOMPARE(GetUrl1->ListBox1->width(), 20);

    // Puts back the designed size and split, since the window is shared and cubeSizing expects a
    // 311 x 366 preview.
    GetUrl1->reject();
    GetUrl1->resize(584, 441);
    GetUrl1->Splitter1->setSizes({265, 311});
}

// `ok` tells whether the GET got a usable answer, `throws` whether decoding that answer failed.
// With both true the continuation is never called, so fetch() then expects an empty result instead
// of comparing `ok`.
void TestInternet::fetch_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<QString>("result");   // what Image1 holds after: green (as before), red, clear

    QTest::newRow("200 PNG") << "/red.png" << true << false << "red";
    QTest::newRow("JPEG XR, as from a file") << "/red.wmp" << true << false << "red";
    // A 200 answer without a body counts as fetched: Image1 keeps its 5 x 5 size but becomes fully
    // transparent.
    QTest::newRow("empty body") << "/empty" << true << false << "clear";
    QTest::newRow("not a picture") << "/text" << true << true << "green";
    QTest::newRow("declared size beyond the limit") << "/bomb.png" << true << true << "green";
    // No route is set for /missing, so the server answers 404.
    QTest::newRow("404") << "/missing" << false << false << "green";
    QTest::newRow("302 not followed") << "/moved" << false << false << "green";
    QTest::newRow("never answers") << "/silent" << false << false << "green";
    QTest::newRow("not http") << "ftp://127.0.0.1/red.png" << false << false << "green";
    QTest::newRow("empty address") << "" << false << false << "green";
}

void TestInternet::fetch()
{
    QFETCH(QString, path);
    QFETCH(bool, ok);
    QFETCH(bool, throws);
    QFETCH(QString, result);

    if (path.endsWith(QLatin1String(".wmp")) && m_redWmp.isEmpty())
        QSKIP("JxrEncApp is not available");
    // Image1 and the preview start with different pictures, so the checks at the end can tell
    // which of the two a fetch changed.
    GetUrl1->Image1 = kGreen;
    GetUrl1->TextureMaterialSource1->setTexture(kGrey);
    // Paths that begin with a slash are completed with the server's address; the ftp and empty
    // rows go to the window exactly as written.
    const QString address = path.startsWith(QLatin1Char('/')) ? url(path) : path;

    QElapsedTimer clock;
    clock.start();
    const std::optional<bool> fetched = FetchPicture(address);
    QVERIFY(clock.elapsed() < 5000);

    if (throws) {
        // One recorded message is expected, and `fetched` is empty because the error took the
        // place of the continuation.
        QCOMPARE(ErrorReport::recorded(), QStringList{QStringLiteral("Loading bitmap failed.")});
        QVERIFY(!fetched);
    } else {
        QVERIFY2(ErrorReport::recorded().isEmpty(), qPrintable(ErrorReport::recorded().join(u'|')));
        QCOMPARE(fetched, std::optional<bool>(ok));
    }

    const QImage image = GetUrl1->Image1;
    if (result == QLatin1String("red")) {
        QVERIFY(samePixels(image, kRed));
    } else if (result == QLatin1String("clear")) {
        QCOMPARE(image.size(), kGreen.size());
        QVERIFY(allTransparent(image));
    } else {
        QVERIFY(samePixels(image, kGreen));
    }
    // A failed GET leaves the preview alone; after any answer the preview shows the holder,
    // also when the body was no picture.
    if (ok || throws)
        QVERIFY(samePixels(GetUrl1->previewPicture().image, image));
    else
        QVERIFY(samePixels(GetUrl1->previewPicture().image, kGrey));
}

void TestInternet::requestHeaders()
{
    // init ended by clearing the request log, so the single request counted next is this one.
    QCOMPARE(FetchPicture(url(QStringLiteral("/red.png"))), std::optional<bool>(true));
    QCOMPARE(m_server.requests().size(), 1);
    const LoopbackHttpServer::Request r = m_server.lastRequest();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.path, QByteArray("/red.png"));
    QCOMPARE(r.version, QByteArray("HTTP/1.1"));
    QCOMPARE(r.header("Accept"), QByteArray("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"));
    QCOMPARE(r.header("User-Agent"), QByteArray("Mozilla/3.0 (compatible; Indy Library)"));
    QVERIFY(!r.hasHeader("Range"));
    QVERIFY(r.header("Content-Length").isEmpty() || r.header("Content-Length") == "0");

    // A redirect is not followed: its target is never asked for.
    m_server.clearRequests();
    QCOMPARE(FetchPicture(url(QStringLiteral("/moved"))), std::optional<bool>(false));
    QCOMPARE(m_server.requestCount("/red.png"), 0);
}

// While a fetch waits for a server that never answers, the window takes the next one:
// that one is shown, and the one it replaced ends as not fetched.
void TestInternet::laterFetchReplacesOneUnderWay()
{
    // Green is neither the old nor the new answer's picture, so finding red at the end proves that
    // the second fetch delivered it.
    GetUrl1->Image1 = kGreen;
    // Shared ownership lets the continuation store its result whenever it is called, even if a
    // failed check has already left this function.
    auto first = std::make_shared<std::optional<bool>>();
    GetUrl1->FetchPicture(url(QStringLiteral("/silent")), [first](bool fetched) { *first = fetched; });
    // Waits until the server has the first request; otherwise the second fetch might replace one
    // that had not yet reached the network.
    QVERIFY(QTest::qWaitFor([&] { return m_server.requestCount("/silent") == 1; }, 10000));
    QVERIFY(!first->has_value());
    QCOMPARE(FetchPicture(url(QStringLiteral("/red.png"))), std::optional<bool>(true));
    // The replaced fetch has to report false, not stay silent: a caller waiting for its
    // continuation would otherwise never hear back.
    QCOMPARE(*first, std::optional<bool>(false));
    QVERIFY(samePixels(GetUrl1->Image1, kRed));
    QVERIFY(samePixels(GetUrl1->previewPicture().image, kRed));
    QVERIFY(ErrorReport::recorded().isEmpty());
}

// Through a real click, the decoding error escapes the handler to the error report, and the
// status label keeps its text.
void TestInternet::badPictureReachesErrorReport()
{
    setEntries({url(QStringLiteral("/text"))});
    GetUrl1->Label2->setText(QStringLiteral("before"));
    GetUrl1->show();
    QVERIFY(QTest::qWaitForWindowExposed(GetUrl1));
    // Item views receive mouse events through their viewport, and visualItemRect uses the
    // viewport's coordinates, so the click goes there and not to the list widget itself.
    const QRect row = GetUrl1->ListBox1->visualItemRect(GetUrl1->ListBox1->item(0));
    QTest::mouseClick(GetUrl1->ListBox1->viewport(), Qt::LeftButton, {}, row.center());
    QVERIFY(fetchEnded());
    QCOMPARE(ErrorReport::recorded(), QStringList{QStringLiteral("Loading bitmap failed.")});
    QCOMPARE(GetUrl1->Label2->text(), QStringLiteral("before"));
    // The single request proves that the click really fetched, so the unchanged label isn't just
    // the result of a click that missed.
    QCOMPARE(m_server.requestCount("/text"), 1);
}

void TestInternet::listClick()
{
    const QString red = url(QStringLiteral("/red.png"));
    const QString missing = url(QStringLiteral("/missing"));
    // Three rows for three outcomes: a picture, a 404 and an empty address. The preview is set to
    // grey below, so that red can only come from the first click.
    setEntries({red, missing, QString()});
    GetUrl1->show();
    QVERIFY(QTest::qWaitForWindowExposed(GetUrl1));
    QListWidget *list = GetUrl1->ListBox1;
    GetUrl1->TextureMaterialSource1->setTexture(kGrey);

    // Below the last entry with nothing selected: the first entry is previewed.
    const QPoint below(10, list->visualItemRect(list->item(2)).bottom() + 20);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, below);
    QVERIFY(fetchEnded());
    QCOMPARE(list->selectedItems().size(), 1);
    QCOMPARE(list->row(list->selectedItems().first()), 0);
    QCOMPARE(GetUrl1->Label2->text(), red);
    QVERIFY(samePixels(GetUrl1->previewPicture().image, kRed));
    QVERIFY(GetUrl1->FloatAnimation1->running());

    // A failed GET is silent, yet the label takes the address; the preview keeps its picture.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    QVERIFY(fetchEnded());
    QCOMPARE(GetUrl1->Label2->text(), missing);
    QVERIFY(samePixels(GetUrl1->previewPicture().image, kRed));

    // An empty entry makes a GET of an empty address, which fails, and empties the label.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
    QVERIFY(fetchEnded());
    QCOMPARE(GetUrl1->Label2->text(), QString());
    QVERIFY(ErrorReport::recorded().isEmpty());

    // With an entry selected, a click anywhere previews it again.
    m_server.clearRequests();
    list->setCurrentRow(0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, below);
    QVERIFY(fetchEnded());
    QCOMPARE(m_server.requestCount("/red.png"), 1);

    // An empty list does nothing.
    setEntries({});
    m_server.clearRequests();
    GetUrl1->Label2->setText(QStringLiteral("kept"));
    // No entry, no fetch: the wait after it returns at once, and the request log and the label
    // show that nothing happened.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QVERIFY(fetchEnded());
    QCOMPARE(m_server.requests().size(), 0);
    QCOMPARE(GetUrl1->Label2->text(), QStringLiteral("kept"));
}

// `requests` separates the two grounds for refusal: 0 means that the list already held the address
// and no GET was sent, 1 means that the fetch decided.
void TestInternet::enterAddsAddress_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("rejected");
    QTest::addColumn<int>("requests");

    // "@" stands for the server's address.
    QTest::newRow("listed, other ASCII case") << QStringList{"@/red.png"} << "@/RED.PNG" << true << 0;
    QTest::newRow("listed, exactly") << QStringList{"@/missing", "@/red.png"} << "@/red.png" << true << 0;
    // Entries are compared untrimmed: the trailing blank makes the listed address a different one,
    // so the typed address is fetched and accepted.
    QTest::newRow("differs by a blank") << QStringList{"@/red.png "} << "@/red.png" << false << 1;
    QTest::newRow("non-ASCII letters compare exactly")
        << QStringList{"@/red.png?q=\u00e4"} << "@/red.png?q=\u00c4" << false << 1;
    QTest::newRow("empty list, fetchable") << QStringList{} << "@/red.png" << false << 1;
    QTest::newRow("empty list, 404") << QStringList{} << "@/missing" << true << 1;
    QTest::newRow("empty body is added") << QStringList{"@/red.png"} << "@/empty" << false << 1;
    QTest::newRow("not fetchable") << QStringList{"@/red.png"} << "@/silent" << true << 1;
}

// Enter in the address field: UrlRejected's duplicate rule, then the append.
void TestInternet::enterAddsAddress()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, typed);
    QFETCH(bool, rejected);
    QFETCH(int, requests);

    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_server.port());
    // Iterates by reference so that the replacement changes the entries themselves. Each "@" is
    // replaced, so a row can't use that character for anything else.
    for (QString &e : entries)
        e.replace(QLatin1Char('@'), base);
    typed.replace(QLatin1Char('@'), base);

    setEntries(entries);
    // Asks for the verdict alone first. The list must be unchanged afterwards, or the key press
    // below would find the address already listed and refuse it.
    QCOMPARE(UrlRejected(typed), std::optional<bool>(rejected));
    QCOMPARE(m_server.requests().size(), requests);

    // The same through the key handler: the list grows only when the address is taken.
    m_server.clearRequests();
    GetUrl1->Label2->setText(QStringLiteral("label"));
    GetUrl1->CMBURL->setEditText(typed);
    QTest::keyClick(GetUrl1->CMBURL, Qt::Key_Return);
    QVERIFY(fetchEnded());
    QStringList expected = entries;
    if (!rejected)
        expected << typed;
    QCOMPARE(listEntries(), expected);
    QVERIFY(GetUrl1->ListBox1->selectedItems().isEmpty());
    QCOMPARE(GetUrl1->Label2->text(), QStringLiteral("label"));
    QCOMPARE(GetUrl1->CMBURL->currentText(), typed);
    // An editable combo box by default adds the typed text to its own items on Return; the count
    // of 0 shows that the address goes to ListBox1 and nowhere else.
    QCOMPARE(GetUrl1->CMBURL->count(), 0);
    QVERIFY(ErrorReport::recorded().isEmpty());
}

// A `selected` of -1 means that no row is selected; Delete must then leave the list alone.
void TestInternet::deleteEntry_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("key");
    QTest::addColumn<QStringList>("expected");

    const QStringList abc{"a", "b", "c"};
    QTest::newRow("selected entry") << abc << 1 << int(Qt::Key_Delete) << QStringList{"a", "c"};
    QTest::newRow("nothing selected") << abc << -1 << int(Qt::Key_Delete) << abc;
    QTest::newRow("empty list") << QStringList{} << -1 << int(Qt::Key_Delete) << QStringList{};
    QTest::newRow("other key") << abc << 1 << int(Qt::Key_Backspace) << abc;
}

void TestInternet::deleteEntry()
{
    QFETCH(QStringList, entries);
    QFETCH(int, selected);
    QFETCH(int, key);
    QFETCH(QStringList, expected);

    // Shown before the list is filled, so loading at the showing can't interfere with the entries
    // under test.
    GetUrl1->show();
    setEntries(entries);
    if (selected >= 0)
        GetUrl1->ListBox1->item(selected)->setSelected(true);
    QTest::keyClick(GetUrl1->ListBox1, Qt::Key(key));
    QCOMPARE(listEntries(), expected);

    // The removal reaches the file at the next closing.
    GetUrl1->reject();
    QFile f(addressFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Each entry ends with a line feed, the last one included: "a" and "c" give "a\nc\n". An empty
    // list gives an empty file, which must still exist for the open above to succeed.
    QCOMPARE(QString::fromUtf8(f.readAll()), expected.isEmpty() ? QString() : expected.join('\n') + '\n');
}

// Select hands over two things: the text after the label's last slash as CURRENT_PATH, and the
// preview's picture. The other ways of closing hand over nothing, which is why their last columns
// are empty.
void TestInternet::handOver_data()
{
    QTest::addColumn<QString>("how");        // select, close, frame, escape
    QTest::addColumn<QString>("clicked");    // path of the entry clicked, or none
    QTest::addColumn<QString>("typed");      // path typed and entered, or none
    QTest::addColumn<QString>("label");      // status label before
    QTest::addColumn<bool>("handed");
    QTest::addColumn<QString>("currentPath");
    QTest::addColumn<QString>("picture");    // red, blue, start

    QTest::newRow("select after a click") << "select" << "/red.png" << "" << "." << true << "red.png" << "red";
    QTest::newRow("address ending in /") << "select" << "/dir/" << "" << "." << true << "" << "blue";
    // The untouched label "." has no slash, so the whole text is handed over, together with
    // whatever picture the preview holds.
    QTest::newRow("select without a fetch") << "select" << "" << "" << "." << true << "." << "start";
    // Shows that name and picture have separate sources: Enter fetches blue but leaves the label,
    // so the name still comes from the older label, giving "Lake.JPG" with the blue picture.
    QTest::newRow("typed picture, clicked name")
        << "select" << "" << "/blue.png" << "http://h/Pictures/Lake.JPG" << true << "Lake.JPG" << "blue";
    QTest::newRow("close button") << "close" << "/red.png" << "" << "." << false << "" << "";
    QTest::newRow("frame close box") << "frame" << "/red.png" << "" << "." << false << "" << "";
    QTest::newRow("escape") << "escape" << "/red.png" << "" << "." << false << "" << "";
}

// The Internet button's whole exchange with the stage, driven inside the modal window.
void TestInternet::handOver()
{
    QFETCH(QString, how);
    QFETCH(QString, clicked);
    QFETCH(QString, typed);
    QFETCH(QString, label);
    QFETCH(bool, handed);
    QFETCH(QString, currentPath);
    QFETCH(QString, picture);

    const QImage start = filled(7, 7, 0xFF123456);
    GetUrl1->TextureMaterialSource1->setTexture(start);
    GetUrl1->Label2->setText(label);
    // When the row clicks nothing, a red entry still fills the list, so taking a list entry by
    // mistake would show as the wrong picture.
    setEntries({clicked.isEmpty() ? url(QStringLiteral("/red.png")) : url(clicked)});
    // The list must survive the showing's reload: keep it in the file.
    GetUrl1->show();
    // init removed the file, so the showing keeps the entry and this closing writes it; the modal
    // showing later reads it back.
    GetUrl1->reject();

    const QImage stageBefore = filled(3, 3, 0xFF00FFFF);
    // Marker values for the stage: rows that don't hand over must find the picture and the path
    // exactly like this afterwards.
    Vimorella1->LightMaterialSource1->setTexture(stageBefore);
    Vimorella1->CURRENT_PATH = QStringLiteral("unchanged");
    Vimorella1->CANCEL_FLG = false;

    bool cancelWhileOpen = false;
    runInternetButton([&] {
        // Sampled inside the modal loop, since the flag is expected to be true only while the
        // window is open and false again after any of the four ways out.
        cancelWhileOpen = Vimorella1->CANCEL_FLG;
        if (!clicked.isEmpty()) {
            GetUrl1->ListBox1->setCurrentRow(0);
            // Calls the click handler directly, with the row already made current, so no mouse
            // position is involved.
            GetUrl1->ListBox1Click(GetUrl1->ListBox1);
            // Lets the fetch settle before the window is closed, because Select passes on what the
            // label and the preview hold at that moment.
            fetchEnded();
        }
        if (!typed.isEmpty()) {
            GetUrl1->CMBURL->setEditText(url(typed));
            QTest::keyClick(GetUrl1->CMBURL, Qt::Key_Return);
            fetchEnded();
        }
        if (how == QLatin1String("select"))
            GetUrl1->SelectBtn->click();
        else if (how == QLatin1String("close"))
            GetUrl1->CloseBtn->click();
        else if (how == QLatin1String("frame"))
            GetUrl1->close();
        else
            QTest::keyClick(GetUrl1, Qt::Key_Escape);
    });

    QVERIFY(cancelWhileOpen);
    QVERIFY(!GetUrl1->isVisible());
    QCOMPARE(Vimorella1->CANCEL_FLG, false);
    QVERIFY(ErrorReport::recorded().isEmpty());
    const QImage onStage = Vimorella1->LightMaterialSource1->texture();
    if (!handed) {
        QCOMPARE(Vimorella1->CURRENT_PATH, QStringLiteral("unchanged"));
        QVERIFY(samePixels(onStage, stageBefore));
        return;
    }
    QCOMPARE(Vimorella1->CURRENT_PATH, currentPath);
    const QImage want = picture == QLatin1String("red") ? kRed : picture == QLatin1String("blue") ? kBlue : start;
    // On failure the message gives the picture's size and its first pixel in hexadecimal, which is
    // enough to tell the sample pictures apart.
    QVERIFY2(samePixels(onStage, want), qPrintable(QStringLiteral("%1x%2 %3").arg(onStage.width()).arg(onStage.height()).arg(onStage.pixel(0, 0), 0, 16)));
    QCOMPARE(Vimorella1->StagedShape(), static_cast<TObject3D *>(Vimorella1->Cube1));
}

void TestInternet::readAddressFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("line feeds") << QByteArray("a\nb\n") << QStringList{"a", "b"};
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
    QTest::newRow("CR alone") << QByteArray("a\rb\r") << QStringList{"a", "b"};
    QTest::newRow("no break at the end") << QByteArray("a\nb") << QStringList{"a", "b"};
    // A break ends a line and does not begin another: the five line feeds yield five entries, the
    // last of them empty, and no sixth.
    QTest::newRow("empty lines are entries") << QByteArray("a\n\n\nb\n\n") << QStringList{"a", "", "", "b", ""};
    QTest::newRow("empty file") << QByteArray() << QStringList{};
    QTest::newRow("UTF-8 and BOM") << QByteArray("\xEF\xBB\xBFhttp://h/\xC3\xA4.jpg\n") << QStringList{"http://h/\u00e4.jpg"};
    // Each byte that can't be decoded becomes one U+FFFD: FF and FE are never valid, and C3 lacks
    // its second byte because a line feed follows.
    QTest::newRow("invalid UTF-8") << QByteArray("a\xFF\xFE\xC3\nb\n") << QStringList{"a\uFFFD\uFFFD\uFFFD", "b"};
}

void TestInternet::readAddressFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, expected);

    QFile f(addressFile());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    // Closing flushes the bytes to disk before the window reads the file in show().
    f.close();

    // A selected entry that isn't in the file: afterwards both the entry and the selection must be
    // gone, also when the file is empty.
    setEntries({"old"});
    GetUrl1->ListBox1->item(0)->setSelected(true);
    GetUrl1->show();
    QCOMPARE(listEntries(), expected);
    QVERIFY(GetUrl1->ListBox1->selectedItems().isEmpty());
    QVERIFY(ErrorReport::recorded().isEmpty());
}

// What a closing writes, the next showing reads back unchanged; with no file the list is
// left as it stands.
void TestInternet::addressFileRoundTrip()
{
    // Covers what a line format could lose: an empty first entry, an empty one in the middle, a
    // blank and non-ASCII letters.
    const QStringList entries{"", "http://h/a b.jpg", "http://h/\u00fcn\u00efcode.png", "", "x"};
    setEntries(entries);
    GetUrl1->show();   // no file yet: the list stays
    QCOMPARE(listEntries(), entries);
    GetUrl1->reject();
    QVERIFY(QFile::exists(addressFile()));

    setEntries({"something else"});
    GetUrl1->show();
    QCOMPARE(listEntries(), entries);
    GetUrl1->reject();

    // An empty list writes an empty file, which reads back as an empty list.
    setEntries({});
    GetUrl1->show();
    // The showing has just reloaded the entries saved earlier, so the list must be emptied again
    // before the closing writes it.
    GetUrl1->ListBox1->clear();
    GetUrl1->reject();
    QCOMPARE(QFileInfo(addressFile()).size(), 0);
    // An entry is put in so that the empty list afterwards must come from reading the empty file,
    // not from a list left as it was.
    setEntries({"x"});
    GetUrl1->show();
    QCOMPARE(listEntries(), QStringList{});
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestInternet::addressFileKept_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("deleteRow");   // -1: none
    QTest::addColumn<QString>("append");  // empty: nothing appended
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("rewritten");

    // Five lines, numbered from 0: a Latin-1 address, two bytes that are not text, an empty line,
    // a valid UTF-8 address and "ok". Row 4 in the deletion case below is "ok".
    const QByteArray mixed("http://h/\xE4.jpg\n\xFF\xFE\n\nhttp://h/\xC3\xA4.jpg\nok\n");
    QTest::newRow("unchanged list") << QByteArray("http://h/a.jpg\nhttp://h/b.jpg\n") << -1 << QString()
                                    << QByteArray("http://h/a.jpg\nhttp://h/b.jpg\n") << false;
    // The literal is split before "a" because a hexadecimal escape takes in as many hex digits as
    // follow: "\xBFa" would be read as one escape.
    QTest::newRow("unchanged, CR LF and BOM") << QByteArray("\xEF\xBB\xBF" "a\r\nb\r\n") << -1 << QString()
                                              << QByteArray("\xEF\xBB\xBF" "a\r\nb\r\n") << false;
    QTest::newRow("unchanged, no final break") << QByteArray("a\nb") << -1 << QString() << QByteArray("a\nb") << false;
    QTest::newRow("unchanged, not UTF-8") << mixed << -1 << QString() << mixed << false;
    QTest::newRow("not UTF-8, entry appended") << mixed << -1 << QStringLiteral("http://h/n\u00e9w.jpg")
                                               << mixed + "http://h/n\xC3\xA9w.jpg\n" << true;
    QTest::newRow("not UTF-8, other entry deleted")
        << mixed << 4 << QString() << QByteArray("http://h/\xE4.jpg\n\xFF\xFE\n\nhttp://h/\xC3\xA4.jpg\n") << true;
    // A rewrite keeps the undecodable byte E9 but ends lines with a plain line feed, so the CR of
    // the line that stays is gone. An unchanged list keeps its CR LF, as the row further up shows.
    QTest::newRow("Latin-1 with CR LF, entry deleted") << QByteArray("caf\xE9\r\nx\r\n") << 1 << QString()
                                                       << QByteArray("caf\xE9\n") << true;
}

// Lines that are not UTF-8 go back to the file byte for byte, and a closing that would
// write what the file already holds leaves the file (and its time stamp) alone.
void TestInternet::addressFileKept()
{
    QFETCH(QByteArray, before);
    QFETCH(int, deleteRow);
    QFETCH(QString, append);
    QFETCH(QByteArray, after);
    QFETCH(bool, rewritten);

    // Three days back, so a rewrite, which stamps the file with the present time, can't be
    // mistaken for the old stamp even on a coarse file system clock.
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-3);
    {
        QFile f(addressFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
        QVERIFY(f.flush());   // a later flush would stamp the file again
        QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    GetUrl1->show();
    // takeItem removes the item from the list and passes ownership to the caller, so it has to be
    // deleted here.
    if (deleteRow >= 0)
        delete GetUrl1->ListBox1->takeItem(deleteRow);
    if (!append.isEmpty())
        GetUrl1->ListBox1->addItem(append);
    GetUrl1->reject();

    QFile f(addressFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), after);
    // True when the time stamp has moved. Content alone wouldn't do, because a rewrite with the
    // same bytes would look the same.
    QCOMPARE(QFileInfo(addressFile()).lastModified().toUTC() != old, rewritten);
    QVERIFY(ErrorReport::recorded().isEmpty());
}

// A directory that cannot take the file: the error is reported and the window closes anyway.
void TestInternet::unwritableDirectory()
{
    const QString root = Control1->ROOTPATH;
    Control1->ROOTPATH = m_dir.filePath(QStringLiteral("no/such/dir"));
    setEntries({"a"});
    Vimorella1->CANCEL_FLG = false;
    runInternetButton([] { GetUrl1->CloseBtn->click(); });
    // Restored before the checks: a failing check returns from the function at once and would
    // leave later tests with a path that doesn't exist.
    Control1->ROOTPATH = root;

    QVERIFY(!GetUrl1->isVisible());
    // Exactly one error: the missing file is no error at the showing, so the failed write at the
    // closing is the one that counts.
    QCOMPARE(ErrorReport::recorded().size(), 1);
    QVERIFY2(ErrorReport::recorded().first().startsWith(QStringLiteral("Cannot write the address file")),
             qPrintable(ErrorReport::recorded().first()));
    QCOMPARE(Vimorella1->CANCEL_FLG, false);
}

// An address file that cannot be read: reported, the list stays, the window still closes,
// and the unread file is not replaced.
void TestInternet::unreadableFile()
{
    QVERIFY(QDir().mkpath(addressFile()));   // a directory where the file should be
    setEntries({"kept"});
    GetUrl1->show();
    QCOMPARE(ErrorReport::recorded().size(), 1);
    QVERIFY(ErrorReport::recorded().first().startsWith(QStringLiteral("Cannot read the address file")));
    QCOMPARE(listEntries(), QStringList{"kept"});
    GetUrl1->reject();
    QVERIFY(!GetUrl1->isVisible());
    QVERIFY(QFileInfo(addressFile()).isDir());
    // Still the one error from the showing: the closing neither tries to replace the unread file
    // nor reports a second time.
    QCOMPARE(ErrorReport::recorded().size(), 1);
}

void TestInternet::colours()
{
    // A colour unlike white, red and dim grey, so the window's fill can only match it by taking it
    // from Vimorella1.
    const QColor stageColour(0x20, 0x40, 0x60);
    Vimorella1->setColor(stageColour);
    GetUrl1->ColorPanel1->setColor(Qt::white);
    GetUrl1->Viewport3D1->setColor(Qt::white);

    // No file: the preview background stays; the window takes the stage window's colour.
    GetUrl1->show();
    QCOMPARE(GetUrl1->Viewport3D1->color(), QColor(Qt::white));
    QCOMPARE(GetUrl1->fillColor().rgba(), stageColour.rgba());

    // The panel's colour becomes the preview background.
    const QColor red(Qt::red);
    GetUrl1->ColorPanel1->setColor(red);
    // The signal is emitted by hand to stand in for a user's choice in the panel; the window
    // reacts to it by recolouring the preview.
    emit GetUrl1->ColorPanel1->colorChanged(red);
    QCOMPARE(GetUrl1->Viewport3D1->color(), red);
    GetUrl1->reject();   // writes the file

    // With the file, every showing sets dim grey; the panel keeps its own colour.
    GetUrl1->show();
    QCOMPARE(GetUrl1->Viewport3D1->color(), QColor::fromRgba(0xFF696969));
    QCOMPARE(GetUrl1->ColorPanel1->color(), red);
    GetUrl1->reject();
}

// The expected sizes follow from (pixels - 150) / 18 with a floor of 0.05. For 600 x 330 that is
// 450 / 18 = 25 and 180 / 18 = 10.
void TestInternet::cubeSizing_data()
{
    QTest::addColumn<QSize>("preview");
    QTest::addColumn<float>("width");
    QTest::addColumn<float>("height");

    const float tiny = 0.05f;
    QTest::newRow("wide") << QSize(600, 330) << 25.0f << 10.0f;
    // One pixel above the margin gives 1 / 18, about 0.056, just over the floor. At 150 pixels the
    // result would be 0 and below that negative, so the next rows expect 0.05.
    QTest::newRow("151 high") << QSize(400, 151) << 250.0f / 18 << 1.0f / 18;
    QTest::newRow("150 high: clamped") << QSize(400, 150) << 250.0f / 18 << tiny;
    QTest::newRow("narrow: clamped") << QSize(100, 400) << tiny << 250.0f / 18;
    QTest::newRow("both tiny") << QSize(20, 1) << tiny << tiny;
}

void TestInternet::cubeSizing()
{
    QFETCH(QSize, preview);
    QFETCH(float, width);
    QFETCH(float, height);

    GetUrl1->show();
    QVERIFY(QTest::qWaitForWindowExposed(GetUrl1));
    // At the designed size the preview is 311 x 366 and the cube about 8.94 x 12 x 12.
    QCOMPARE(GetUrl1->Viewport3D1->size(), QSize(311, 366));
    QVERIFY(qAbs(GetUrl1->Cube1->width() - 161.0f / 18) < 1e-4f);
    QCOMPARE(GetUrl1->Cube1->height(), 12.0f);
    QCOMPARE(GetUrl1->Cube1->depth(), 12.0f);

    // Resizes the preview directly, past the splitter, to reach sizes the window's layout wouldn't
    // give it; the setSizes call at the end brings the layout's sizes back.
    GetUrl1->Viewport3D1->resize(preview);   // sends the resize event at once while shown
    QVERIFY(qAbs(GetUrl1->Cube1->width() - width) < 1e-4f);
    QVERIFY(qAbs(GetUrl1->Cube1->height() - height) < 1e-4f);
    // Depth has no column of its own in the data, because it must equal the height, clamped or
    // not.
    QCOMPARE(GetUrl1->Cube1->depth(), GetUrl1->Cube1->height());
    GetUrl1->Splitter1->setSizes({265, 311});
    GetUrl1->reject();
}

// Not a check: leaves a picture of the window for a person to look at.
void TestInternet::screenshot()
{
    const QString dir = qEnvironmentVariable("VIMORELLA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("set VIMORELLA_SCREENSHOT_DIR to save a picture of the window");
    // Filled before the showing, which keeps these entries because init has removed the address
    // file.
    setEntries(TGetUrl1::defaultAddresses());
    GetUrl1->TextureMaterialSource1->setTexture(QImage(QStringLiteral(":/resources/preview.png")));
    GetUrl1->show();
    QVERIFY(QTest::qWaitForWindowExposed(GetUrl1));
    // Half a second of running events lets the window paint and the cube turn before the picture
    // is taken.
    QTest::qWait(500);
    QVERIFY(GetUrl1->grab().save(dir + QStringLiteral("/internet.png")));
}

// The moc include after this is needed because the Q_OBJECT class is declared in a source file:
// without it the class's meta-object code would be missing at link time.
VIMORELLA_WINDOWS_TEST_MAIN(TestInternet)
#include "tst_internet.moc"
