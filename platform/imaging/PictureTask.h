#pragma once

#include "Imaging.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>
#include <utility>

namespace Imaging {

// Starts `work` on the picture pool. A picture is what the user waits for, so decoding
// keeps the normal priority and the stage's drawing yields to it; the user-interface
// thread still gets a core first (its short turns).
template <typename Work>
QFuture<std::invoke_result_t<Work>> startPictureTask(Work work)
{
    return QtConcurrent::run(picturePool(), std::move(work));
}

// Hands the result of `future` (of work on the picture pool) to `done` on the
// thread of `context` (the user-interface thread for a window), unless
// `context` is gone by then.
template <typename Result, typename Done>
void whenPictureTaskDone(QObject *context, const QFuture<Result> &future, Done done)
{
    auto *watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, context,
                     [watcher, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         done(watcher->result());
                     });
    watcher->setFuture(future);
}

// Runs `work` on the picture pool and hands its result to `done` as above.
// `work` must not throw.
template <typename Work, typename Done>
void runPictureTask(QObject *context, Work work, Done done)
{
    whenPictureTaskDone(context, startPictureTask(std::move(work)), std::move(done));
}

} // namespace Imaging
