#pragma once
// A budget of password guesses over all addresses: a burst, then one guess each
// interval, the interval doubling each time the budget runs dry again, back to its
// start once the budget has filled up. Per-address back-offs alone let a guesser with
// many addresses (thousands on one host's loopback, or a /24) guess at the sum of their
// rates; this bounds the sum. Times are milliseconds of a clock the owner keeps.

#include <QtGlobal>

class GuessBudget
{
public:
    GuessBudget(int burst, int intervalMs, int maxIntervalMs);

    // Takes one guess when there is one. A guess given back (its exchange proved the
    // password) counts for nothing.
    bool take(qint64 now);
    void giveBack(qint64 now);
    bool available(qint64 now);

    int left(qint64 now);
    // When the next guess comes back, while none is left.
    qint64 nextAt() const { return m_nextAt; }
    // Guesses possible from `now` (budget as it is) until `now + ms`, at the most.
    qint64 mostWithin(qint64 now, qint64 ms);

private:
    void refill(qint64 now);

    int m_burst;
    int m_startMs;
    int m_maxMs;
    int m_tokens;
    int m_intervalMs;
    qint64 m_nextAt = 0;
    bool m_dry = false; // ran dry since it was last full
};
