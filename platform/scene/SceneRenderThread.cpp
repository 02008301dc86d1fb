/*
 * Does the scene's GL work on a single thread that creates, uses and destroys the context itself.
 * Other threads hand it jobs under one mutex: submit() leaves a frame in a single slot and
 * returns, while drawNow() and runNow() queue a job and block for its reply. run() serves jobs
 * with a reply first, through grab() on an offscreen framebuffer, and sends the others to
 * present() for the window. The context moves between the two surfaces through useSurface().
 */
#include "SceneRenderThread.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QWindow>

SceneRenderThread::SceneRenderThread(const QSurfaceFormat &format, QOffscreenSurface *surface, QWindow *window,
                                     Presented presented)
    : m_format(format)
    , m_surface(surface)
    , m_window(window)
    , m_presented(std::move(presented))
{
    setObjectName(QStringLiteral("scene drawing"));
}

// The lock must be released before wait(), or run() could not take it to see m_stop. The offscreen
// surface has to exist until wait() returns, since tearDown() makes the context current on it.
SceneRenderThread::~SceneRenderThread()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stop = true;
        m_wake.wakeAll();
    }
    wait();
}

void SceneRenderThread::submit(std::shared_ptr<const SceneFrame> frame, std::function<void()> draw)
{
    QMutexLocker lock(&m_mutex);
    // Replaces a frame that has not been started: if three arrive while one is being drawn, only
    // the last is presented, and m_presented is called once for the three.
    m_next = Job{std::move(frame), std::move(draw), {}, nullptr};
    m_wake.wakeAll();
}

SceneRenderThread::Grab SceneRenderThread::drawNow(std::shared_ptr<const SceneFrame> frame,
                                                   std::function<void()> draw)
{
    return performAndWait(Job{std::move(frame), std::move(draw), {}, nullptr});
}

void SceneRenderThread::runNow(std::function<void()> work)
{
    // Returns even when no context could be made current, in which case `work` has not run.
    // Calling this from the drawing thread would block for ever, as that thread would wait for
    // itself.
    performAndWait(Job{{}, {}, std::move(work), nullptr});
}

void SceneRenderThread::setWindowUsable(bool usable)
{
    {
        // The flag is cleared before the waiting job is queued, so any frame presented after that
        // job sees it. The lock ends first because performAndWait() takes the same mutex.
        QMutexLocker lock(&m_mutex);
        m_windowUsable = usable;
    }
    // A job waited for runs after the frame being presented and leaves the context on
    // the offscreen surface.
    if (!usable)
        runNow([] {});
}

SceneRenderThread::Grab SceneRenderThread::performAndWait(Job job)
{
    // The job carries only a pointer to this local promise, so the function must not return before
    // the reply is set; get() waits for that.
    std::promise<Grab> reply;
    std::future<Grab> result = reply.get_future();
    job.reply = &reply;
    {
        QMutexLocker lock(&m_mutex);
        m_waitedFor.push_back(std::move(job));
        m_wake.wakeAll();
    }
    return result.get();
}

QString SceneRenderThread::lastError() const
{
    // Empty until setUp() has finished, so an empty text may also mean that set-up is still to
    // come.
    QMutexLocker lock(&m_mutex);
    return m_error;
}

void SceneRenderThread::run()
{
    setUp();
    for (;;) {
        // The job is moved out under the lock and carried out after its release, so submit() does
        // not wait for a frame to be drawn.
        Job job;
        {
            QMutexLocker lock(&m_mutex);
            while (!m_stop && !m_next && m_waitedFor.empty())
                m_wake.wait(&m_mutex);
            // Stopping still serves the jobs that callers are blocked on, or they would never get
            // their reply. A frame left in m_next is dropped.
            if (m_stop && m_waitedFor.empty())
                break;
            if (!m_waitedFor.empty()) {
                job = std::move(m_waitedFor.front());
                m_waitedFor.pop_front();
            } else {
                job = std::move(*m_next);
                m_next.reset();
            }
        }
        if (job.reply)
            job.reply->set_value(grab(job));
        else
            present(job);
    }
    tearDown();
}

void SceneRenderThread::setUp()
{
    // Created here, not in the constructor, because a QOpenGLContext can be made current only on
    // the thread it belongs to. If this fails, m_renderer stays null, which useSurface() takes as
    // having no GL.
    m_context = new QOpenGLContext;
    m_context->setFormat(m_format);
    QString error;
    if (!m_context->create() || !m_context->makeCurrent(m_surface)) {
        error = QStringLiteral("no OpenGL context could be made for drawing");
    } else {
        m_renderer = std::make_unique<SceneRenderer>();
        if (!m_renderer->initialize())
            error = m_renderer->error();
        m_maxTextureSize = m_renderer->maxTextureSize();
    }
    if (!error.isEmpty())
        qWarning("TViewport3D: GL set-up failed: %s", qPrintable(error));
    QMutexLocker lock(&m_mutex);
    m_error = error;
}

bool SceneRenderThread::useSurface(bool window)
{
    if (!m_renderer || !m_context->isValid())
        return false;
    // Made current on the window before every frame, as the platform asks: that is where
    // it resizes the window's buffers (Wayland's EGL window among them).
    if (!window && !m_onWindow && QOpenGLContext::currentContext() == m_context)
        return true;
    // Recorded even if makeCurrent() then fails, so after a failed switch to the window the next
    // offscreen request does not take the shortcut above.
    m_onWindow = window;
    return window ? m_context->makeCurrent(m_window) : m_context->makeCurrent(m_surface);
}

// m_presented is called on the drawing thread, also for frames that were skipped, so its receiver
// must allow for that thread.
void SceneRenderThread::present(const Job &job)
{
    bool usable;
    {
        QMutexLocker lock(&m_mutex);
        usable = m_windowUsable;
    }
    if (usable && job.frame && useSurface(true)) {
        const QSize size = job.frame->pixelSize.expandedTo(QSize(1, 1));
        // An earlier grab() may have left m_fbo bound. The default framebuffer is asked for
        // because its id is not 0 on every platform.
        m_context->functions()->glBindFramebuffer(GL_FRAMEBUFFER, m_context->defaultFramebufferObject());
        m_context->functions()->glViewport(0, 0, size.width(), size.height());
        if (job.draw)
            job.draw();
        else
            m_renderer->render(*job.frame);
        m_context->swapBuffers(m_window);
    }
    // Without GL or a window the frame still lands, so nothing waits for it.
    m_presented(m_renderer ? m_renderer->takeUploads() : std::vector<SceneRenderer::Upload>());
}

void SceneRenderThread::bindFramebuffer(QSize size)
{
    // Needs a current context. The buffers are kept while the size stays the same, so repeated
    // grabs of one size allocate nothing.
    if (!m_fbo || m_fbo->size() != size) {
        m_resolved.reset();
        m_fbo.reset();
        QOpenGLFramebufferObjectFormat format;
        format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
        format.setInternalTextureFormat(GL_RGBA8);
        // Sample counts of 1 or less, including Qt's -1 for unset, mean no multisampling; 4 stays
        // 4.
        const int samples = m_format.samples() > 1 ? m_format.samples() : 0;
        format.setSamples(samples);
        m_fbo = std::make_unique<QOpenGLFramebufferObject>(size, format);
        // glReadPixels cannot read a multisampled framebuffer, so a plain one of the same size
        // takes the resolved pixels. Without multisampling m_resolved stays null and grab() reads
        // m_fbo directly.
        if (samples > 0) {
            QOpenGLFramebufferObjectFormat plain;
            plain.setInternalTextureFormat(GL_RGBA8);
            m_resolved = std::make_unique<QOpenGLFramebufferObject>(size, plain);
        }
    }
    m_fbo->bind();
    m_context->functions()->glViewport(0, 0, size.width(), size.height());
}

SceneRenderThread::Grab SceneRenderThread::grab(const Job &job)
{
    Grab result;
    const bool up = useSurface(false);
    if (job.work) {
        if (up) {
            // Work gets a bound framebuffer even before the first grab, then 1 by 1. Keeping the
            // present size avoids reallocating the buffers for the next grab.
            bindFramebuffer(m_fbo ? m_fbo->size() : QSize(1, 1));
            job.work();
        }
        return result;
    }
    const QSize size = job.frame ? job.frame->pixelSize.expandedTo(QSize(1, 1)) : QSize(1, 1);
    result.image = QImage(size, QImage::Format_RGB32);
    if (!up || !job.frame) {
        // Without GL the view still shows its background.
        result.image.fill(job.frame ? job.frame->background.rgb() : qRgb(255, 255, 255));
        return result;
    }
    bindFramebuffer(size);
    if (job.draw)
        job.draw();
    else
        m_renderer->render(*job.frame, true);
    result.uploads = m_renderer->takeUploads();
    QOpenGLExtraFunctions *gl = m_context->extraFunctions();
    if (m_resolved) {
        QOpenGLFramebufferObject::blitFramebuffer(m_resolved.get(), m_fbo.get());
        m_resolved->bind();
    }
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // The row length counts pixels, hence the division by the 4 bytes of an RGB32 pixel. It is set
    // back to 0 below so that later reads do not inherit this image's stride.
    gl->glPixelStorei(GL_PACK_ROW_LENGTH, GLint(result.image.bytesPerLine() / 4));
    // 0xAARRGGBB per pixel whatever the byte order: QImage's own layout, no conversion.
    gl->glReadPixels(0, 0, size.width(), size.height(), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                     result.image.bits());
    gl->glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    m_fbo->bind();
    return result;
}

void SceneRenderThread::tearDown()
{
    // GL objects can be freed only while their context is current, so the renderer's resources and
    // both framebuffers go before doneCurrent() and before the context is deleted.
    if (m_context && m_context->makeCurrent(m_surface)) {
        if (m_renderer)
            m_renderer->release();
        m_resolved.reset();
        m_fbo.reset();
        m_context->doneCurrent();
    }
    m_renderer.reset();
    delete m_context;
    m_context = nullptr;
}
