/*
 * Keeps the transform, size and visibility of one scene node and works out its matrices from the
 * QObject parent chain. A setter here that sees a new value stores it and calls repaint(), which
 * climbs to the topmost TObject3D and asks the view held there for a frame. Nothing is cached: the
 * view pulls worldMatrix(), meshMatrix() and isVisibleInTree() when it needs them, and each walks
 * the ancestors again. Paths given as text end in the same setters, so they redraw in the same
 * way.
 */
#include "TObject3D.h"

#include "TViewport3D.h"

#include <QChildEvent>
#include <QEvent>

TObject3D::TObject3D(QObject *parent)
    : QObject(parent)
{
    // The QObject base has already taken the parent, so viewport() can climb from here. Without a
    // parent no view is found and this does nothing.
    repaint();
}

TObject3D::~TObject3D() = default;

void TObject3D::setPosition(const QVector3D &position)
{
    if (m_position == position)
        return;
    m_position = position;
    repaint();
}

void TObject3D::setPositionX(float x)
{
    // Going through setPosition() keeps the other two coordinates and its test for an unchanged
    // value.
    setPosition(QVector3D(x, m_position.y(), m_position.z()));
}

void TObject3D::setPositionY(float y)
{
    setPosition(QVector3D(m_position.x(), y, m_position.z()));
}

void TObject3D::setPositionZ(float z)
{
    setPosition(QVector3D(m_position.x(), m_position.y(), z));
}

void TObject3D::setRotationAngle(const QVector3D &degrees)
{
    if (m_rotationAngle == degrees)
        return;
    m_rotationAngle = degrees;
    repaint();
}

void TObject3D::setOrientation(const QQuaternion &orientation)
{
    // Stored quaternions are rounded to a few digits; keep them unit length
    // so they turn without scaling.
    const QQuaternion q = orientation.isNull() ? QQuaternion() : orientation.normalized();
    // The normalised value is compared, so setting (2, 0, 0, 0) over the identity (1, 0, 0, 0)
    // asks for no redraw. A null quaternion has become the identity by now.
    if (m_orientation == q)
        return;
    m_orientation = q;
    repaint();
}

void TObject3D::setScale(const QVector3D &scale)
{
    if (m_scale == scale)
        return;
    m_scale = scale;
    repaint();
}

void TObject3D::setWidth(float width)
{
    if (m_width == width)
        return;
    m_width = width;
    repaint();
}

void TObject3D::setHeight(float height)
{
    if (m_height == height)
        return;
    m_height = height;
    repaint();
}

void TObject3D::setDepth(float depth)
{
    if (m_depth == depth)
        return;
    m_depth = depth;
    repaint();
}

void TObject3D::setTwoSide(bool twoSide)
{
    if (m_twoSide == twoSide)
        return;
    // This affects picking as well as drawing: pickAt() skips faces turned away unless the shape
    // is two-sided.
    m_twoSide = twoSide;
    repaint();
}

void TObject3D::setVisible(bool visible)
{
    if (m_visible == visible)
        return;
    // Only this object's own flag changes. Children keep theirs, so showing a parent again does
    // not reveal a child hidden by itself.
    m_visible = visible;
    repaint();
}

namespace {

enum class PathField { None, Width, Height, Depth, PosX, PosY, PosZ, RotX, RotY, RotZ, ScaleX, ScaleY, ScaleZ };

PathField fieldOf(const QString &path)
{
    // Built once, on the first call. Keys must be lower case because the lookup lowers its input:
    // " Position.X " is trimmed and lowered to "position.x" and gives PosX.
    static const QHash<QString, PathField> fields = {
        {QStringLiteral("width"), PathField::Width},
        {QStringLiteral("height"), PathField::Height},
        {QStringLiteral("depth"), PathField::Depth},
        {QStringLiteral("position.x"), PathField::PosX},
        {QStringLiteral("position.y"), PathField::PosY},
        {QStringLiteral("position.z"), PathField::PosZ},
        {QStringLiteral("rotationangle.x"), PathField::RotX},
        {QStringLiteral("rotationangle.y"), PathField::RotY},
        {QStringLiteral("rotationangle.z"), PathField::RotZ},
        {QStringLiteral("scale.x"), PathField::ScaleX},
        {QStringLiteral("scale.y"), PathField::ScaleY},
        {QStringLiteral("scale.z"), PathField::ScaleZ},
    };
    // Property names are matched without regard to case, as the paths typed
    // in the program's lists are.
    return fields.value(path.trimmed().toLower(), PathField::None);
}

} // namespace

float TObject3D::propertyByPath(const QString &path, bool *ok) const
{
    if (ok)
        *ok = true;
    switch (fieldOf(path)) {
    // Sizes are read through the virtual getters, so an override counts: a TPlane reports its
    // fixed depth here.
    case PathField::Width: return width();
    case PathField::Height: return height();
    case PathField::Depth: return depth();
    case PathField::PosX: return m_position.x();
    case PathField::PosY: return m_position.y();
    case PathField::PosZ: return m_position.z();
    case PathField::RotX: return m_rotationAngle.x();
    case PathField::RotY: return m_rotationAngle.y();
    case PathField::RotZ: return m_rotationAngle.z();
    case PathField::ScaleX: return m_scale.x();
    case PathField::ScaleY: return m_scale.y();
    case PathField::ScaleZ: return m_scale.z();
    case PathField::None: break;
    }
    if (ok)
        *ok = false;
    return 0;
}

// True means that the path is known, not that the value was taken: "Depth" on a TPlane returns
// true though its setDepth() ignores the value.
bool TObject3D::setPropertyByPath(const QString &path, float value)
{
    QVector3D v;
    switch (fieldOf(path)) {
    case PathField::Width: setWidth(value); return true;
    case PathField::Height: setHeight(value); return true;
    case PathField::Depth: setDepth(value); return true;
    case PathField::PosX: setPositionX(value); return true;
    case PathField::PosY: setPositionY(value); return true;
    case PathField::PosZ: setPositionZ(value); return true;
    // The value replaces one component and the others are kept: with angles (10, 20, 30),
    // "RotationAngle.Y" set to 45 gives (10, 45, 30).
    case PathField::RotX: v = m_rotationAngle; v.setX(value); setRotationAngle(v); return true;
    case PathField::RotY: v = m_rotationAngle; v.setY(value); setRotationAngle(v); return true;
    case PathField::RotZ: v = m_rotationAngle; v.setZ(value); setRotationAngle(v); return true;
    case PathField::ScaleX: v = m_scale; v.setX(value); setScale(v); return true;
    case PathField::ScaleY: v = m_scale; v.setY(value); setScale(v); return true;
    case PathField::ScaleZ: v = m_scale; v.setZ(value); setScale(v); return true;
    case PathField::None: break;
    }
    return false;
}

QMatrix4x4 TObject3D::localMatrix() const
{
    QMatrix4x4 m;
    // Each call multiplies on the right, so the last one acts on a point first. With scale 2, no
    // rotation and position x = 5, a point at x = 1 goes to 2 and then to 7.
    m.translate(m_position);
    // fromEulerAngles turns about Z, then X, then Y.
    m.rotate(QQuaternion::fromEulerAngles(m_rotationAngle));
    m.rotate(m_orientation);
    m.scale(m_scale);
    return m;
}

QMatrix4x4 TObject3D::worldMatrix() const
{
    QMatrix4x4 m = localMatrix();
    for (auto *p = qobject_cast<const TObject3D *>(parent()); p;
         p = qobject_cast<const TObject3D *>(p->parent())) {
        // The parent goes on the left because it acts after the child. A child at x = 3 under an
        // unrotated parent at x = 10 with scale 2 lands at 10 + 2 * 3 = 16.
        m = p->localMatrix() * m;
    }
    return m;
}

QMatrix4x4 TObject3D::meshMatrix() const
{
    QMatrix4x4 m = worldMatrix();
    // Applied last and only here, so the size never reaches the children through worldMatrix(). A
    // size of 0 leaves the matrix without an inverse, and pickAt() then skips the shape.
    m.scale(width(), height(), depth());
    return m;
}

bool TObject3D::isVisibleInTree() const
{
    for (auto *o = this; o; o = qobject_cast<const TObject3D *>(o->parent())) {
        if (!o->m_visible)
            return false;
    }
    return true;
}

TViewport3D *TObject3D::viewport() const
{
    const TObject3D *o = this;
    // Stops below the first parent that is not a TObject3D, such as the view itself. In a detached
    // subtree the topmost object has no view, so the result is null.
    while (auto *p = qobject_cast<const TObject3D *>(o->parent()))
        o = p;
    return o->m_view.data();
}

void TObject3D::repaint()
{
    // Cheap to repeat: requestFrame() merges requests while a frame is pending, so several changes
    // made in one handler can share a frame.
    if (TViewport3D *view = viewport())
        view->requestFrame();
}

bool TObject3D::event(QEvent *e)
{
    switch (e->type()) {
    // On a move between parents, the old parent gets ChildRemoved and the new one ChildAdded, so
    // both views redraw if they differ.
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
    case QEvent::ParentChange:
        repaint();
        break;
    default:
        break;
    }
    return QObject::event(e);
}
