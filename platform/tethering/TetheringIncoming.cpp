#include "TetheringIncoming.h"

#include <cstring>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace {

// Fresh memory costs a page fault per 4 KiB page on first touch, more than
// decrypting it: a large stream buffer asks for transparent huge pages.
void adviseHugePages(QByteArray &buffer)
{
#ifdef Q_OS_LINUX
    constexpr quintptr huge = quintptr(2) << 20;
    const auto data = reinterpret_cast<quintptr>(buffer.data());
    const quintptr start = (data + huge - 1) & ~(huge - 1);
    const quintptr end = (data + quintptr(buffer.capacity())) & ~(huge - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE); // a hint; fine if refused
#else
    Q_UNUSED(buffer);
#endif
}

} // namespace

TIncomingStream::TIncomingStream(qint64 size)
    : m_size(size)
{
}

qint64 TIncomingStream::waitFor(qint64 count) const
{
    QMutexLocker lock(&m_mutex);
    while (m_count < count && m_count < m_size && !m_stopped)
        m_arrived.wait(&m_mutex);
    return m_count;
}

const char *TIncomingStream::data() const
{
    QMutexLocker lock(&m_mutex);
    return m_write;
}

QByteArray TIncomingStream::bytes() const
{
    QMutexLocker lock(&m_mutex);
    // Shares the buffer: nothing is written to it once it is complete.
    return m_count == m_size ? m_bytes : QByteArray();
}

bool TIncomingStream::stopped() const
{
    QMutexLocker lock(&m_mutex);
    return m_stopped;
}

void TIncomingStream::append(const char *bytes, qint64 count)
{
    QMutexLocker lock(&m_mutex);
    if (m_stopped || count <= 0 || count > m_size - m_count)
        return;
    if (!m_write) {
        // Its room was reserved when it began: taken whole at once, the bytes never move,
        // so a reader can keep reading them while more come in.
        m_bytes = QByteArray(qsizetype(m_size), Qt::Uninitialized);
        adviseHugePages(m_bytes);
        m_write = m_bytes.data();
    }
    // Copied under the lock, which a reader only holds to look at the count: chunks
    // are at most 64 KiB.
    std::memcpy(m_write + m_count, bytes, size_t(count));
    m_count += count;
    m_arrived.wakeAll();
}

void TIncomingStream::stop()
{
    QMutexLocker lock(&m_mutex);
    m_stopped = true;
    m_arrived.wakeAll();
}
