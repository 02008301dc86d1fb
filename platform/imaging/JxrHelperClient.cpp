#include "JxrHelperClient.h"

#include "ImageBuffer.h"
#include "JpegDecoder.h"
#include "PictureLimits.h"
#include "Scaling.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include <climits>
#include <cstring>

namespace Imaging::Detail {

namespace {

struct HelperSettings
{
    QString program;
    QStringList arguments;
    int timeoutMs = -1;
};

QMutex settingsMutex;
HelperSettings settings;

constexpr char kMagic[4] = {'V', 'J', 'X', 'R'};
constexpr int kHeaderSize = 16; // magic, width, height, alpha flag

quint32 readLe32(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

QString exitMessage(int code)
{
    switch (code) {
    case 3: return QStringLiteral("the JPEG XR file was rejected");
    case 4: return QStringLiteral("unsupported JPEG XR pixel format");
    case 5: return QStringLiteral("JPEG XR picture exceeds the memory limit");
    case 6: return QStringLiteral("out of memory decoding JPEG XR");
    default: return QStringLiteral("JPEG XR helper failed with exit code %1").arg(code);
    }
}

QString realHelper()
{
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("vimorella-jxr-decode.exe");
#else
    const QString name = QStringLiteral("vimorella-jxr-decode");
#endif
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

} // namespace

int defaultJxrTimeoutMs()
{
    return 30000;
}

void setJxrHelper(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QMutexLocker lock(&settingsMutex);
    settings = program.isEmpty() ? HelperSettings{} : HelperSettings{program, arguments, timeoutMs};
}

bool decodeWithJxrHelper(const QString &path, QImage *out, QString *error, qint64 pixelLimit)
{
    if (pixelLimit <= 0)
        pixelLimit = allocationLimitBytes() / 4;
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };

    HelperSettings run;
    {
        QMutexLocker lock(&settingsMutex);
        run = settings;
    }
    if (run.program.isEmpty())
        run.program = realHelper();
    const int timeoutMs = run.timeoutMs > 0 ? run.timeoutMs : defaultJxrTimeoutMs();

    QProcess process;
    process.setProgram(run.program);
    process.setArguments(run.arguments + QStringList{path});
    // Only pixels come back; the helper's messages are not needed and must not
    // pile up in our memory.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // The helper sets its own limits too; setting them before exec also
    // covers a helper that fails to.
    process.setChildProcessModifier([] {
        const rlimit as{JXR_HELPER_ADDRESS_LIMIT_BYTES, JXR_HELPER_ADDRESS_LIMIT_BYTES};
        const rlimit cpu{JXR_HELPER_CPU_LIMIT_SECONDS, JXR_HELPER_CPU_LIMIT_SECONDS + 1};
        const rlimit core{0, 0};
        setrlimit(RLIMIT_AS, &as);
        setrlimit(RLIMIT_CPU, &cpu);
        setrlimit(RLIMIT_CORE, &core);
    });
#endif

    QElapsedTimer clock;
    clock.start();
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs))
        return fail(QStringLiteral("cannot start the JPEG XR helper %1").arg(run.program));

    auto stop = [&process] {
        process.kill();
        process.waitForFinished(2000);
    };

    char header[kHeaderSize];
    qint64 headerRead = 0;
    QImage image;
    qint64 pixelBytes = 0;
    qint64 pixelsRead = 0;
    for (;;) {
        const qint64 remaining = timeoutMs - clock.elapsed();
        if (remaining <= 0) {
            stop();
            return fail(QStringLiteral("JPEG XR helper timed out"));
        }
        if (process.bytesAvailable() == 0) {
            if (process.state() == QProcess::NotRunning)
                break;
            if (!process.waitForReadyRead(int(remaining)) && process.state() != QProcess::NotRunning)
                continue; // time-out, checked at the top
            if (process.bytesAvailable() == 0)
                continue;
        }
        if (headerRead < kHeaderSize) {
            headerRead += process.read(header + headerRead, kHeaderSize - headerRead);
            if (headerRead < kHeaderSize)
                continue;
            const quint32 width = readLe32(header + 4), height = readLe32(header + 8);
            const quint32 alpha = readLe32(header + 12);
            if (std::memcmp(header, kMagic, 4) != 0 || alpha > 1) {
                stop();
                return fail(QStringLiteral("JPEG XR helper sent no picture"));
            }
            if (!fitsPixelLimit(width, height, pixelLimit) || width > quint32(INT_MAX) || height > quint32(INT_MAX)) {
                stop();
                return fail(QStringLiteral("JPEG XR picture of %1 x %2 pixels exceeds the memory limit")
                                .arg(width)
                                .arg(height));
            }
            // Opaque pictures come with alpha 255 in every pixel: RGBX reads
            // the same bytes and tells the renderer there is no alpha.
            image = allocateImage(int(width), int(height),
                                  alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
            if (image.isNull()) {
                stop();
                return fail(QStringLiteral("out of memory for a %1 x %2 JPEG XR picture").arg(width).arg(height));
            }
            pixelBytes = qint64(width) * height * 4;
            continue;
        }
        if (pixelsRead >= pixelBytes) {
            stop();
            return fail(QStringLiteral("JPEG XR helper sent more data than its header declares"));
        }
        // Rows of 4-byte pixels are packed, so the pixels fill the buffer in
        // one run.
        const qint64 got = process.read(reinterpret_cast<char *>(image.bits()) + pixelsRead, pixelBytes - pixelsRead);
        if (got < 0) {
            stop();
            return fail(QStringLiteral("cannot read from the JPEG XR helper"));
        }
        pixelsRead += got;
    }

    // waitForFinished() is false for a process that has already ended.
    if (process.state() != QProcess::NotRunning
        && !process.waitForFinished(int(qMax<qint64>(1, timeoutMs - clock.elapsed())))) {
        stop();
        return fail(QStringLiteral("JPEG XR helper timed out"));
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return fail(QStringLiteral("JPEG XR helper crashed"));
    if (process.exitCode() != 0)
        return fail(exitMessage(process.exitCode()));
    if (headerRead < kHeaderSize || pixelsRead != pixelBytes)
        return fail(QStringLiteral("JPEG XR helper sent a truncated picture"));
    *out = std::move(image);
    return true;
}

} // namespace Imaging::Detail
