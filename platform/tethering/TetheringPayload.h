#pragma once
// Builds and parses the fields of a frame or datagram payload. Every read is
// bounded by what is left and by the caller's maximum; a read past the end or
// over a maximum fails the whole payload (ok() turns false) instead of throwing.

#include <QByteArray>
#include <QString>

class TetheringPayload
{
public:
    TetheringPayload() = default;
    explicit TetheringPayload(QByteArray data);

    // Writing.
    void addU8(quint8 value);
    void addU16(quint16 value);
    void addU32(quint32 value);
    // u16 byte count + UTF-8; cut at maxBytes (on a character boundary).
    void addString(const QString &text, int maxBytes);
    void addRaw(const QByteArray &bytes);
    const QByteArray &data() const { return m_data; }

    // Reading.
    quint8 takeU8();
    quint16 takeU16();
    quint32 takeU32();
    QString takeString(int maxBytes);
    QByteArray takeRaw(int size);
    // The remaining bytes; the payload is used up afterwards. Costs no copy when
    // the payload was handed over by move.
    QByteArray takeRest();
    bool atEnd() const { return m_pos == m_data.size(); }
    bool ok() const { return m_ok; }

    // UTF-8 of text, no longer than maxBytes, never cutting a character in two.
    static QByteArray utf8Bounded(const QString &text, int maxBytes);

private:
    bool has(qsizetype n);

    QByteArray m_data;
    qsizetype m_pos = 0;
    bool m_ok = true;
};
