/*
 * Keeps a guess budget without a timer: each public call first credits the intervals that have
 * passed by `now`, so callers must pass times that do not go back.
 */
#include "GuessBudget.h"

#include <algorithm>

GuessBudget::GuessBudget(int burst, int intervalMs, int maxIntervalMs)
    : m_burst(std::max(1, burst))
    , m_startMs(std::max(1, intervalMs))
    , m_maxMs(std::max(m_startMs, maxIntervalMs))
    , m_tokens(m_burst)
    , m_intervalMs(m_startMs)
{
}

void GuessBudget::refill(qint64 now)
{
    while (m_tokens < m_burst && now >= m_nextAt) {
        ++m_tokens;
        m_nextAt += m_intervalMs;
    }
    if (m_tokens >= m_burst) {
        m_intervalMs = m_startMs;
        m_dry = false;
    }
}

bool GuessBudget::take(qint64 now)
{
    refill(now);
    if (m_tokens <= 0)
        return false;
    if (m_tokens == m_burst)
        m_nextAt = now + m_intervalMs; // refilling starts with the first guess taken
    // With a burst of 3 and an interval of 1000, the third quick guess sets m_dry; taking each
    // guess as it returns then makes the wait 2000, 4000 and so on, up to m_maxMs.
    if (--m_tokens == 0) {
        if (m_dry)
            m_intervalMs = std::min(m_maxMs, m_intervalMs * 2);
        m_dry = true;
        m_nextAt = now + m_intervalMs;
    }
    return true;
}

void GuessBudget::giveBack(qint64 now)
{
    refill(now);
    if (m_tokens < m_burst)
        ++m_tokens;
    // Refilling again resets the interval and m_dry when the returned guess has filled the budget.
    refill(now);
}

bool GuessBudget::available(qint64 now)
{
    return left(now) > 0;
}

int GuessBudget::left(qint64 now)
{
    refill(now);
    return m_tokens;
}

qint64 GuessBudget::mostWithin(qint64 now, qint64 ms)
{
    // Played forward on a copy: every guess taken the moment it is there.
    GuessBudget copy = *this;
    qint64 t = now;
    qint64 guesses = 0;
    const qint64 end = now + ms;
    while (t <= end) {
        while (copy.take(t))
            ++guesses;
        t = copy.nextAt();
    }
    return guesses;
}
