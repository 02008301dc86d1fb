#pragma once
// Reads length-prefixed frames (u32 big-endian payload length, u8 type, payload)
// from a device. The type and its length are checked against the caller's limit
// before a byte of the payload is stored, and it never reads past the end of the
// current frame, so the next frame is judged by the limits of the state that the
// current one leads to.

#include <QByteArray>
#include <QString>
#include <functional>

class QIODevice;

class TetheringFrameReader
{
public:
    enum class Status { NeedMore, FrameReady, Error };

    // Largest payload accepted for a frame type now; a negative value refuses the
    // type (unknown, or not expected in the current state).
    using Limit = std::function<qint64(quint8 type)>;

    explicit TetheringFrameReader(Limit limit = Limit());
    void setLimit(Limit limit) { m_limit = std::move(limit); }

    // Reads from device as far as the end of one frame. On FrameReady, type() and
    // takePayload() give it and the reader is ready for the next frame. After an
    // Error the reader stays failed.
    Status read(QIODevice *device);

    quint8 type() const { return m_type; }
    QByteArray takePayload();
    QString errorString() const { return m_error; }
    // true while a frame has begun but not ended.
    bool inFrame() const { return m_headerFill > 0; }

private:
    Status fail(const QString &message);

    Limit m_limit;
    char m_header[5] = {};
    int m_headerFill = 0;
    quint8 m_type = 0;
    qint64 m_length = 0;
    QByteArray m_payload;
    bool m_ready = false;
    bool m_failed = false;
    QString m_error;
};
