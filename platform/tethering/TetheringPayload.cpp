/*
 * Keeps one byte buffer that the add methods extend at the end and the take methods consume from
 * the front through a read position. Integers are big-endian, and strings carry a 16-bit byte
 * count. Every take goes through has() or checks the ok flag, so a caller can read all its fields
 * in order and test ok() once at the end.
 */
#include "TetheringPayload.h"

#include <QtEndian>

TetheringPayload::TetheringPayload(QByteArray data)
    : m_data(std::move(data))
{
}

void TetheringPayload::addU8(quint8 value)
{
    m_data.append(char(value));
}

void TetheringPayload::addU16(quint16 value)
{
    char b[2];
    qToBigEndian(value, b);
    m_data.append(b, 2);
}

void TetheringPayload::addU32(quint32 value)
{
    char b[4];
    qToBigEndian(value, b);
    m_data.append(b, 4);
}

QByteArray TetheringPayload::utf8Bounded(const QString &text, int maxBytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes)
        return bytes;
    // With maxBytes 2, the bytes 61 C3 A9 are cut at index 2, which is a continuation byte, then
    // at 1, leaving just 61.
    int cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to a character start.
    while (cut > 0 && (quint8(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    bytes.truncate(cut);
    return bytes;
}

void TetheringPayload::addString(const QString &text, int maxBytes)
{
    // The cap of 0xFFFF keeps the count within its 16 bits.
    const QByteArray bytes = utf8Bounded(text, qMin(maxBytes, 0xFFFF));
    addU16(quint16(bytes.size()));
    m_data.append(bytes);
}

void TetheringPayload::addRaw(const QByteArray &bytes)
{
    m_data.append(bytes);
}

bool TetheringPayload::has(qsizetype n)
{
    // Comparing with what is left avoids overflow in m_pos + n. The first failure makes all later
    // takes return zero or empty.
    if (!m_ok || n < 0 || m_data.size() - m_pos < n) {
        m_ok = false;
        return false;
    }
    return true;
}

quint8 TetheringPayload::takeU8()
{
    if (!has(1))
        return 0;
    return quint8(m_data.at(m_pos++));
}

quint16 TetheringPayload::takeU16()
{
    if (!has(2))
        return 0;
    const quint16 v = qFromBigEndian<quint16>(m_data.constData() + m_pos);
    m_pos += 2;
    return v;
}

quint32 TetheringPayload::takeU32()
{
    if (!has(4))
        return 0;
    const quint32 v = qFromBigEndian<quint32>(m_data.constData() + m_pos);
    m_pos += 4;
    return v;
}

QString TetheringPayload::takeString(int maxBytes)
{
    const quint16 size = takeU16();
    if (!m_ok)
        return QString();
    if (size > maxBytes) {
        m_ok = false;
        return QString();
    }
    if (!has(size))
        return QString();
    const QString text = QString::fromUtf8(m_data.constData() + m_pos, size);
    m_pos += size;
    return text;
}

QByteArray TetheringPayload::takeRaw(int size)
{
    if (!has(size))
        return QByteArray();
    const QByteArray bytes = m_data.mid(m_pos, size);
    m_pos += size;
    return bytes;
}

QByteArray TetheringPayload::takeRest()
{
    if (!m_ok)
        return QByteArray();
    // Emptying m_data and the position together keeps atEnd() true afterwards.
    QByteArray bytes = std::move(m_data);
    bytes.remove(0, m_pos); // removing at the front only moves the start
    m_data = QByteArray();
    m_pos = 0;
    return bytes;
}
