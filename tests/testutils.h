#pragma once

// What the tests share: pictures and sounds to feed the program, files in temporary
// folders, colour checks with a tolerance, and the loopback ports each test program may use.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryDir;
class QUrl;

namespace TestUtils {

// ---- pictures -------------------------------------------------------------------------

// A picture of one colour.
QImage filledPicture(QSize size, QColor colour, QImage::Format format = QImage::Format_RGB32);

// The picture encoded by Qt's writer for the format ("png", "jpg", "bmp" ...); quality -1
// leaves the writer's default. Empty, with a warning, when the writer fails.
QByteArray imageBytes(const QImage &image, const char *format = "png", int quality = -1);

// A PNG file of one colour.
QByteArray pngOf(QSize size, QColor colour, QImage::Format format = QImage::Format_RGB32);

// The PNG with its header changed to claim width x height pixels (checksum kept right), as
// a decompression bomb does: the file stays small.
QByteArray pngClaiming(const QByteArray &png, quint32 width, quint32 height);

// The CRC-32 of PNG chunks and ZIP.
quint32 crc32(const QByteArray &data);

// Share of the plainly green pixels in an area (every third pixel both ways).
double greenShare(const QImage &screen, const QRect &area);

// The whole primary screen.
QImage grabScreen();

// ---- sound ----------------------------------------------------------------------------

// A 16-bit mono PCM WAV file of the given length: a quiet 440 Hz tone.
QByteArray wavTone(int milliseconds, int rate = 22050);
// A 16-bit mono PCM WAV file of these samples.
QByteArray wavFile(const std::vector<qint16> &samples, int rate);

// ---- files and folders ----------------------------------------------------------------

// Writes the whole of bytes to path; false when it could not.
bool writeFile(const QString &path, const QByteArray &bytes);

// Writes bytes to a file of that name in the folder: its path, or an empty string when it
// could not.
QString fileIn(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes);

// ---- colours --------------------------------------------------------------------------

enum class Alpha { Ignored, Compared };

// True when no channel of a and b differs by more than the tolerance.
bool near(const QColor &a, const QColor &b, int tolerance = 6, Alpha alpha = Alpha::Ignored);

// "(r, g, b)", for failure messages.
QString describe(const QColor &c);

// Empty when the picture shows the quadrant fixture upright in its colours (red, green over
// blue, white), checked inside each quadrant; else what differs.
QString quadrantsDiffer(const QImage &image);

// ---- loopback peers -------------------------------------------------------------------

// Posts body to a LocalSend receiver on loopback, whose certificate is its own and is not
// checked here, and waits, bounded, for the answer. The reply is the caller's; it has not
// finished when the receiver did not answer in time.
QNetworkReply *postToLocalSend(QNetworkAccessManager &net, const QUrl &url, const QByteArray &body,
                               const QString &contentType);

} // namespace TestUtils

// Compares two colours within the default tolerance and names both when they differ.
#define COMPARE_COLOR(actual, expected)                                                         \
    QVERIFY2(TestUtils::near((actual), (expected)),                                             \
             qPrintable(TestUtils::describe(actual) + QStringLiteral(" expected ")              \
                        + TestUtils::describe(expected)))

// ---- loopback ports -------------------------------------------------------------------

// Every fixed port a test uses is handed out here, so that the test programs of one run
// never find each other's managers; other runs, and the program started by hand, are kept
// away by the network namespace each run has (scripts/isolated.sh). Only managers that
// others discover need a block; the rest take ports from the system. The blocks keep clear
// of the program's own default discovery block (47310 and the seven after it), which the
// end-to-end tests use.
namespace TestPorts {

struct Range {
    quint16 first;
    int count;
    // As the send tool's --port-range option takes it: "first:count".
    QString arg() const { return QStringLiteral("%1:%2").arg(first).arg(count); }
};

// Discovery ports of the tethering managers, one block for each test program.
inline constexpr Range Sharing{47420, 4};
inline constexpr Range LocalSendStage{47440, 4};
inline constexpr Range Tethering{47450, 4};
inline constexpr Range Choosing{47460, 4};
inline constexpr Range SendTool{47470, 2}; // the send tool run with a block of its own

// Where a LocalSend receiver announces itself when a test names its peers itself: the
// discard port, where nobody listens.
inline constexpr quint16 Nobody = 9;

// A loopback TCP port nobody listens on at the time of the call; servers that can listen on
// port 0 should, this is for ports that must be named before the listener starts (another
// process, a refused connection).
quint16 freeLoopbackPort();

namespace Detail {
inline constexpr Range All[] = {Sharing, LocalSendStage, Tethering, Choosing, SendTool};
constexpr bool apart()
{
    constexpr int programDefaultFirst = 47310, programDefaultCount = 8;
    for (const Range &a : All) {
        if (a.first < programDefaultFirst + programDefaultCount && programDefaultFirst < a.first + a.count)
            return false;
        for (const Range &b : All)
            if (&a != &b && a.first < b.first + b.count && b.first < a.first + a.count)
                return false;
    }
    return true;
}
static_assert(apart(), "test port blocks overlap each other or the program's default block");
} // namespace Detail

} // namespace TestPorts
