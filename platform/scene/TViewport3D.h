#pragma once

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMatrix4x4>
#include <QSurfaceFormat>
#include <QWidget>
#include <QPointF>
#include <QPointer>
#include <functional>
#include <memory>

class QOffscreenSurface;
class SceneMeshCache;
class SceneRenderThread;
class TObject3D;

// The GL view of one scene. Objects attached to root() (directly or deeper)
// are drawn through the default camera: 45° vertical angle of view, placed at
// depth -20 on a pivot at the origin turned -20° about X, looking at the
// origin. Scene axes: X right, Y down, Z away from the viewer.
//
// Shapes are lit by the first four enabled lights under root() (Phong, one
// shader); with no light at all, a light from the camera stands in so lit
// shapes stay visible. The view redraws only when something in its scene
// changes or an animation moves it, one frame at a time: a change made while a
// frame is on its way is drawn once that frame is on screen. A view that cannot be
// seen (hidden, minimised, fully covered) draws nothing and catches up when it
// shows again.
//
// Frames are drawn on a thread of the view's own (SceneRenderThread) from a copy of the
// scene taken when the frame is asked for, so a slow rasteriser never holds up input,
// timers or the network. They are presented on a GL window that fills the view, by the
// platform's own swap, at the screen's device pixel ratio. That window takes no input:
// clicks and keys reach the view and its child widgets below it. The widgets of 3D layers
// lie under the GL window too (on Wayland it is a sub-surface above the surface they are
// painted on), so each frame draws their pictures, taken whenever they were painted, at
// their place.
//
// Anti-aliasing follows the GL renderer: 4x multisampling on a graphics card; none
// on a software rasteriser (llvmpipe, softpipe, swrast), where it would cost more
// than the rest of the frame together.
class TViewport3D : public QWidget, private QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    explicit TViewport3D(QWidget *parent = nullptr);
    ~TViewport3D() override;

    TObject3D *root() const { return m_root; }

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    QVector3D cameraPosition() const;
    QMatrix4x4 viewMatrix() const;
    QMatrix4x4 projectionMatrix() const;
    // The same camera's projection for a picture of `size` (a video of its own size).
    static QMatrix4x4 projectionFor(QSize size);

    // Widget pixel position of a point in scene coordinates.
    QPointF projectToWidget(const QVector3D &worldPoint) const;
    // The nearest visible, hit-testable shape whose surface (its triangles, as drawn) the
    // ray through `widgetPos` meets, or null.
    TObject3D *pickAt(const QPoint &widgetPos) const;

    // GL_MAX_TEXTURE_SIZE once GL is up; 16384 before.
    int maxTextureSize() const;
    // The last GL set-up failure (shader compile or link log), or empty.
    QString lastError() const;
    // Frames drawn so far (for measurements).
    int frameCount() const { return m_frameCount; }
    // Draws the scene now and returns the picture, as the window shows it (in device pixels).
    QImage grabFramebuffer();
    // Runs `work` on the drawing thread with the view's context current and the grab
    // framebuffer bound, and waits for it (tests and measurements).
    void runWithContext(const std::function<void()> &work);

    // Asks for a frame (what update() does, paced as described above).
    void requestFrame();
    // Whether the view is visible, in a window that is exposed, not minimised and (on X11)
    // not fully covered.
    bool canBeSeen() const;
    // The GL renderer's name, read once per program before the first view is made,
    // and whether it rasterises in software.
    static QString rendererName();
    static bool softwareRenderer();
    // The GL window the frames are presented on.
    QWindow *surfaceWindow() const { return m_window; }
    // Multisampling the view asks for (0 or 4); set before the view is first shown.
    int samples() const { return m_format.samples() > 1 ? m_format.samples() : 0; }
    void setSamples(int samples);
    QSurfaceFormat format() const { return m_format; }

    // Measurements only: draw this instead of the scene, on the drawing thread in the same
    // context and through the same presenting path. An empty function restores the scene.
    void setDrawOverride(std::function<void()> draw) { m_drawOverride = std::move(draw); requestFrame(); }

    // Places the widgets of the 3D layers over their projected rectangles.
    void placeLayerWidgets();

signals:
    // A frame asked for is on the screen.
    void frameSwapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    void startDrawing();
    std::shared_ptr<const struct SceneFrame> captureFrame();
    void submitFrame();
    void queuePlacement();
    void adoptOverlay(QWidget *widget);
    void queueOverlayPictures();
    void takeOverlayPictures();
    void frameLanded();
    void watchWindow();
    void visibilityChanged();

    TObject3D *m_root;
    QColor m_color{Qt::white};
    QSurfaceFormat m_format;
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<SceneMeshCache> m_meshes;
    QWindow *m_window;        // owned by its container, a child widget
    QWidget *m_container;
    std::unique_ptr<SceneRenderThread> m_drawing;
    bool m_filtering = false; // installed as the application's native event filter
    int m_frameCount = 0;
    bool m_placementQueued = false;
    // Pacing: a frame asked for and not yet on screen, a change waiting for it, and a
    // change made while the view could not be seen.
    bool m_frameInFlight = false;
    bool m_frameDrawn = false;
    bool m_frameAgain = false;
    bool m_stale = false;
    // Whether update requests come when the platform is ready for a frame (not on X11).
    const bool m_platformPaces = !QGuiApplication::platformName().startsWith(QLatin1String("xcb"));
    bool m_hidden = false;     // hidden since it was last shown
    QElapsedTimer m_requestClock;
    QPointer<QWindow> m_watchedWindow;
    // The X11 window that is watched for being fully covered, and whether it is.
    quintptr m_x11Window = 0;
    bool m_covered = false;
    std::function<void()> m_drawOverride;
    struct Overlay
    {
        QPointer<QWidget> widget;
        quint64 serial = 0;
        QImage picture;
    };
    QList<Overlay> m_overlays;
    bool m_overlaysQueued = false;
    bool m_takingOverlays = false;
};
