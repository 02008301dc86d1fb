/*
 * Keeps byte arrays by hash in one list whose order is the order of use, so a linear search finds
 * an entry and the front one goes first.
 */
#include "models/FollowCache.h"

QByteArray FollowCache::take(const QByteArray &hash)
{
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).hash == hash) {
            m_entries.move(i, m_entries.size() - 1);
            return m_entries.constLast().bytes;
        }
    }
    return {};
}

bool FollowCache::contains(const QByteArray &hash) const
{
    for (const Entry &e : m_entries)
        if (e.hash == hash)
            return true;
    return false;
}

void FollowCache::insert(const QByteArray &hash, const QByteArray &bytes)
{
    // take is called for its side effect too: a hash already held becomes the most recently used.
    if (!take(hash).isEmpty())
        return; // the same hash is the same bytes
    if (bytes.size() > m_maxBytes || m_maxPictures <= 0)
        return;
    m_entries.append({hash, bytes});
    m_bytes += bytes.size();
    while (m_entries.size() > m_maxPictures || m_bytes > m_maxBytes) {
        m_bytes -= m_entries.constFirst().bytes.size();
        m_entries.removeFirst();
    }
}

void FollowCache::clear()
{
    m_entries.clear();
    m_bytes = 0;
}
