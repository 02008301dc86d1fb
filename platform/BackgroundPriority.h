#pragma once

#include <QThread>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Which thread gets a core first on a busy machine: the user-interface thread, then the
// decoding of pictures, then the drawing of frames.

// The user-interface thread asks the scheduler for short turns: a Linux scheduler that
// honours it (EEVDF, 6.12 and later) then lets the thread in as soon as it wakes instead
// of after the turn of whatever runs, while it gets no more of the processor than before.
// Threads started afterwards inherit it, so turns are short all round and nothing holds a
// core long while the interface waits. Elsewhere the call fails and changes nothing.
inline void askForShortTurns()
{
#ifdef __linux__
    // struct sched_attr, first version; runtime is the turn asked for (ns).
    struct
    {
        quint32 size, policy;
        quint64 flags;
        qint32 nice;
        quint32 priority;
        quint64 runtime, deadline, period;
    } attributes{};
    attributes.size = sizeof attributes;
    attributes.policy = 0; // SCHED_OTHER
    attributes.nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    attributes.runtime = 500 * 1000;
    syscall(SYS_sched_setattr, 0, &attributes, 0u);
#endif
}

// Work the user does not wait on from one moment to the next (drawing the stage's frames)
// runs below the user-interface thread and the decoding of the next picture, so that on
// a machine with few cores a click, a timer, a peer's packet or a picture does not wait
// for a frame.
// Threads started by the calling thread afterwards inherit it on Linux (the software
// rasteriser's own threads among them).
inline void runBelowInterface()
{
#ifdef __linux__
    // Linux keeps a nice value per thread; raising it needs no privilege. Qt's priorities
    // do nothing for ordinary threads there.
    constexpr int kNice = 2;
    const auto tid = id_t(syscall(SYS_gettid));
    if (getpriority(PRIO_PROCESS, tid) < kNice)
        setpriority(PRIO_PROCESS, tid, kNice);
#else
    QThread::currentThread()->setPriority(QThread::LowPriority);
#endif
}
