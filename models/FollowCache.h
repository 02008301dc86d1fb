#pragma once
// The pictures a follower holds by their SHA-256, so a leader's step to a picture sent
// before needs only the hash. Bounded in count and in bytes; the least recently used
// goes first. A picture larger than the whole budget is not kept.

#include <QByteArray>
#include <QList>

class FollowCache
{
public:
    FollowCache(int maxPictures, qint64 maxBytes) : m_maxPictures(maxPictures), m_maxBytes(maxBytes) {}

    // The bytes under hash, which become the most recently used; empty when not held.
    QByteArray take(const QByteArray &hash);
    bool contains(const QByteArray &hash) const;
    // Keeps bytes under hash (most recently used), dropping the least recently used
    // until both bounds hold.
    void insert(const QByteArray &hash, const QByteArray &bytes);
    void clear();

    int count() const { return int(m_entries.size()); }
    qint64 bytes() const { return m_bytes; }

private:
    struct Entry
    {
        QByteArray hash;
        QByteArray bytes;
    };
    QList<Entry> m_entries;   // least recently used first; a few dozen at the most
    int m_maxPictures;
    qint64 m_maxBytes;
    qint64 m_bytes = 0;
};
