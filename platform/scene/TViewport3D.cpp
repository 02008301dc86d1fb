#include "TViewport3D.h"

#include "AnimationTicker.h"
#include "SceneFrame.h"
#include "SceneRenderThread.h"
#include "TLayer3D.h"
#include "TObject3D.h"
#include "TShape3D.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QPaintEvent>
#include <QPlatformSurfaceEvent>
#include <QResizeEvent>
#include <QSurfaceFormat>
#include <QWindow>
#include <QtMath>

#include <limits>
#include <utility>

#ifdef VIMORELLA_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>
#endif

namespace {

// Default camera: 20 units from the origin on a pivot turned -20° about X.
constexpr float kCameraDistance = 20.f;
constexpr float kPivotDegrees = -20.f;
constexpr float kViewAngle = 45.f;
constexpr float kNear = 0.5f;
constexpr float kFar = 1000.f;

// A frame that has not landed after this long is taken as lost (its window went away).
constexpr int kFrameLostMs = 1000;

// Entry distance of a ray (in units of `dir`) into the unit box, or -1.
float hitUnitBox(const QVector3D &origin, const QVector3D &dir)
{
    float tNear = -std::numeric_limits<float>::infinity();
    float tFar = std::numeric_limits<float>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        const float o = origin[axis], d = dir[axis];
        if (qFuzzyIsNull(d)) {
            if (o < -0.5f || o > 0.5f)
                return -1;
            continue;
        }
        float t1 = (-0.5f - o) / d, t2 = (0.5f - o) / d;
        if (t1 > t2)
            std::swap(t1, t2);
        tNear = qMax(tNear, t1);
        tFar = qMin(tFar, t2);
        if (tNear > tFar)
            return -1;
    }
    if (tFar < 0)
        return -1;
    return qMax(tNear, 0.f);
}

// Nearest distance (in units of `dir`) at which the ray meets a triangle of the mesh, or
// -1. With `frontOnly`, faces turned away from the ray are skipped, as culling leaves them
// undrawn; `mirrored` says the mesh's matrix turns its winding round.
float hitMesh(const MeshData &mesh, const QVector3D &origin, const QVector3D &dir, bool frontOnly, bool mirrored)
{
    float best = -1;
    const QVector<QVector3D> &p = mesh.positions;
    const QVector<quint32> &index = mesh.indices;
    const float dirLength = dir.length();
    for (qsizetype i = 0; i + 2 < index.size(); i += 3) {
        const QVector3D a = p[index[i]];
        const QVector3D e1 = p[index[i + 1]] - a, e2 = p[index[i + 2]] - a;
        // Möller-Trumbore. The determinant is minus the ray's dot product with the face's
        // normal, so it is positive for a face turned towards the ray.
        const QVector3D h = QVector3D::crossProduct(dir, e2);
        const float det = QVector3D::dotProduct(e1, h);
        if (qAbs(det) <= 1e-7f * e1.length() * e2.length() * dirLength)
            continue;   // the ray runs along the face
        if (frontOnly && ((det > 0) == mirrored))
            continue;
        const QVector3D s = origin - a;
        const float u = QVector3D::dotProduct(s, h) / det;
        if (u < 0 || u > 1)
            continue;
        const QVector3D q = QVector3D::crossProduct(s, e1);
        const float v = QVector3D::dotProduct(dir, q) / det;
        if (v < 0 || u + v > 1)
            continue;
        const float t = QVector3D::dotProduct(e2, q) / det;
        if (t >= 0 && (best < 0 || t < best))
            best = t;
    }
    return best;
}

// The drawing thread has handed these pictures to GL: their materials drop the CPU copy
// of the mipmap levels, unless a newer picture came meanwhile.
void texturesUploaded(const std::vector<SceneRenderer::Upload> &uploads)
{
    for (const SceneRenderer::Upload &u : uploads)
        if (u.material && u.material->textureSerial() == u.serial)
            u.material->dropUploadedLevels();
}

// The window frames are presented on. It passes every click and key to the widgets
// below it, and asks the view for a frame when the platform is ready for one.
class SceneWindow : public QWindow
{
public:
    explicit SceneWindow(std::function<void()> updateRequested)
        : m_updateRequested(std::move(updateRequested))
    {
        setSurfaceType(QSurface::OpenGLSurface);
        setFlags(flags() | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::UpdateRequest) {
            m_updateRequested();
            return true;
        }
        return QWindow::event(event);
    }

private:
    std::function<void()> m_updateRequested;
};

} // namespace

TViewport3D::TViewport3D(QWidget *parent)
    : QWidget(parent)
    , m_root(new TObject3D(this))
    , m_meshes(std::make_unique<SceneMeshCache>())
    , m_window(new SceneWindow([this] { submitFrame(); }))
    , m_container(QWidget::createWindowContainer(m_window, this))
{
    m_root->setObjectName(QStringLiteral("scene"));
    m_root->m_view = this;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSamples(softwareRenderer() ? 0 : 4);
    // Input goes to the view itself, and focus stays with the widgets.
    m_container->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_container->setFocusPolicy(Qt::NoFocus);
    m_window->installEventFilter(this);
    connect(this, &TViewport3D::frameSwapped, this, &TViewport3D::frameLanded);
}

QString TViewport3D::rendererName()
{
    static const QString name = [] {
        QOpenGLContext context;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!context.create() || !context.makeCurrent(&surface))
            return QString();
        const auto *text = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
        QString result = text ? QString::fromLatin1(text) : QString();
        context.doneCurrent();
        return result;
    }();
    return name;
}

bool TViewport3D::softwareRenderer()
{
    const QString name = rendererName().toLower();
    return name.contains(QLatin1String("llvmpipe")) || name.contains(QLatin1String("softpipe"))
           || name.contains(QLatin1String("swrast"));
}

void TViewport3D::setSamples(int samples)
{
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    // Left open, EGL may pick a 16-bit configuration (Mesa on Wayland does).
    format.setRedBufferSize(8);
    format.setGreenBufferSize(8);
    format.setBlueBufferSize(8);
    format.setAlphaBufferSize(8);
    format.setSamples(samples > 1 ? samples : 0);
    m_format = format;
    m_window->setFormat(format);
}

TViewport3D::~TViewport3D()
{
    if (m_filtering)
        qApp->removeNativeEventFilter(this);
    AnimationTicker::instance()->frameLanded(this);
    m_window->removeEventFilter(this);
    // The drawing thread frees its GL objects and stops before its surface goes.
    m_drawing.reset();
    m_surface.reset();
    // Objects of the scene must not reach a half-destroyed view.
    m_root->m_view = nullptr;
}

void TViewport3D::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    requestFrame();
}

QVector3D TViewport3D::cameraPosition() const
{
    const float a = qDegreesToRadians(kPivotDegrees);
    // The pivot turns the point (0, 0, -distance) about X.
    return QVector3D(0, kCameraDistance * std::sin(a), -kCameraDistance * std::cos(a));
}

QMatrix4x4 TViewport3D::viewMatrix() const
{
    const float a = qDegreesToRadians(kPivotDegrees);
    // Scene "up" is -Y, turned with the pivot.
    const QVector3D up(0, -std::cos(a), -std::sin(a));
    QMatrix4x4 view;
    view.lookAt(cameraPosition(), QVector3D(0, 0, 0), up);
    return view;
}

QMatrix4x4 TViewport3D::projectionMatrix() const
{
    return projectionFor(size());
}

QMatrix4x4 TViewport3D::projectionFor(QSize size)
{
    QMatrix4x4 projection;
    const float aspect = size.height() > 0 ? float(size.width()) / float(size.height()) : 1.f;
    projection.perspective(kViewAngle, aspect, kNear, kFar);
    return projection;
}

QPointF TViewport3D::projectToWidget(const QVector3D &worldPoint) const
{
    const QVector3D ndc = (projectionMatrix() * viewMatrix()).map(worldPoint);
    return QPointF((ndc.x() + 1) / 2 * width(), (1 - ndc.y()) / 2 * height());
}

TObject3D *TViewport3D::pickAt(const QPoint &widgetPos) const
{
    if (width() <= 0 || height() <= 0)
        return nullptr;
    // Pixel centres, so a click maps to the same spot the pixel shows.
    const float x = 2.f * (float(widgetPos.x()) + 0.5f) / float(width()) - 1.f;
    const float y = 1.f - 2.f * (float(widgetPos.y()) + 0.5f) / float(height());
    const QMatrix4x4 inverse = (projectionMatrix() * viewMatrix()).inverted();
    const QVector3D nearPoint = inverse.map(QVector3D(x, y, -1));
    const QVector3D farPoint = inverse.map(QVector3D(x, y, 1));
    const QVector3D dir = farPoint - nearPoint;

    TObject3D *best = nullptr;
    float bestT = std::numeric_limits<float>::infinity();
    const auto shapes = m_root->findChildren<TShape3D *>();
    for (TShape3D *shape : shapes) {
        if (!shape->hitTest() || !shape->isVisibleInTree())
            continue;
        const QMatrix4x4 toMesh = shape->meshMatrix();
        bool invertible = false;
        const QMatrix4x4 toLocal = toMesh.inverted(&invertible);
        if (!invertible)
            continue;
        // The ray parameter is the same in both spaces: the map is affine.
        const QVector3D origin = toLocal.map(nearPoint), localDir = toLocal.mapVector(dir);
        // The box only rules shapes out: a sphere's box reaches far past the sphere, over
        // whatever lies behind its corners. What is picked is what is drawn there.
        const float boxT = hitUnitBox(origin, localDir);
        if (boxT < 0 || boxT >= bestT)
            continue;
        const bool mirrored = toMesh.determinant() < 0;
        for (int part = 0; part < shape->meshPartCount(); ++part) {
            const std::shared_ptr<const MeshData> mesh =
                m_meshes->mesh(shape->meshKey(part), [shape, part] { return shape->buildMesh(part); });
            const float t = hitMesh(*mesh, origin, localDir, !shape->twoSide(), mirrored);
            if (t >= 0 && t < bestT) {
                bestT = t;
                best = shape;
            }
        }
    }
    return best;
}

void TViewport3D::placeLayerWidgets()
{
    m_placementQueued = false;
    const QMatrix4x4 viewProjection = projectionMatrix() * viewMatrix();
    const auto layers = m_root->findChildren<TLayer3D *>();
    for (TLayer3D *layer : layers) {
        QWidget *w = layer->widget();
        if (!w)
            continue;
        if (w->parentWidget() != this)
            w->setParent(this);
        adoptOverlay(w);
        if (!layer->isVisibleInTree()) {
            w->hide();
            continue;
        }
        QMatrix4x4 model = layer->worldMatrix();
        model.scale(layer->width(), layer->height(), 1);
        qreal left = std::numeric_limits<qreal>::max(), top = left;
        qreal right = std::numeric_limits<qreal>::lowest(), bottom = right;
        for (const QPointF corner : {QPointF(-0.5, -0.5), QPointF(0.5, -0.5), QPointF(0.5, 0.5), QPointF(-0.5, 0.5)}) {
            const QVector3D ndc = viewProjection.map(model.map(QVector3D(float(corner.x()), float(corner.y()), 0)));
            const qreal x = (ndc.x() + 1) / 2 * width(), y = (1 - ndc.y()) / 2 * height();
            left = qMin(left, x);
            right = qMax(right, x);
            top = qMin(top, y);
            bottom = qMax(bottom, y);
        }
        const QRect target = QRectF(QPointF(left, top), QPointF(right, bottom)).toAlignedRect();
        if (w->geometry() != target)
            w->setGeometry(target);
        if (!w->isVisible())
            w->show();
    }
}

int TViewport3D::maxTextureSize() const
{
    return m_drawing ? m_drawing->maxTextureSize() : 16384;
}

QString TViewport3D::lastError() const
{
    return m_drawing ? m_drawing->lastError() : QString();
}

void TViewport3D::startDrawing()
{
    if (m_drawing)
        return;
    // An offscreen surface belongs to the user-interface thread; the context lives on the
    // drawing thread, current on it between frames.
    m_surface = std::make_unique<QOffscreenSurface>();
    m_surface->setFormat(m_format);
    m_surface->create();
    m_drawing = std::make_unique<SceneRenderThread>(m_format, m_surface.get(), m_window,
                                                    [this](std::vector<SceneRenderer::Upload> uploads) {
        // Called on the drawing thread. The view joins the drawing thread before it goes,
        // so `this` is still there to post to.
        QMetaObject::invokeMethod(
            this,
            [this, uploads = std::move(uploads)] {
                texturesUploaded(uploads);
                ++m_frameCount;
                emit frameSwapped();
            },
            Qt::QueuedConnection);
    });
    m_drawing->start();
}

std::shared_ptr<const SceneFrame> TViewport3D::captureFrame()
{
    auto frame = std::make_shared<SceneFrame>(
        captureScene(m_root, m_color, viewMatrix(), projectionMatrix(), cameraPosition(), *m_meshes));
    frame->pixelSize = size() * devicePixelRatio();
    if (width() > 0 && height() > 0) {
        for (const Overlay &o : m_overlays) {
            if (!o.widget || !o.widget->isVisible() || o.widget->parentWidget() != this)
                continue;
            const QRectF g = o.widget->geometry();
            frame->overlays.push_back({o.widget.data(), o.serial, o.picture,
                                       QRectF(g.x() / width(), g.y() / height(), g.width() / width(),
                                              g.height() / height())});
        }
    }
    return frame;
}

void TViewport3D::submitFrame()
{
    if (!m_frameInFlight)
        return;
    startDrawing();
    m_frameDrawn = true;
    std::shared_ptr<const SceneFrame> frame = captureFrame();
    // A transition under way asks for the next frame once this one has landed.
    if (frame->transitioning)
        m_frameAgain = true;
    m_drawing->submit(std::move(frame), m_drawOverride);
    // Widgets are moved after the scene is taken, not while it changes.
    queuePlacement();
}

void TViewport3D::queuePlacement()
{
    if (!m_placementQueued) {
        m_placementQueued = true;
        QMetaObject::invokeMethod(this, &TViewport3D::placeLayerWidgets, Qt::QueuedConnection);
    }
}

void TViewport3D::adoptOverlay(QWidget *widget)
{
    for (const Overlay &o : std::as_const(m_overlays))
        if (o.widget == widget)
            return;
    m_overlays.removeIf([](const Overlay &o) { return o.widget.isNull(); });
    m_overlays.append({widget, 0, QImage()});
    widget->installEventFilter(this);
    queueOverlayPictures();
}

void TViewport3D::queueOverlayPictures()
{
    if (!m_overlaysQueued) {
        m_overlaysQueued = true;
        QMetaObject::invokeMethod(this, &TViewport3D::takeOverlayPictures, Qt::QueuedConnection);
    }
}

// The widgets are painted as usual, then copied for the next frame (a few small pictures).
void TViewport3D::takeOverlayPictures()
{
    m_overlaysQueued = false;
    m_takingOverlays = true;
    for (Overlay &o : m_overlays) {
        if (!o.widget || !o.widget->isVisible() || o.widget->size().isEmpty())
            continue;
        o.picture = o.widget->grab().toImage().convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        ++o.serial;
    }
    m_takingOverlays = false;
    requestFrame();
}

QImage TViewport3D::grabFramebuffer()
{
    startDrawing();
    SceneRenderThread::Grab r = m_drawing->drawNow(captureFrame(), m_drawOverride);
    texturesUploaded(r.uploads);
    r.image.setDevicePixelRatio(devicePixelRatio());
    ++m_frameCount;
    return r.image;
}

void TViewport3D::runWithContext(const std::function<void()> &work)
{
    startDrawing();
    m_drawing->runNow(work);
}

// Covered by the GL window; seen only before its first frame and round a native child.
void TViewport3D::paintEvent(QPaintEvent *event)
{
    QPainter(this).fillRect(event->rect(), m_color);
}

void TViewport3D::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_container->setGeometry(rect());
    requestFrame();
    queuePlacement();
}

void TViewport3D::requestFrame()
{
    if (!canBeSeen()) {
        m_stale = true;
        return;
    }
    if (m_frameInFlight && m_requestClock.elapsed() < kFrameLostMs) {
        // A frame not drawn yet will show this change too; one already drawn will not.
        if (m_frameDrawn)
            m_frameAgain = true;
        return;
    }
    m_frameInFlight = true;
    m_frameDrawn = false;
    m_frameAgain = false;
    m_requestClock.start();
    AnimationTicker::instance()->frameRequested(this);
    // Taken when the platform is ready for a frame, and after the handler that asked is
    // done, so all of its changes are in it. Qt's X11 platform has nothing to wait for and
    // delivers an update request after a fixed 5 ms, a third of a frame on llvmpipe: there
    // the frame is taken at once (the swap of the last one has already waited for vsync
    // where there is one).
    if (m_platformPaces)
        m_window->requestUpdate();
    else
        QMetaObject::invokeMethod(this, &TViewport3D::submitFrame, Qt::QueuedConnection);
}

bool TViewport3D::canBeSeen() const
{
    if (!isVisible())
        return false;
    const QWidget *top = window();
    if (top->isMinimized())
        return false;
    const QWindow *handle = top->windowHandle();
    // Where the platform paces update requests (Wayland: by frame callbacks, which a
    // compositor does not send to a surface it does not show), it also holds back the frames
    // of a covered or minimised window; Qt does not tell the GL window of its exposure there.
    return handle && handle->isExposed() && (m_platformPaces || m_window->isExposed()) && !m_covered;
}

void TViewport3D::frameLanded()
{
    m_frameInFlight = false;
    AnimationTicker::instance()->frameLanded(this);
    if (m_frameAgain)
        requestFrame();
}

void TViewport3D::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    startDrawing();
    watchWindow();
    visibilityChanged();
    // On Wayland a hidden window loses its surface, and the GL window's sub-surface goes
    // with it without Qt making a new one: the GL window is made afresh once the window
    // has its new surface.
    if (std::exchange(m_hidden, false) && QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        QMetaObject::invokeMethod(this, [this] {
            m_window->destroy();
            if (isVisible())
                m_window->show();
        }, Qt::QueuedConnection);
    }
}

void TViewport3D::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_hidden = true;
    // A window shown again hears afresh whether it is covered.
    m_covered = false;
    visibilityChanged();
}

// Exposure belongs to the top-level window: follow it to learn when the view is
// covered, minimised or shown again.
void TViewport3D::watchWindow()
{
    QWindow *handle = window()->windowHandle();
    if (handle != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = handle;
        if (handle)
            handle->installEventFilter(this);
    }
#ifdef VIMORELLA_HAVE_XCB
    // Qt may give the same window a new native one (it does at each showing of a window
    // that was closed): that is the one to ask.
    if (handle && handle->handle() && quintptr(handle->winId()) == m_x11Window)
        return;
    // X11 tells a window that it is fully covered only if the window asks; Qt does not.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!handle || !x11 || !x11->connection())
        return;
    xcb_connection_t *connection = x11->connection();
    const auto window = xcb_window_t(handle->winId());
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    if (!attributes)
        return;
    const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
    std::free(attributes);
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    if (!m_filtering) {
        qApp->installNativeEventFilter(this);
        m_filtering = true;
    }
    m_x11Window = window;
    m_covered = false;
#endif
}

bool TViewport3D::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
#ifdef VIMORELLA_HAVE_XCB
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY)
        return false;
    const auto *visibility = reinterpret_cast<const xcb_visibility_notify_event_t *>(event);
    if (visibility->window != m_x11Window)
        return false;
    const bool covered = visibility->state == XCB_VISIBILITY_FULLY_OBSCURED;
    if (covered != m_covered) {
        m_covered = covered;
        QMetaObject::invokeMethod(this, &TViewport3D::visibilityChanged, Qt::QueuedConnection);
    }
#else
    Q_UNUSED(eventType)
    Q_UNUSED(message)
#endif
    return false;
}

bool TViewport3D::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_takingOverlays && !watched->isWindowType()
        && (event->type() == QEvent::Paint || event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        for (const Overlay &o : std::as_const(m_overlays))
            if (o.widget == watched)
                queueOverlayPictures();
    }
    if (watched == m_window) {
        if (event->type() == QEvent::Expose)
            QMetaObject::invokeMethod(this, &TViewport3D::visibilityChanged, Qt::QueuedConnection);
        // The native surface comes and goes with the window (closed and shown again): the
        // drawing thread leaves it alone meanwhile.
        if (event->type() == QEvent::PlatformSurface && m_drawing)
            m_drawing->setWindowUsable(static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType()
                                       == QPlatformSurfaceEvent::SurfaceCreated);
        return false;
    }
    if (watched == m_watchedWindow && (event->type() == QEvent::Expose || event->type() == QEvent::WindowStateChange))
        QMetaObject::invokeMethod(this, &TViewport3D::visibilityChanged, Qt::QueuedConnection);
    if (watched == m_watchedWindow && event->type() == QEvent::PlatformSurface
        && static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated)
        QMetaObject::invokeMethod(this, &TViewport3D::watchWindow, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void TViewport3D::visibilityChanged()
{
    if (!canBeSeen()) {
        // A frame asked for now will not come: do not hold the animations for it.
        if (m_frameInFlight) {
            m_frameInFlight = false;
            m_stale = true;
            AnimationTicker::instance()->frameLanded(this);
        }
        return;
    }
    if (m_stale || m_frameAgain) {
        m_stale = false;
        requestFrame();
    }
}

void TViewport3D::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (TObject3D *hit = pickAt(event->position().toPoint()))
        emit hit->doubleClicked();
    QWidget::mouseDoubleClickEvent(event);
}
