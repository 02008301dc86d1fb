#pragma once
// Shared by the benchmarks: a photograph-like test picture, a median timer (also for work
// on the picture pool), CPU time and CPU-burning threads.

#include "platform/imaging/PictureTask.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/resource.h>
#include <time.h>

namespace {

// User and system time of the whole process so far, in seconds.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
           + usage.ru_stime.tv_usec / 1e6;
}

// Something that compresses like a photograph: smooth gradients with sensor
// noise on top, never flat, never pure noise.
inline QImage photograph(int width = 4000, int height = 3000)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(12345);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(random.bounded(25)) - 12;
            const int r = x * 255 / width + n;
            const int g = y * 255 / height + n / 2;
            const int b = ((x / 7 + y / 5) % 256 + 255 - x * 255 / width) / 2 - n;
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    return image;
}

inline QByteArray jpeg(const QImage &image, int quality = 90)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

// Median wall time in milliseconds of `runs` calls, after one warm-up call.
inline double medianMs(int runs, const std::function<void()> &work)
{
    work();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The same on the picture pool, waited for with the event loop running: the conditions of
// a picture's decode while the stages keep drawing.
inline double medianOnWorkerMs(int runs, const std::function<void()> &work)
{
    return medianMs(runs, [&] {
        const QFuture<bool> done = Imaging::startPictureTask([&] {
            work();
            return true;
        });
        while (!done.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    });
}

// A field of this process's /proc status ("VmRSS:", ...), as the kernel writes it.
inline QString statusField(const char *name)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(name))
            return QString::fromLatin1(line.mid(qstrlen(name))).trimmed();
    return QStringLiteral("?");
}

// Lets the event loop run for a while (windows show, timers fire).
inline void idleFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The scheduler's account of the thread that made it: nanoseconds it spent waiting on a
// run queue for a core so far (Linux schedstat), or -1 where the kernel does not keep it.
// The file stays open, so a reading is one system call.
class RunQueueWait
{
public:
    RunQueueWait()
        : m_fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC))
    {
    }
    ~RunQueueWait()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RunQueueWait(const RunQueueWait &) = delete;
    RunQueueWait &operator=(const RunQueueWait &) = delete;

    qint64 ns() const
    {
        char text[128];
        const ssize_t read = m_fd >= 0 ? ::pread(m_fd, text, sizeof text - 1, 0) : -1;
        if (read <= 0)
            return -1;
        text[read] = '\0';
        unsigned long long running = 0, waiting = 0;
        return std::sscanf(text, "%llu %llu", &running, &waiting) == 2 ? qint64(waiting) : -1;
    }

private:
    int m_fd;
};

// The longest stretch the thread's event loop went without serving a 1 ms timer, i.e.
// the longest block of the thread that makes the probe, while the probe runs. Each stretch is also split by
// the scheduler's account: what is left after the time the thread waited for a core is
// what the thread's own work (or a wait of its own) made it late, which no scheduler
// explains.
class UiBlockProbe
{
public:
    UiBlockProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longest = 0;
        m_longestOwn = 0;
        m_clock.start();
        m_last = 0;
        m_lastWait = m_runQueue.ns();
        m_timer.start();
    }
    // Milliseconds, less the probe's own interval.
    double stop()
    {
        m_timer.stop();
        tick();
        return std::max(0.0, m_longest / 1e6 - 1.0);
    }
    // The longest stretch less the time the thread waited for a core in it (ms, less the
    // probe's interval), or -1 where the kernel keeps no account.
    double longestOwnMs() const { return m_lastWait < 0 ? -1.0 : std::max(0.0, m_longestOwn / 1e6 - 1.0); }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        const qint64 wait = m_lastWait < 0 ? -1 : m_runQueue.ns();
        m_longest = std::max(m_longest, now - m_last);
        if (wait >= 0)
            m_longestOwn = std::max(m_longestOwn, now - m_last - (wait - m_lastWait));
        m_last = now;
        m_lastWait = wait;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    RunQueueWait m_runQueue;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    qint64 m_lastWait = -1;
    qint64 m_longestOwn = 0;
};

// The longest a thread that does nothing but sleep a millisecond at a time woke up late,
// since the last reset. Taken beside UiBlockProbe, it is the floor the scheduler sets for
// any thread's block under the same load: no work of the user-interface thread's own can
// bring its block below it. The thread inherits the starting thread's priority and turns.
class WakeFloorProbe
{
public:
    WakeFloorProbe()
        : m_thread([this] {
            while (!m_quit.load()) {
                timespec before{}, after{};
                clock_gettime(CLOCK_MONOTONIC, &before);
                const timespec interval{0, 1000 * 1000};
                clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, nullptr);
                clock_gettime(CLOCK_MONOTONIC, &after);
                const qint64 late = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec)
                                    - 1000 * 1000;
                if (m_reset.exchange(false))
                    m_longest.store(0);
                if (late > m_longest.load())
                    m_longest.store(late);
            }
        })
    {
    }
    ~WakeFloorProbe()
    {
        m_quit.store(true);
        m_thread.join();
    }
    void reset() { m_reset.store(true); }
    double longestMs() const { return m_longest.load() / 1e6; }

private:
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_reset{true};
    std::atomic<qint64> m_longest{0};
    std::thread m_thread;
};

// Two threads of the benchmark's own that burn a core each while they live, so a figure
// can also be taken on a machine that is busy with something else.
class CpuBurners
{
public:
    explicit CpuBurners(int count = 2)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                volatile quint64 sink = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    for (int k = 0; k < 100000; ++k)
                        sink = sink + quint64(k);
            });
    }
    ~CpuBurners()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
    }
    // CPU time of the burners so far, to leave out of the process's share.
    double cpuSeconds()
    {
        double total = 0;
        for (std::thread &t : m_threads) {
            clockid_t clock;
            timespec ts{};
            if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
                total += ts.tv_sec + ts.tv_nsec / 1e9;
        }
        return total;
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

} // namespace
