#pragma once

#include <QThread>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Work the user does not wait on from one moment to the next (drawing the stage, decoding
// pictures) runs below the user-interface thread, so that on a machine with few cores a
// click, a timer or a peer's packet gets a processor at once instead of after a frame.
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
