/*
 * Sends encoded pictures to a helper process and turns its reply into an upright QImage. On Unix,
 * decodeWithPictureHelper takes a waiting helper from idleHelpers or forks one, writes a request
 * and the picture's bytes to its socket, then reads a header and the pixels. A helper goes back to
 * the list only when its reply was read to the end; otherwise endHelper closes and reaps it.
 * poolMutex guards the list, and poolNow gives the time for both idle ages and deadlines.
 * Elsewhere runHelper starts one process per picture.
 */
#include "PictureHelperClient.h"

#include "HelperProcess.h"
#include "ImageBuffer.h"
#include "JpegDecoder.h"
#include "PictureLimits.h"
#include "Scaling.h"
#include "helper/PictureSignature.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <climits>
#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace Imaging::Detail {

namespace {

HelperChoice helperChoice;

constexpr int kHeaderSize = 28; // "VPIC", width, height, alpha, full width, full height, format

// Serves two sources with the same numbers: the exit status of a helper that ended, and the status
// inside a "VERR" reply from one that lives on.
QString exitMessage(int code)
{
    switch (code) {
    case 3: return QStringLiteral("the picture is damaged or not of its format");
    case 4: return QStringLiteral("the picture needs a decoder that is not installed");
    case 5: return QStringLiteral("the picture exceeds the memory limit");
    case 6: return QStringLiteral("out of memory decoding the picture");
    default: return QStringLiteral("the picture decoder failed with exit code %1").arg(code);
    }
}

// The decode runs on a picture-pool thread; the processor limit stops a runaway one,
// so the wall clock is only a last resort against a helper that hangs without working.
constexpr int kDefaultTimeoutMs = 300000;

} // namespace

QByteArray phoneFormatName(const QByteArray &head)
{
    switch (PictureDecode::sniff(reinterpret_cast<const uint8_t *>(head.constData()), std::size_t(head.size()))) {
    case PictureDecode::Format::Heif: return "heif";
    case PictureDecode::Format::WebP: return "webp";
    case PictureDecode::Format::JpegXl: return "jxl";
    case PictureDecode::Format::Unknown: break;
    }
    return {};
}

bool isPhoneFormat(const QByteArray &head)
{
    return !phoneFormatName(head).isEmpty();
}

// Walks the RIFF chunks from byte 12, just after "RIFF", the size and "WEBP", and stops at the
// first EXIF chunk. A chunk that claims more bytes than are left ends the search with 1, the
// upright orientation.
int webpExifOrientation(const QByteArray &bytes)
{
    if (!bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WEBP")
        return 1;
    // Chunks of "FourCC | size (u32 LE) | payload padded to an even length".
    qsizetype at = 12;
    // The count bounds the work on a file made of many tiny chunks; at + 8 keeps the chunk's name
    // and size inside the buffer.
    for (int chunks = 0; chunks < 64 && at + 8 <= bytes.size(); ++chunks) {
        const quint32 size = readLe32(bytes.constData() + at + 4);
        const qsizetype payload = at + 8;
        // Compared with the bytes left, not by adding size to the position. The loop condition
        // keeps payload within the buffer, so the difference is not negative.
        if (size > quint32(bytes.size() - payload))
            return 1;
        if (std::memcmp(bytes.constData() + at, "EXIF", 4) == 0) {
            const uchar *tiff = reinterpret_cast<const uchar *>(bytes.constData() + payload);
            std::size_t length = size;
            // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF block.
            if (length >= 6 && std::memcmp(tiff, "Exif\0\0", 6) == 0) {
                tiff += 6;
                length -= 6;
            }
            return exifTiffOrientation(tiff, length);
        }
        // Odd payloads carry one padding byte that size does not count: a 5-byte chunk at 12 has
        // its payload at 20 and the next chunk at 26.
        at = payload + qsizetype(size) + (size & 1);
    }
    return 1;
}

namespace {

// Checks the 28-byte header before anything is allocated from it. An empty result means accepted,
// and only then are width, height and alpha written.
QString refusedHeader(const QByteArray &header, qint64 pixelLimit, int maxSide, int *width, int *height, bool *alpha)
{
    const char *h = header.constData();
    const quint32 w = readLe32(h + 4), ht = readLe32(h + 8), a = readLe32(h + 12);
    const quint32 fullW = readLe32(h + 16), fullH = readLe32(h + 20);
    if (std::memcmp(h, "VPIC", 4) != 0 || a > 1)
        return QStringLiteral("the picture decoder sent no picture");
    // What comes back is at most the whole picture, and within the side asked for.
    const bool sizeKept = w > 0 && ht > 0 && w <= fullW && ht <= fullH
                       && (maxSide <= 0 || (w <= quint32(maxSide) && ht <= quint32(maxSide)));
    // For a 4000 x 3000 picture and maxSide 1000, a reply of 1000 x 750 passes and one of 2000 x
    // 1500 is refused. The pixel limit applies to the full size, even when the reply is smaller.
    if (!fitsPixelLimit(fullW, fullH, pixelLimit) || !sizeKept || w > quint32(INT_MAX) || ht > quint32(INT_MAX))
        return QStringLiteral("a picture of %1 x %2 pixels exceeds the memory limit").arg(fullW).arg(fullH);
    *width = int(w);
    *height = int(ht);
    *alpha = a == 1;
    return QString();
}

// Builds the 24 bytes sent ahead of the picture: "VREQ", maxSide in 4 bytes, then pixelLimit and
// the picture's length in 8 each. The length tells the helper where this picture ends, since the
// socket stays open for the next one.
QByteArray requestFor(const QByteArray &bytes, int maxSide, qint64 pixelLimit)
{
    QByteArray request("VREQ");
    // Lowest byte first, whatever the machine's own order: 300 in 4 bytes goes out as 2C 01 00 00.
    auto put = [&request](quint64 value, int size) {
        for (int i = 0; i < size; ++i)
            request.append(char(value >> (8 * i)));
    };
    put(quint64(qMax(0, maxSide)), 4);
    put(quint64(pixelLimit), 8);
    put(quint64(bytes.size()), 8);
    return request;
}

QString helperProgram(const HelperChoice::Choice &chosen)
{
    return chosen.program.isEmpty() ? helperNextToProgram(QStringLiteral("vimorella-picture-decode")) : chosen.program;
}

#ifdef Q_OS_UNIX

// A helper that answered its last request and waits for the next.
struct Helper
{
    // A negative pid means no process: decodeWithPictureHelper starts one on seeing it, and
    // endHelper sets it again after reaping.
    pid_t pid = -1;
    int fd = -1;
    qint64 idleSince = 0;
};

QMutex poolMutex;
QList<Helper> idleHelpers;
// Below the helper's own idle exit, so one that is taken again has not just left.
constexpr qint64 kReuseWithinMs = 20000;

// Milliseconds since the first call. The static is initialised once even when several threads
// arrive together, so their times can be compared.
qint64 poolNow()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

// Ends the helper and says how it ended, for a failed picture. One that closed its end
// is leaving: it gets a moment to finish, so its own way of ending can be told.
QString endHelper(Helper &helper, bool closedByIt = false)
{
    if (helper.fd >= 0)
        ::close(helper.fd);
    helper.fd = -1;
    if (helper.pid <= 0)
        return QString();
    int status = 0;
    pid_t done = ::waitpid(helper.pid, &status, WNOHANG);
    // At most 200 waits of 10 ms, about two seconds, before the helper is killed.
    for (int i = 0; done == 0 && closedByIt && i < 200; ++i) {
        ::usleep(10000);
        done = ::waitpid(helper.pid, &status, WNOHANG);
    }
    const bool endedByItself = done > 0;
    if (done == 0) {
        ::kill(helper.pid, SIGKILL);
        // This wait blocks, but SIGKILL cannot be ignored; without it the dead process would stay
        // behind as a zombie.
        done = ::waitpid(helper.pid, &status, 0);
    }
    helper.pid = -1;
    // The status of a helper killed here would read as a crash, so it is not reported. An empty
    // result, also given for exit code 0, lets the caller's own reason stand.
    if (!endedByItself)
        return QString();
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGXCPU ? QStringLiteral("the picture took too long to decode")
                                          : QStringLiteral("the picture helper crashed");
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return exitMessage(WEXITSTATUS(status));
    return QString();
}

bool startHelper(const HelperChoice::Choice &chosen, Helper *out, QString *error)
{
    const QByteArray program = QFile::encodeName(helperProgram(chosen));
    QList<QByteArray> arguments{program};
    for (const QString &a : chosen.arguments)
        arguments.append(a.toLocal8Bit());
    // Built before the fork because the child must not allocate memory. The pointers lead into the
    // byte arrays of arguments, which must stay alive and unchanged until execv.
    std::vector<char *> argv;
    for (QByteArray &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int ends[2];
    // Close-on-exec keeps these descriptors out of helpers that other threads start; a stray copy
    // would hide the end of the stream. The dup2 copies on the child's standard input and output
    // do not inherit the flag and survive execv.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = QStringLiteral("cannot start the picture helper: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // When execv fails the child leaves with 127, which reaches the user through the default case
    // of exitMessage. The parent closes its copy of the child's end, so that the helper's exit
    // shows up as a closed connection.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec in a program with threads.
        const rlimit as{PICTURE_HELPER_ADDRESS_LIMIT_BYTES, PICTURE_HELPER_ADDRESS_LIMIT_BYTES};
        const rlimit core{0, 0};
        ::setrlimit(RLIMIT_AS, &as);
        ::setrlimit(RLIMIT_CORE, &core);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(ends[1], STDIN_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        if (quiet >= 0)
            ::dup2(quiet, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        *error = QStringLiteral("cannot start the picture helper: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    out->pid = pid;
    out->fd = ends[0];
    return true;
}

// Waits for the socket to be ready, bounded by the deadline; false past it.
bool ready(int fd, short events, qint64 deadline)
{
    for (;;) {
        // Worked out anew on each pass, so a poll interrupted by a signal does not extend the
        // deadline.
        const qint64 left = deadline - poolNow();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int got = ::poll(&p, 1, int(qMin<qint64>(left, INT_MAX)));
        if (got > 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, const char *data, qint64 size, qint64 deadline)
{
    while (size > 0) {
        if (!ready(fd, POLLOUT, deadline))
            return false;
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a helper that
        // has gone away an error here instead of a SIGPIPE, which would by default end the whole
        // program.
        const ssize_t sent = ::send(fd, data, std::size_t(qMin<qint64>(size, 1 << 20)), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

// 1: all read; 0: the helper closed or dropped its end first; -1: the deadline passed.
int receiveAll(int fd, char *data, qint64 size, qint64 deadline)
{
    while (size > 0) {
        if (!ready(fd, POLLIN, deadline))
            return -1;
        const ssize_t got = ::recv(fd, data, std::size_t(qMin<qint64>(size, 1 << 20)), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        data += got;
        size -= got;
    }
    return 1;
}

void dropIdleHelpers()
{
    QMutexLocker lock(&poolMutex);
    for (Helper &helper : idleHelpers)
        endHelper(helper);
    idleHelpers.clear();
}

#endif

} // namespace

void setPictureHelper(const QString &program, const QStringList &arguments, int timeoutMs)
{
    helperChoice.set(program, arguments, timeoutMs);
#ifdef Q_OS_UNIX
    // Waiting helpers run the earlier program, and taking one from the list does not compare
    // programs, so they have to go.
    dropIdleHelpers();
#endif
}

bool decodeWithPictureHelper(const QByteArray &bytes, int maxSide, qint64 pixelLimit, QImage *out, QSize *fullSize,
                             QString *error)
{
    if (pixelLimit <= 0)
        pixelLimit = allocationLimitBytes() / 4;
    QString message;
    auto fail = [error, &message](const QString &reason) {
        if (error)
            *error = reason.isEmpty() ? message : reason;
        return false;
    };
    const HelperChoice::Choice chosen = helperChoice.get();
    const QByteArray request = requestFor(bytes, maxSide, pixelLimit);
    QByteArray header;
    QImage image;
#ifdef Q_OS_UNIX
    // A helper that answered before takes the next picture; one starts when none waits.
    Helper helper;
    {
        QMutexLocker lock(&poolMutex);
        const qint64 now = poolNow();
        // Takes the helper returned last, the one most likely to be fresh: idle for 19999 ms it is
        // reused, for 20000 ms it is ended. waitpid gives 0 only while it still runs. If it has
        // exited, this call already reaps it, and endHelper merely closes the socket.
        while (!idleHelpers.isEmpty()) {
            Helper waiting = idleHelpers.takeLast();
            if (now - waiting.idleSince < kReuseWithinMs && ::waitpid(waiting.pid, nullptr, WNOHANG) == 0) {
                helper = waiting;
                break;
            }
            endHelper(waiting);
        }
    }
    if (helper.pid < 0 && !startHelper(chosen, &helper, &message))
        return fail(message);
    // One deadline covers the whole exchange, from sending the request to the last pixel, not each
    // step by itself.
    const qint64 deadline = poolNow() + (chosen.timeoutMs > 0 ? chosen.timeoutMs : kDefaultTimeoutMs);
    // Every failure that leaves the exchange unfinished goes through here, so a helper with half a
    // reply in its socket does not reach the list. How the process ended takes precedence over the
    // given reason.
    auto broken = [&](const QString &reason, bool closedByIt = false) {
        const QString ended = endHelper(helper, closedByIt);
        return fail(!ended.isEmpty() ? ended : reason);
    };
    if (!sendAll(helper.fd, request.constData(), request.size(), deadline)
        || !sendAll(helper.fd, bytes.constData(), bytes.size(), deadline))
        return broken(QStringLiteral("the picture helper stopped taking the picture"), true);
    // Only 8 bytes at first: a "VERR" reply is no longer than that, and waiting for a full header
    // would run into the deadline.
    header.resize(8);
    int got = receiveAll(helper.fd, header.data(), 8, deadline);
    if (got <= 0)
        return broken(got == 0 ? QStringLiteral("the picture helper sent no picture")
                               : QStringLiteral("the picture helper timed out"), got == 0);
    // The reply is complete and the helper is ready for another request, so a refused picture does
    // not cost the process.
    if (header.startsWith("VERR")) {
        const int status = int(readLe32(header.constData() + 4));
        helper.idleSince = poolNow();
        QMutexLocker lock(&poolMutex);
        idleHelpers.append(helper);
        return fail(exitMessage(status));
    }
    // Growing the array keeps the first 8 bytes; the remaining 20 are read in behind them.
    header.resize(kHeaderSize);
    got = receiveAll(helper.fd, header.data() + 8, kHeaderSize - 8, deadline);
    if (got <= 0)
        return broken(got == 0 ? QStringLiteral("the picture helper sent a truncated picture")
                               : QStringLiteral("the picture helper timed out"), got == 0);
    int width = 0, height = 0;
    bool alpha = false;
    const QString refused = refusedHeader(header, pixelLimit, maxSide, &width, &height, &alpha);
    // The pixels may still follow on the socket, where the next picture would take them for its
    // header, so this helper is ended.
    if (!refused.isEmpty())
        return broken(refused);
    image = allocateImage(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    if (image.isNull())
        return broken(QStringLiteral("out of memory for a %1 x %2 picture").arg(width).arg(height));
    // Rows of 4-byte pixels are packed, so the pixels fill the buffer in one run.
    got = receiveAll(helper.fd, reinterpret_cast<char *>(image.bits()), qint64(width) * height * 4, deadline);
    if (got <= 0)
        return broken(got == 0 ? QStringLiteral("the picture helper sent a truncated picture")
                               : QStringLiteral("the picture helper timed out"), got == 0);
    // The helper is released before the picture is turned upright, so another thread can use it
    // meanwhile.
    helper.idleSince = poolNow();
    {
        QMutexLocker lock(&poolMutex);
        idleHelpers.append(helper);
    }
#else
    // Elsewhere one helper a picture: the same request, then the end of its input.
    HelperRun run;
    run.what = QStringLiteral("picture");
    run.program = helperProgram(chosen);
    run.arguments = chosen.arguments;
    run.input = request + bytes;
    run.timeoutMs = chosen.timeoutMs > 0 ? chosen.timeoutMs : kDefaultTimeoutMs;
    run.addressLimit = PICTURE_HELPER_ADDRESS_LIMIT_BYTES;
    run.headerSize = kHeaderSize;
    run.readHeader = [pixelLimit, maxSide](const QByteArray &head, int *width, int *height, bool *alpha) {
        return refusedHeader(head, pixelLimit, maxSide, width, height, alpha);
    };
    run.exitMessage = exitMessage;
    if (!runHelper(run, &image, &header, &message))
        return fail(message);
#endif
    QSize full(int(readLe32(header.constData() + 16)), int(readLe32(header.constData() + 20)));
    // Only WebP is turned here; the other formats arrive upright and would be turned twice.
    // Orientations 5 to 8 swap the sides, so a full size of 4000 x 3000 becomes 3000 x 4000.
    if (phoneFormatName(bytes.left(64)) == "webp") {
        const int orientation = webpExifOrientation(bytes);
        image = orientedImage(image, orientation);
        if (orientation >= 5)
            full.transpose();
    }
    if (image.isNull())
        return fail(QStringLiteral("out of memory"));
    if (fullSize)
        *fullSize = full;
    *out = std::move(image);
    return true;
}

} // namespace Imaging::Detail
