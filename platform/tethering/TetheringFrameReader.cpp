/*
 * Assembles one frame at a time from whatever bytes the device has, keeping its place in the
 * members so that each call to read() resumes where the last one ran dry. The header is completed
 * first and judged by the limit callback, then the payload is filled up to the announced length
 * and no further. After FrameReady the caller takes the payload, which resets the reader for the
 * next header.
 */
#include "TetheringFrameReader.h"

#include "TetheringProtocol.h"

#include <QIODevice>
#include <QtEndian>

TetheringFrameReader::TetheringFrameReader(Limit limit)
    : m_limit(std::move(limit))
{
}

TetheringFrameReader::Status TetheringFrameReader::fail(const QString &message)
{
    // Once a header or read has failed, the start of the next frame is unknown, so the failure is
    // permanent.
    m_failed = true;
    m_error = message;
    m_payload.clear();
    return Status::Error;
}

TetheringFrameReader::Status TetheringFrameReader::read(QIODevice *device)
{
    if (m_failed)
        return Status::Error;
    if (m_ready) { // the caller did not take the last frame: start over anyway
        m_ready = false;
        m_headerFill = 0;
        m_payload.clear();
    }

    if (m_headerFill < TetheringProtocol::FrameHeaderSize) {
        const qint64 got = device->read(m_header + m_headerFill,
                                        TetheringProtocol::FrameHeaderSize - m_headerFill);
        if (got < 0)
            return fail(QStringLiteral("read error"));
        m_headerFill += int(got);
        if (m_headerFill < TetheringProtocol::FrameHeaderSize)
            return Status::NeedMore;

        m_length = qFromBigEndian<quint32>(m_header);
        m_type = quint8(m_header[4]);
        const qint64 limit = m_limit ? m_limit(m_type) : -1;
        if (limit < 0)
            return fail(QStringLiteral("unexpected frame type 0x%1").arg(m_type, 2, 16, QLatin1Char('0')));
        // A length equal to the limit passes, and a length of 0 skips the loop below and is ready
        // at once.
        if (m_length > limit)
            return fail(QStringLiteral("frame of %1 bytes over the limit of %2").arg(m_length).arg(limit));
        m_payload = QByteArray();
        // A 200000-byte frame starts with room for 65536 bytes, then grows to about 131072, then
        // 200000.
        m_payload.reserve(qsizetype(qMin<qint64>(m_length, 64 * 1024)));
    }

    while (m_payload.size() < m_length) {
        const qint64 available = device->bytesAvailable();
        if (available <= 0)
            return Status::NeedMore;
        const qsizetype have = m_payload.size();
        const qint64 want = qMin(m_length - have, available);
        // Room grows by doubling as bytes come, rather than trusting the announced
        // length up front, and bytes go straight into place.
        if (have + want > m_payload.capacity())
            m_payload.reserve(qsizetype(qMin<qint64>(m_length, qMax<qint64>(have + want, 2 * m_payload.capacity()))));
        m_payload.resize(have + want);
        const qint64 got = device->read(m_payload.data() + have, want);
        // Trims the part that read() did not fill, so size() again counts only received bytes.
        m_payload.resize(have + qMax<qint64>(got, 0));
        if (got < 0)
            return fail(QStringLiteral("read error"));
        if (got == 0)
            return Status::NeedMore;
    }

    m_ready = true;
    return Status::FrameReady;
}

QByteArray TetheringFrameReader::takePayload()
{
    QByteArray payload;
    payload.swap(m_payload);
    m_ready = false;
    m_headerFill = 0;
    return payload;
}
