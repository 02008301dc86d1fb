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
class QWindow;

// The thread that draws a view's frames. It owns the view's GL context and presents each
// frame on the view's window with the platform's own swap (vsync on hardware, Mesa's
// shared-memory path in software, a frame callback on Wayland), so the user-interface
// thread neither draws nor waits for the rasteriser.
//
// Frames are asked for with submit(); a frame asked for while another is still waiting
// to be drawn replaces it, so a slow rasteriser draws the newest state and nothing piles
// up. Once a frame is presented (or dropped, when the window cannot take it) the callback
// given at construction is called, on this thread.
class SceneRenderThread : public QThread
{
public:
    using Presented = std::function<void(std::vector<SceneRenderer::Upload>)>;

    // `surface` and `window` are created on the user-interface thread and outlive this
    // thread; the context is current on `surface` whenever it is not presenting.
    SceneRenderThread(const QSurfaceFormat &format, QOffscreenSurface *surface, QWindow *window,
                      Presented presented);
    // Finishes the frame being drawn, frees the GL objects and stops.
    ~SceneRenderThread() override;

    // Asks for `frame` to be drawn on the window (with `draw`, when set, instead of the scene).
    void submit(std::shared_ptr<const SceneFrame> frame, std::function<void()> draw);
    struct Grab
    {
        QImage image; // Format_RGB32, top row first
        std::vector<SceneRenderer::Upload> uploads;
    };
    // Draws `frame` into a framebuffer object of its own and waits for the picture (grabs,
    // measurements). The drawing side never waits for the user-interface thread, so this
    // cannot deadlock.
    Grab drawNow(std::shared_ptr<const SceneFrame> frame, std::function<void()> draw);
    // Runs `work` with the context current and the grab framebuffer bound, and waits.
    void runNow(std::function<void()> work);
    // Whether frames may go to the window. Turning it off waits for a frame being presented
    // and leaves the window alone afterwards: its native surface may go then.
    void setWindowUsable(bool usable);

    // Known once GL is up (16384 and empty before).
    int maxTextureSize() const { return m_maxTextureSize.load(); }
    QString lastError() const;

protected:
    void run() override;

private:
    struct Job
    {
        std::shared_ptr<const SceneFrame> frame;
        std::function<void()> draw;
        std::function<void()> work;
        std::promise<Grab> *reply = nullptr;
    };
    void setUp();
    Grab performAndWait(Job job);
    Grab grab(const Job &job);
    void present(const Job &job);
    bool useSurface(bool window);
    void bindFramebuffer(QSize size);
    void tearDown();

    QSurfaceFormat m_format;
    QOffscreenSurface *m_surface;
    QWindow *m_window;
    Presented m_presented;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    std::optional<Job> m_next;     // the newest frame asked for
    std::deque<Job> m_waitedFor;   // drawNow() and runNow() jobs, first
    bool m_stop = false;
    bool m_windowUsable = true;
    QString m_error;

    std::atomic<int> m_maxTextureSize{16384};
    // Render-thread state.
    QOpenGLContext *m_context = nullptr;
    bool m_onWindow = false;       // the context is current on the window, not the surface
    std::unique_ptr<SceneRenderer> m_renderer;
    std::unique_ptr<QOpenGLFramebufferObject> m_fbo;
    std::unique_ptr<QOpenGLFramebufferObject> m_resolved;
};
