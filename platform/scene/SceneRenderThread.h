#pragma once

#include "SceneFrame.h"
#include "SceneRenderer.h"

#include <QImage>
#include <QMutex>
#include <QSurfaceFormat>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;

// The thread that draws a view's frames. It owns the view's GL context, draws each frame
// into a framebuffer object of its own and reads the picture back, so the user-interface
// thread never waits for the rasteriser: it only copies finished pictures to the screen.
//
// Frames are asked for with submit(); a frame asked for while another is still waiting
// to be drawn replaces it, so a slow rasteriser draws the newest state and nothing piles
// up. Finished frames go to the callback given at construction, called on this thread.
class SceneRenderThread : public QThread
{
public:
    struct Result
    {
        QImage image; // Format_RGB32, top row first
        std::vector<SceneRenderer::Upload> uploads;
    };
    using Deliver = std::function<void(Result)>;
    // Where a frame's picture is read back to (called on this thread); a null image, or
    // no function, means a picture of its own.
    using Allocate = std::function<QImage(QSize)>;

    // `surface` must be created on the user-interface thread and outlive this thread.
    SceneRenderThread(const QSurfaceFormat &format, QOffscreenSurface *surface, Deliver deliver,
                      Allocate allocate = {});
    // Finishes the frame being drawn, frees the GL objects and stops.
    ~SceneRenderThread() override;

    // Asks for `frame` to be drawn (with `draw`, when set, instead of the scene).
    void submit(std::shared_ptr<const SceneFrame> frame, std::function<void()> draw);
    // Draws `frame` now and waits for the picture (grabs, measurements). The drawing side
    // never waits for the user-interface thread, so this cannot deadlock.
    Result drawNow(std::shared_ptr<const SceneFrame> frame, std::function<void()> draw);
    // Runs `work` with the context current and the view's framebuffer bound, and waits.
    void runNow(std::function<void()> work);

    // Known once GL is up (16384 and empty before).
    int maxTextureSize() const { return m_maxTextureSize.load(); }
    QString lastError() const;
    QString rendererName() const;

protected:
    void run() override;

private:
    struct Job
    {
        std::shared_ptr<const SceneFrame> frame;
        std::function<void()> draw;
        std::function<void()> work;
        std::promise<Result> *reply = nullptr;
    };
    void setUp();
    Result performAndWait(Job job);
    Result perform(const Job &job);
    void bindFramebuffer(QSize size);
    void tearDown();

    QSurfaceFormat m_format;
    QOffscreenSurface *m_surface;
    Deliver m_deliver;
    Allocate m_allocate;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    std::optional<Job> m_next;     // the newest frame asked for
    std::deque<Job> m_waitedFor;   // drawNow() and runNow() jobs, first
    bool m_stop = false;
    QString m_error;
    QString m_rendererName;

    std::atomic<int> m_maxTextureSize{16384};
    // Render-thread state.
    QOpenGLContext *m_context = nullptr;
    std::unique_ptr<SceneRenderer> m_renderer;
    std::unique_ptr<QOpenGLFramebufferObject> m_fbo;
    std::unique_ptr<QOpenGLFramebufferObject> m_resolved;
};
