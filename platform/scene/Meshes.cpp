#include "Meshes.h"

#include <QPainterPath>
#include <QPolygonF>
#include <QTransform>
#include <QtMath>

#include <GL/glu.h>

#include <array>
#include <cmath>
#include <deque>

#ifndef CALLBACK
#define CALLBACK
#endif

namespace {

int clampSegments(int count, int minimum)
{
    return qBound(minimum, count, kMaxMeshSegments);
}

quint32 addVertex(MeshData &m, const QVector3D &p, const QVector3D &n, const QVector2D &uv)
{
    m.positions.append(p);
    m.normals.append(n);
    m.texCoords.append(uv);
    return quint32(m.positions.size() - 1);
}

// Appends a triangle wound counter-clockwise about its vertices' normals, so
// generators need not track winding by hand. Degenerate triangles are dropped.
void addTriangle(MeshData &m, quint32 a, quint32 b, quint32 c)
{
    const QVector3D cross = QVector3D::crossProduct(m.positions[b] - m.positions[a],
                                                    m.positions[c] - m.positions[a]);
    if (cross.lengthSquared() < 1e-14f)
        return;
    const QVector3D n = m.normals[a] + m.normals[b] + m.normals[c];
    if (QVector3D::dotProduct(cross, n) < 0)
        std::swap(b, c);
    m.indices.append({a, b, c});
}

void addQuad(MeshData &m, quint32 a, quint32 b, quint32 c, quint32 d)
{
    addTriangle(m, a, b, c);
    addTriangle(m, a, c, d);
}

// Unit vector around the Y axis; angle 0 faces the viewer (-Z) and angles grow
// towards +X, so a wrapped picture reads left to right from the front.
QVector3D around(double angle)
{
    return QVector3D(float(std::sin(angle)), 0.f, float(-std::cos(angle)));
}

// A face of the unit cube: its outward normal and the directions in which the
// picture's u and v grow, chosen so the picture stands upright seen from outside.
struct CubeFace {
    QVector3D normal, u, v;
};
const std::array<CubeFace, 6> kCubeFaces = {{
    {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}},   // front, towards the viewer
    {{0, 0, 1}, {-1, 0, 0}, {0, 1, 0}},   // back
    {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  // left
    {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}},    // right
    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},  // top (scene Y is down)
    {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},    // bottom
}};

// Flat disk of radius 0.5 at height y with the given normal, texture mapped
// from above with the far edge at the picture's top.
void addDisk(MeshData &m, float y, const QVector3D &normal, int rings, int slices)
{
    const auto uvOf = [](const QVector3D &p) {
        return QVector2D(p.x() + 0.5f, 0.5f - p.z());
    };
    const QVector3D centre(0, y, 0);
    const quint32 c = addVertex(m, centre, normal, uvOf(centre));
    quint32 previousRing = 0;
    for (int r = 1; r <= rings; ++r) {
        const float radius = 0.5f * float(r) / float(rings);
        const quint32 ring = quint32(m.positions.size());
        // The ring is closed by index arithmetic: no seam is needed since
        // planar texture coordinates are continuous around it.
        for (int s = 0; s < slices; ++s) {
            const QVector3D p = around(2 * M_PI * s / slices) * radius + centre;
            addVertex(m, p, normal, uvOf(p));
        }
        for (int s = 0; s < slices; ++s) {
            const quint32 a = ring + quint32(s), b = ring + quint32((s + 1) % slices);
            if (r == 1) {
                addTriangle(m, c, a, b);
            } else {
                const quint32 pa = previousRing + quint32(s);
                const quint32 pb = previousRing + quint32((s + 1) % slices);
                addQuad(m, pa, a, b, pb);
            }
        }
        previousRing = ring;
    }
}

} // namespace

MeshData makeCube()
{
    MeshData m;
    for (const CubeFace &f : kCubeFaces) {
        const QVector3D corner = f.normal * 0.5f - f.u * 0.5f - f.v * 0.5f;
        const quint32 a = addVertex(m, corner, f.normal, {0, 0});
        const quint32 b = addVertex(m, corner + f.u, f.normal, {1, 0});
        const quint32 c = addVertex(m, corner + f.u + f.v, f.normal, {1, 1});
        const quint32 d = addVertex(m, corner + f.v, f.normal, {0, 1});
        addQuad(m, a, b, c, d);
    }
    m.closedConvex = true;
    return m;
}

MeshData makeSphere(int slices, int stacks)
{
    slices = clampSegments(slices, 3);
    stacks = clampSegments(stacks, 2);
    MeshData m;
    // One extra column: the seam needs u = 0 and u = 1 at the same place.
    const int columns = slices + 1;
    for (int i = 0; i <= stacks; ++i) {
        const double phi = M_PI * i / stacks;
        const float y = float(-0.5 * std::cos(phi));
        const float radius = float(0.5 * std::sin(phi));
        for (int j = 0; j <= slices; ++j) {
            const double u = double(j) / slices;
            const QVector3D p = around(2 * M_PI * (u - 0.5)) * radius + QVector3D(0, y, 0);
            const QVector3D n = i == 0 ? QVector3D(0, -1, 0)
                              : i == stacks ? QVector3D(0, 1, 0) : p.normalized();
            addVertex(m, p, n, QVector2D(float(u), float(i) / stacks));
        }
    }
    for (int i = 0; i < stacks; ++i) {
        for (int j = 0; j < slices; ++j) {
            const quint32 a = quint32(i * columns + j), b = a + 1;
            const quint32 c = quint32((i + 1) * columns + j + 1), d = c - 1;
            // At the poles one side of the quad collapses; addTriangle drops it.
            addQuad(m, a, b, c, d);
        }
    }
    m.closedConvex = true;
    return m;
}

MeshData makeCone(int axes, int cap)
{
    axes = clampSegments(axes, 3);
    cap = clampSegments(cap, 1);
    MeshData m;
    const QVector3D apex(0, -0.5f, 0);
    // Height 1 and radius 0.5: the side normal leans up by atan(0.5).
    const auto sideNormal = [](double angle) {
        return (around(angle) + QVector3D(0, -0.5f, 0)).normalized();
    };
    const quint32 base = quint32(m.positions.size());
    for (int j = 0; j <= axes; ++j) {
        const double u = double(j) / axes;
        const double angle = 2 * M_PI * (u - 0.5);
        addVertex(m, around(angle) * 0.5f + QVector3D(0, 0.5f, 0), sideNormal(angle),
                  QVector2D(float(u), 1));
    }
    for (int j = 0; j < axes; ++j) {
        // One apex per slice, each with the normal of its slice's middle, or
        // the tip would be lit as if flat.
        const double u = (j + 0.5) / axes;
        const quint32 tip = addVertex(m, apex, sideNormal(2 * M_PI * (u - 0.5)),
                                      QVector2D(float(u), 0));
        addTriangle(m, tip, base + quint32(j), base + quint32(j + 1));
    }
    addDisk(m, 0.5f, QVector3D(0, 1, 0), cap, axes);
    m.closedConvex = true;
    return m;
}

MeshData makeRoundCube(float radius, int steps)
{
    radius = qBound(0.01f, radius, 0.5f);
    steps = clampSegments(steps, 1);
    const float inner = 0.5f - radius;
    // Grid lines across a face: the flat middle, then each rounded band cut
    // at even angles (tan keeps the angles even once pushed onto the round).
    QVector<float> grid;
    for (int k = steps; k >= 0; --k)
        grid.append(-inner - radius * float(std::tan(M_PI / 4 * k / steps)));
    for (int k = 0; k <= steps; ++k)
        grid.append(inner + radius * float(std::tan(M_PI / 4 * k / steps)));
    const int n = int(grid.size());

    MeshData m;
    for (const CubeFace &f : kCubeFaces) {
        const quint32 first = quint32(m.positions.size());
        for (int row = 0; row < n; ++row) {
            for (int col = 0; col < n; ++col) {
                const QVector3D p = f.normal * 0.5f + f.u * grid[col] + f.v * grid[row];
                const QVector3D core(qBound(-inner, p.x(), inner), qBound(-inner, p.y(), inner),
                                     qBound(-inner, p.z(), inner));
                const QVector3D normal = (p - core).normalized();
                addVertex(m, core + normal * radius, normal,
                          QVector2D(grid[col] + 0.5f, grid[row] + 0.5f));
            }
        }
        for (int row = 0; row + 1 < n; ++row) {
            for (int col = 0; col + 1 < n; ++col) {
                const quint32 a = first + quint32(row * n + col);
                addQuad(m, a, a + 1, a + 1 + quint32(n), a + quint32(n));
            }
        }
    }
    m.closedConvex = true;
    return m;
}

MeshData makeDisk(int cap, int slices)
{
    MeshData m;
    addDisk(m, 0, QVector3D(0, -1, 0), clampSegments(cap, 1), clampSegments(slices, 3));
    return m;
}

MeshData makePlane()
{
    MeshData m;
    const QVector3D n(0, 0, -1);
    const quint32 a = addVertex(m, {-0.5f, -0.5f, 0}, n, {0, 0});
    const quint32 b = addVertex(m, {0.5f, -0.5f, 0}, n, {1, 0});
    const quint32 c = addVertex(m, {0.5f, 0.5f, 0}, n, {1, 1});
    const quint32 d = addVertex(m, {-0.5f, 0.5f, 0}, n, {0, 1});
    addQuad(m, a, b, c, d);
    return m;
}

// ---------------------------------------------------------------------------
// 3D text

namespace {

struct Tessellation {
    // Points stay put in a deque because GLU keeps pointers to them.
    std::deque<std::array<GLdouble, 3>> points;
    QVector<quint32> triangles;
    bool failed = false;
};

void CALLBACK tessBegin(GLenum, void *) {}
void CALLBACK tessEdgeFlag(GLboolean, void *) {}

void CALLBACK tessVertex(void *vertex, void *data)
{
    static_cast<Tessellation *>(data)->triangles.append(quint32(reinterpret_cast<quintptr>(vertex)));
}

void CALLBACK tessCombine(GLdouble coords[3], void *[4], GLfloat[4], void **out, void *data)
{
    auto *t = static_cast<Tessellation *>(data);
    t->points.push_back({coords[0], coords[1], 0});
    *out = reinterpret_cast<void *>(quintptr(t->points.size() - 1));
}

void CALLBACK tessError(GLenum, void *data)
{
    static_cast<Tessellation *>(data)->failed = true;
}

template <typename F>
_GLUfuncptr glu(F f)
{
    return reinterpret_cast<_GLUfuncptr>(f);
}

// Closed outlines without their repeated closing point or duplicate points.
QList<QPolygonF> outlines(const QPainterPath &path, float flatness)
{
    // Qt flattens curves to within half a unit: scale up first so that half
    // a unit is `flatness` font pixels.
    const qreal factor = 0.5 / qBound(0.05, double(flatness), 10.0);
    QList<QPolygonF> result;
    const QTransform back = QTransform::fromScale(1 / factor, 1 / factor);
    for (const QPolygonF &raw : path.toSubpathPolygons(QTransform::fromScale(factor, factor))) {
        QPolygonF poly;
        for (const QPointF &p : raw) {
            const QPointF q = back.map(p);
            if (poly.isEmpty() || QLineF(poly.last(), q).length() > 1e-6)
                poly.append(q);
        }
        while (poly.size() > 1 && QLineF(poly.first(), poly.last()).length() <= 1e-6)
            poly.removeLast();
        if (poly.size() >= 3)
            result.append(poly);
    }
    return result;
}

// Whether an outline runs so that the filled side lies on its left. `path`
// must be made of the flattened outlines: a curve bulges past its chords by up
// to the flatness, which would put both sides of a chord inside.
bool fillOnLeft(const QPainterPath &path, const QPolygonF &poly)
{
    int longest = 0;
    qreal best = -1;
    for (int i = 0; i < poly.size(); ++i) {
        const qreal len = QLineF(poly[i], poly[(i + 1) % poly.size()]).length();
        if (len > best) {
            best = len;
            longest = i;
        }
    }
    const QPointF a = poly[longest], b = poly[(longest + 1) % poly.size()];
    const QPointF dir = (b - a) / best;
    const QPointF left(dir.y(), -dir.x()); // y grows downwards
    const qreal step = qMin(best * 0.25, 0.05);
    return path.contains((a + b) / 2 + left * step);
}

} // namespace

TextMeshes makeText3D(const QString &text, const QFont &font, float flatness)
{
    TextMeshes out;
    if (text.trimmed().isEmpty())
        return out;
    QPainterPath path;
    path.addText(0, 0, font, text);
    // Glyph outlines are drawn with the non-zero rule.
    path.setFillRule(Qt::WindingFill);
    const QRectF box = path.boundingRect();
    if (box.width() <= 0 || box.height() <= 0)
        return out;
    const QList<QPolygonF> polys = outlines(path, flatness);
    if (polys.isEmpty())
        return out;

    const auto normalise = [&box](double x, double y) {
        // Clamped: flattened points may stray past the bounds by rounding.
        return QVector2D(float(qBound(-0.5, (x - box.left()) / box.width() - 0.5, 0.5)),
                         float(qBound(-0.5, (y - box.top()) / box.height() - 0.5, 0.5)));
    };

    Tessellation t;
    GLUtesselator *tess = gluNewTess();
    if (!tess)
        return out;
    gluTessCallback(tess, GLU_TESS_BEGIN_DATA, glu(tessBegin));
    gluTessCallback(tess, GLU_TESS_VERTEX_DATA, glu(tessVertex));
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, glu(tessCombine));
    gluTessCallback(tess, GLU_TESS_ERROR_DATA, glu(tessError));
    // An edge-flag callback makes GLU hand out plain triangles only.
    gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, glu(tessEdgeFlag));
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
    gluTessNormal(tess, 0, 0, 1);
    gluTessBeginPolygon(tess, &t);
    for (const QPolygonF &poly : polys) {
        gluTessBeginContour(tess);
        for (const QPointF &p : poly) {
            t.points.push_back({p.x(), p.y(), 0});
            auto &stored = t.points.back();
            gluTessVertex(tess, stored.data(), reinterpret_cast<void *>(quintptr(t.points.size() - 1)));
        }
        gluTessEndContour(tess);
    }
    gluTessEndPolygon(tess);
    gluDeleteTess(tess);
    if (t.failed || t.triangles.size() < 3)
        return out;

    // Front and back share the triangulation; each side gets its own vertices
    // for its own normal.
    struct Side { MeshData *mesh; float z; QVector3D normal; bool mirrorU; };
    const Side sides[] = {{&out.front, -0.5f, {0, 0, -1}, false},
                          {&out.back, 0.5f, {0, 0, 1}, true}};
    for (const Side &side : sides) {
        MeshData &m = *side.mesh;
        for (const auto &p : t.points) {
            const QVector2D q = normalise(p[0], p[1]);
            // From behind the text reads mirrored; flip u so the picture does not.
            const float u = side.mirrorU ? 0.5f - q.x() : q.x() + 0.5f;
            addVertex(m, QVector3D(q.x(), q.y(), side.z), side.normal, QVector2D(u, q.y() + 0.5f));
        }
        for (int i = 0; i + 2 < t.triangles.size(); i += 3)
            addTriangle(m, t.triangles[i], t.triangles[i + 1], t.triangles[i + 2]);
    }

    // The shaft: one flat quad per outline edge, with its own vertices so the
    // corners of the letters stay sharp.
    MeshData &shaft = out.shaft;
    QPainterPath flat;
    flat.setFillRule(Qt::WindingFill);
    for (const QPolygonF &poly : polys)
        flat.addPolygon(poly);
    for (const QPolygonF &poly : polys) {
        const bool left = fillOnLeft(flat, poly);
        QVector<QVector2D> q;
        float total = 0;
        for (int i = 0; i < poly.size(); ++i) {
            q.append(normalise(poly[i].x(), poly[i].y()));
            if (i > 0)
                total += (q[i] - q[i - 1]).length();
        }
        total += (q.first() - q.last()).length();
        if (total <= 0)
            continue;
        float along = 0;
        for (int i = 0; i < q.size(); ++i) {
            const QVector2D a = q[i], b = q[(i + 1) % q.size()];
            const QVector2D dir = b - a;
            const float len = dir.length();
            if (len <= 0)
                continue;
            // Outward is away from the filled side.
            QVector2D n(dir.y(), -dir.x());
            if (left)
                n = -n;
            const QVector3D normal = QVector3D(n.x(), n.y(), 0).normalized();
            const float u0 = along / total, u1 = qMin(1.f, (along + len) / total);
            along += len;
            const quint32 v0 = addVertex(shaft, {a.x(), a.y(), -0.5f}, normal, {u0, 0});
            const quint32 v1 = addVertex(shaft, {b.x(), b.y(), -0.5f}, normal, {u1, 0});
            const quint32 v2 = addVertex(shaft, {b.x(), b.y(), 0.5f}, normal, {u1, 1});
            const quint32 v3 = addVertex(shaft, {a.x(), a.y(), 0.5f}, normal, {u0, 1});
            addQuad(shaft, v0, v1, v2, v3);
        }
    }
    return out;
}
