#pragma once

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>

#include <functional>

namespace Imaging::Detail {

// One run of a picture helper process: its input on standard input, a fixed-size
// header and then width x height RGBA pixels on standard output. The helpers run
// decoders we do not trust on outside bytes, so the child gets address-space, CPU and
// core-file limits before exec, the parent checks the declared size before it
// allocates, and a crash, a non-zero exit, silence past the time-out or output that
// does not match its header fails the load with a message.
struct HelperRun
{
    QString what;            // "JPEG XR", for messages
    QString program;
    QStringList arguments;
    QByteArray input;        // written to standard input, which is then closed
    int timeoutMs = 30000;
    quint64 addressLimit = 0;
    int cpuSeconds = 0;
    int headerSize = 0;
    // Checks a header; sets the size and whether the pixels carry alpha, or returns a
    // message for a header that is refused.
    std::function<QString(const QByteArray &header, int *width, int *height, bool *alpha)> readHeader;
    // A message for a non-zero exit code.
    std::function<QString(int exitCode)> exitMessage;
};

// Format_RGBA8888, or Format_RGBX8888 for an opaque picture; *header is what came
// before the pixels.
bool runHelper(const HelperRun &run, QImage *out, QByteArray *header, QString *error);

// The helper of that name next to the running program.
QString helperNextToProgram(const QString &name);

// A helper program that tests put in place of the real one (an empty program: the real
// one), read by whichever picture-pool thread decodes next.
class HelperChoice
{
public:
    struct Choice
    {
        QString program;
        QStringList arguments;
        int timeoutMs = -1;
    };
    void set(const QString &program, const QStringList &arguments, int timeoutMs)
    {
        QMutexLocker lock(&m_mutex);
        m_choice = program.isEmpty() ? Choice{} : Choice{program, arguments, timeoutMs};
    }
    Choice get() const
    {
        QMutexLocker lock(&m_mutex);
        return m_choice;
    }

private:
    mutable QMutex m_mutex;
    Choice m_choice;
};

// The helpers' headers are little-endian.
inline quint32 readLe32(const char *p)
{
    const auto *u = reinterpret_cast<const uchar *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

} // namespace Imaging::Detail
