#pragma once

#include <QMatrix4x4>
#include <QObject>
#include <QPointer>
#include <QQuaternion>
#include <QVector3D>

class TViewport3D;

// Base of everything placed in a scene. The QObject parent/children tree is
// the scene tree: children are drawn relative to their parent, and
// setParent() appends an object as the new parent's last child.
//
// Any change of a property or of the children schedules a redraw of the view
// whose root this object hangs under; nothing redraws otherwise.
class TObject3D : public QObject
{
    Q_OBJECT
public:
    explicit TObject3D(QObject *parent = nullptr);
    ~TObject3D() override;

    QVector3D position() const { return m_position; }
    void setPosition(const QVector3D &position);
    void setPositionX(float x);
    void setPositionY(float y);
    void setPositionZ(float z);

    // Euler angles in degrees about the scene's X, Y and Z axes, applied after
    // the base orientation: the object turns about Z, then X, then Y.
    QVector3D rotationAngle() const { return m_rotationAngle; }
    void setRotationAngle(const QVector3D &degrees);

    // Fixed base orientation in scene axes, applied before the Euler angles.
    // Note QQuaternion's argument order is (w, x, y, z): a stored (x, y, z, w)
    // of (0.002, -0.064, 0.038, 0.997) is QQuaternion(0.997, 0.002, -0.064, 0.038).
    // It is normalised when set.
    QQuaternion orientation() const { return m_orientation; }
    void setOrientation(const QQuaternion &orientation);

    // Scales the object and its children.
    QVector3D scale() const { return m_scale; }
    void setScale(const QVector3D &scale);

    // Size of the object's own box; it scales the mesh only, not the children.
    virtual float width() const { return m_width; }
    virtual float height() const { return m_height; }
    virtual float depth() const { return m_depth; }
    virtual void setWidth(float width);
    virtual void setHeight(float height);
    virtual void setDepth(float depth);

    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }

    bool twoSide() const { return m_twoSide; }
    void setTwoSide(bool twoSide);

    // Hides the object and everything under it.
    bool isVisible() const { return m_visible; }
    void setVisible(bool visible);

    bool hitTest() const { return m_hitTest; }
    void setHitTest(bool hitTest) { m_hitTest = hitTest; }

    // "Width", "Height", "Depth", "Position.X/Y/Z", "RotationAngle.X/Y/Z",
    // "Scale.X/Y/Z". An unknown path reads 0 with *ok false and is not written.
    float propertyByPath(const QString &path, bool *ok = nullptr) const;
    bool setPropertyByPath(const QString &path, float value);

    // Translation * Euler rotation * orientation * scale.
    QMatrix4x4 localMatrix() const;
    // The parent chain's local matrices (up to the first non-TObject3D parent).
    QMatrix4x4 worldMatrix() const;
    // worldMatrix() stretched by width, height and depth: where the unit mesh lands.
    QMatrix4x4 meshMatrix() const;

    // False when this object or one of its 3D ancestors is hidden.
    bool isVisibleInTree() const;

    // The view whose root this object hangs under, or null.
    TViewport3D *viewport() const;

    // Schedules a redraw of viewport(), if any.
    void repaint();

signals:
    void doubleClicked();

protected:
    bool event(QEvent *e) override;

private:
    friend class TViewport3D;

    QVector3D m_position;
    QVector3D m_rotationAngle;
    QQuaternion m_orientation;
    QVector3D m_scale{1, 1, 1};
    float m_width = 1;
    float m_height = 1;
    float m_depth = 1;
    int m_tag = 0;
    bool m_twoSide = false;
    bool m_visible = true;
    bool m_hitTest = false;
    // Set only on a view's root object.
    QPointer<TViewport3D> m_view;
};
