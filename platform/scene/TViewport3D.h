#pragma once

#include <QColor>
#include <QMatrix4x4>
#include <QOpenGLWidget>
#include <QPointF>
#include <memory>

class SceneRenderer;
class TObject3D;

// The GL view of one scene. Objects attached to root() (directly or deeper)
// are drawn through the default camera: 45° vertical angle of view, placed at
// depth -20 on a pivot at the origin turned -20° about X, looking at the
// origin. Scene axes: X right, Y down, Z away from the viewer.
//
// Shapes are lit by the first four enabled lights under root() (Phong, one
// shader); with no light at all, a light from the camera stands in so lit
// shapes stay visible. The view redraws only when something in its scene
// changes or an animation moves it.
class TViewport3D : public QOpenGLWidget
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

    // Widget pixel position of a point in scene coordinates.
    QPointF projectToWidget(const QVector3D &worldPoint) const;
    // The nearest visible, hit-testable shape whose box the ray through
    // `widgetPos` meets, or null.
    TObject3D *pickAt(const QPoint &widgetPos) const;

    // GL_MAX_TEXTURE_SIZE once GL is up; 16384 before.
    int maxTextureSize() const { return m_maxTextureSize; }
    // The last GL set-up failure (shader compile or link log), or empty.
    QString lastError() const { return m_lastError; }
    // Frames drawn so far (for measurements).
    int frameCount() const { return m_frameCount; }

    // Places the widgets of the 3D layers over their projected rectangles.
    void placeLayerWidgets();

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void cleanup();

    TObject3D *m_root;
    QColor m_color{Qt::white};
    std::unique_ptr<SceneRenderer> m_renderer;
    int m_maxTextureSize = 16384;
    QString m_lastError;
    int m_frameCount = 0;
    bool m_placementQueued = false;
};
