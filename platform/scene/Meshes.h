#pragma once

#include <QFont>
#include <QString>
#include <QVector>
#include <QVector2D>
#include <QVector3D>

// Plain CPU mesh data, uploaded by the view and testable without GL.
//
// Every generator builds its shape in the unit box [-0.5, 0.5]^3 in scene axes
// (X right, Y down, Z away from the viewer); the view stretches it by the
// object's width, height and depth. Triangles wind counter-clockwise seen from
// the side their normals point to, so back-face culling keeps the outside.
// Texture coordinates lie in [0, 1] with v = 0 at the picture's top row, which
// lets a QImage go to GL without flipping.
//
// Segment counts: a count below a shape's minimum is raised to that minimum,
// a count above kMaxMeshSegments is lowered to it (that bound keeps a bad
// value from allocating without limit). No generator fails.
struct MeshData
{
    QVector<QVector3D> positions;
    QVector<QVector3D> normals;
    QVector<QVector2D> texCoords;
    QVector<quint32> indices;
    // A closed convex surface: seen from outside its box, none of its back faces shows.
    bool closedConvex = false;

    bool isEmpty() const { return indices.isEmpty(); }
    int vertexCount() const { return int(positions.size()); }
};

constexpr int kMaxMeshSegments = 256;

// Default subdivisions. They are kept low on purpose: on a software
// rasteriser every small triangle costs, and Phong shading hides the facets.
constexpr int kSphereSlices = 16;
constexpr int kSphereStacks = 12;
constexpr int kRoundCubeSteps = 3;

// 24 vertices: each face has its own four, because normals and texture
// coordinates differ per face. Every face shows the whole picture.
MeshData makeCube();

// UV sphere of radius 0.5; slices >= 3 around Y, stacks >= 2 from top to bottom.
MeshData makeSphere(int slices = kSphereSlices, int stacks = kSphereStacks);

// Cone along Y: apex at the top (y = -0.5, scene Y is down), base circle of
// radius 0.5 at y = 0.5 closed by a cap of `cap` rings. axes >= 3, cap >= 1.
MeshData makeCone(int axes = 16, int cap = 12);

// Cube whose edges and corners are rounded with the given radius (clamped to
// [0.01, 0.5]); `steps` >= 1 segments across each rounded band.
MeshData makeRoundCube(float radius = 0.15f, int steps = kRoundCubeSteps);

// Flat disk of radius 0.5 in the X-Z plane (y = 0), facing up (-Y);
// `cap` >= 1 concentric rings, `slices` >= 3 around.
MeshData makeDisk(int cap = 1, int slices = 32);

// Unit square in the X-Y plane (z = 0), facing the viewer (-Z).
MeshData makePlane();

// Extruded text: the outline of `text` in `font`, triangulated with holes,
// stretched to the unit box. The front faces the viewer at z = -0.5, the back
// lies at z = 0.5, the shaft joins their outlines. `flatness` is the largest
// distance, in font pixels, between a curve and its flattened outline
// (clamped to [0.05, 10]). An empty or blank text gives three empty meshes.
struct TextMeshes
{
    MeshData front;
    MeshData back;
    MeshData shaft;
};
TextMeshes makeText3D(const QString &text, const QFont &font, float flatness = 1.0f);
