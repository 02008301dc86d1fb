#pragma once
// A stream from a peer while it arrives: the connection writes its chunks in on the
// user-interface thread, and a reader on another thread (a decoder) can take the bytes
// as they come instead of waiting for the last one.

#include <QByteArray>
#include <QMutex>
#include <QWaitCondition>

class TIncomingStream
{
public:
    explicit TIncomingStream(qint64 size);
    TIncomingStream(const TIncomingStream &) = delete;
    TIncomingStream &operator=(const TIncomingStream &) = delete;

    // The size its StreamBegin announced.
    qint64 size() const { return m_size; }

    // Waits until at least `count` bytes have arrived, or the stream stopped short
    // (its connection closed or failed), and returns how many have arrived. Never a
    // time-out: the connection's own progress bounds decide when a peer failed.
    qint64 waitFor(qint64 count) const;
    // The bytes; those below what waitFor() returned never change.
    const char *data() const;
    // All of it, once complete (empty before).
    QByteArray bytes() const;
    bool stopped() const;

    // The connection's side.
    void append(const char *bytes, qint64 count);
    // Wakes every reader; the bytes that have not come never will.
    void stop();

private:
    const qint64 m_size;
    mutable QMutex m_mutex;
    mutable QWaitCondition m_arrived;
    QByteArray m_bytes; // the whole size, taken at the first chunk
    char *m_write = nullptr;
    qint64 m_count = 0;
    bool m_stopped = false;
};
