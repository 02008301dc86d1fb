#include "HelperProcess.h"

#include "ImageBuffer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace Imaging::Detail {

QString helperNextToProgram(const QString &name)
{
#ifdef Q_OS_WIN
    return QDir(QCoreApplication::applicationDirPath()).filePath(name + QStringLiteral(".exe"));
#else
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
#endif
}

bool runHelper(const HelperRun &run, QImage *out, QByteArray *header, QString *error)
{
    auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    const int timeoutMs = run.timeoutMs;
    QProcess process;
    process.setProgram(run.program);
    process.setArguments(run.arguments);
    // Only pixels come back; the helper's messages are not needed and must not pile
    // up in our memory.
    process.setStandardErrorFile(QProcess::nullDevice());
    if (run.input.isEmpty())
        process.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // The helper sets its own limits too; setting them before exec also covers a
    // helper that fails to.
    const rlim_t address = run.addressLimit, cpu = rlim_t(run.cpuSeconds);
    process.setChildProcessModifier([address, cpu] {
        const rlimit as{address, address};
        const rlimit seconds{cpu, cpu + 1};
        const rlimit core{0, 0};
        if (address > 0)
            setrlimit(RLIMIT_AS, &as);
        if (cpu > 0)
            setrlimit(RLIMIT_CPU, &seconds);
        setrlimit(RLIMIT_CORE, &core);
    });
#endif

    QElapsedTimer clock;
    clock.start();
    process.start(run.input.isEmpty() ? QIODevice::ReadOnly : QIODevice::ReadWrite);
    if (!process.waitForStarted(timeoutMs))
        return fail(QStringLiteral("cannot start the %1 helper %2").arg(run.what, run.program));

    auto stop = [&process] {
        process.kill();
        process.waitForFinished(2000);
    };
    if (!run.input.isEmpty()) {
        // The helper reads all of its input before it writes, so this cannot lock.
        process.write(run.input);
        while (process.bytesToWrite() > 0 && process.state() == QProcess::Running) {
            const qint64 remaining = timeoutMs - clock.elapsed();
            if (remaining <= 0) {
                stop();
                return fail(QStringLiteral("%1 helper timed out").arg(run.what));
            }
            process.waitForBytesWritten(int(remaining));
        }
        process.closeWriteChannel();
    }

    QByteArray head;
    QImage image;
    qint64 pixelBytes = 0;
    qint64 pixelsRead = 0;
    for (;;) {
        const qint64 remaining = timeoutMs - clock.elapsed();
        if (remaining <= 0) {
            stop();
            return fail(QStringLiteral("%1 helper timed out").arg(run.what));
        }
        if (process.bytesAvailable() == 0) {
            if (process.state() == QProcess::NotRunning)
                break;
            if (!process.waitForReadyRead(int(remaining)) && process.state() != QProcess::NotRunning)
                continue; // time-out, checked at the top
            if (process.bytesAvailable() == 0)
                continue;
        }
        if (head.size() < run.headerSize) {
            head += process.read(run.headerSize - head.size());
            if (head.size() < run.headerSize)
                continue;
            int width = 0, height = 0;
            bool alpha = false;
            const QString refused = run.readHeader(head, &width, &height, &alpha);
            if (!refused.isEmpty()) {
                stop();
                return fail(refused);
            }
            // Opaque pictures come with alpha 255 in every pixel: RGBX reads the same
            // bytes and tells the renderer there is no alpha.
            image = allocateImage(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
            if (image.isNull()) {
                stop();
                return fail(QStringLiteral("out of memory for a %1 x %2 %3 picture").arg(width).arg(height).arg(run.what));
            }
            pixelBytes = qint64(width) * height * 4;
            continue;
        }
        if (pixelsRead >= pixelBytes) {
            stop();
            return fail(QStringLiteral("%1 helper sent more data than its header declares").arg(run.what));
        }
        // Rows of 4-byte pixels are packed, so the pixels fill the buffer in one run.
        const qint64 got = process.read(reinterpret_cast<char *>(image.bits()) + pixelsRead, pixelBytes - pixelsRead);
        if (got < 0) {
            stop();
            return fail(QStringLiteral("cannot read from the %1 helper").arg(run.what));
        }
        pixelsRead += got;
    }

    // waitForFinished() is false for a process that has already ended.
    if (process.state() != QProcess::NotRunning
        && !process.waitForFinished(int(qMax<qint64>(1, timeoutMs - clock.elapsed())))) {
        stop();
        return fail(QStringLiteral("%1 helper timed out").arg(run.what));
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return fail(QStringLiteral("%1 helper crashed").arg(run.what));
    if (process.exitCode() != 0)
        return fail(run.exitMessage(process.exitCode()));
    if (head.size() < run.headerSize || pixelsRead != pixelBytes)
        return fail(QStringLiteral("%1 helper sent a truncated picture").arg(run.what));
    *out = std::move(image);
    if (header)
        *header = head;
    return true;
}

} // namespace Imaging::Detail
