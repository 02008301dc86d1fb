// Scene objects, meshes and animation: everything that needs no GL context.

#include "platform/scene/AnimationTicker.h"
#include "platform/scene/Meshes.h"
#include "platform/scene/TCone.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TDisk.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TLight.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TPlane.h"
#include "platform/scene/TRoundCube.h"
#include "platform/scene/TSphere.h"
#include "platform/scene/TText3D.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QtMath>

#include <functional>

// Checks mesh builders, object transforms and float animations by calling them directly and
// comparing the results with numbers worked out by hand. Table tests come in pairs: a slot ending
// in _data fills named columns, and the slot without that ending fetches one row at a time and
// checks it. Animation tests move time themselves with start() followed by advance(seconds), so
// their results do not depend on a clock; only tickerRunsOnlyWhileNeeded waits for real time to
// pass. The ticker is reached through one shared instance, so an animation left running by an
// earlier test would break that test's first check.
Q_DECLARE_METATYPE(TInterpolationType)
Q_DECLARE_METATYPE(TAnimationType)
using MeshMaker = std::function<MeshData()>;
// A test table keeps its cells as meta-type values, so a std::function needs this declaration
// before it can be a column type.
Q_DECLARE_METATYPE(MeshMaker)
using PathReader = std::function<float(const TObject3D &)>;
Q_DECLARE_METATYPE(PathReader)

namespace {

// Joins the three parts of a text mesh into one, so that the text can go through the same checks
// as the single-mesh shapes.
MeshData merged(const TextMeshes &t)
{
    MeshData m;
    for (const MeshData *part : {&t.front, &t.back, &t.shaft}) {
        // The offset has to be read before this part's vertices are appended. If the front holds
        // 10 vertices, index 0 of the back becomes 10; read afterwards, the indices would point
        // past their own part.
        const quint32 base = quint32(m.positions.size());
        m.positions += part->positions;
        m.normals += part->normals;
        m.texCoords += part->texCoords;
        for (quint32 i : part->indices)
            m.indices.append(base + i);
    }
    return m;
}

QFont textFont()
{
    // A size in pixels keeps the outline independent of the screen's resolution, which a point
    // size would not.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(64);
    return f;
}

// Point-in-triangle in the X-Y plane.
bool covers(const QVector3D &a, const QVector3D &b, const QVector3D &c, QPointF p)
{
    // Twice the signed area of the triangle u, v, p: positive when p lies left of the line from u
    // to v, negative when right, zero when on it.
    const auto side = [p](const QVector3D &u, const QVector3D &v) {
        return (v.x() - u.x()) * (p.y() - u.y()) - (v.y() - u.y()) * (p.x() - u.x());
    };
    const double d1 = side(a, b), d2 = side(b, c), d3 = side(c, a);
    const bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
    // Only mixed signs mean outside, so either winding works and points on an edge count as
    // covered. For (0,0), (1,0), (0,1) the point (0.25, 0.25) gives 0.25, 0.5, 0.25 and is inside;
    // (1, 1) gives a positive d1 and a negative d2 and is outside.
    return !(neg && pos);
}

} // namespace

// Qt Test finds the tests through the private slots, so a slot and its _data partner must keep
// matching names. The class has no fields: each test builds its own objects, and none relies on
// what another left in a member.
class TestScene : public QObject
{
    Q_OBJECT

private slots:
    void meshes_data();
    void meshes();
    void badSegmentCountsAreClamped();
    void textHolesStayOpen();
    void emptyTextHasNoMesh();

    void propertyPaths_data();
    void propertyPaths();
    void unknownPathIsIgnored();
    void thinShapesKeepTheirThinSide_data();
    void thinShapesKeepTheirThinSide();
    void sizeScalesMeshNotChildren();
    void baseOrientationComesBeforeAngles();
    void lightShinesAlongItsTurnedZ();

    void childOrder();
    void materialSlotsShareAndForget();

    void easing_data();
    void easing();
    void inverseRunsStopToStart();
    void loopAndAutoReverse();
    void finiteRunEnds();
    void enableDisable();
    void liveChangesKeepProgress();
    void startFromCurrentAndDelay();
    void unknownAnimatedPathDoesNothing();
    void tickerRunsOnlyWhileNeeded();
    void tickerRestsWithinTheProcessorBudget_data();
    void tickerRestsWithinTheProcessorBudget();
};

// ---------------------------------------------------------------------------
// Meshes

void TestScene::meshes_data()
{
    // Column names and types must match the QFETCH lines in meshes() exactly, since the lookup is
    // by name at run time.
    QTest::addColumn<MeshMaker>("make");
    // Extent of the mesh along X, Y and Z: 1 fills the box, 0 is flat.
    QTest::addColumn<QVector3D>("extent");
    QTest::newRow("cube") << MeshMaker(makeCube) << QVector3D(1, 1, 1);
    // The lambda is needed because default arguments are lost when a function is converted to
    // std::function; makeCube and makePlane can be passed as they are.
    QTest::newRow("sphere") << MeshMaker([] { return makeSphere(); }) << QVector3D(1, 1, 1);
    QTest::newRow("cone") << MeshMaker([] { return makeCone(16, 12); }) << QVector3D(1, 1, 1);
    QTest::newRow("roundcube") << MeshMaker([] { return makeRoundCube(); }) << QVector3D(1, 1, 1);
    // The disk is flat along Y and the plane along Z, the same sides that
    // thinShapesKeepTheirThinSide expects to stay thin.
    QTest::newRow("disk") << MeshMaker([] { return makeDisk(1, 32); }) << QVector3D(1, 0, 1);
    QTest::newRow("plane") << MeshMaker(makePlane) << QVector3D(1, 1, 0);
    // The parts are merged because the extent of 1 along Z belongs to the text as a whole.
    QTest::newRow("text") << MeshMaker([] { return merged(makeText3D(QStringLiteral("ABC"), textFont())); })
                          << QVector3D(1, 1, 1);
}

void TestScene::meshes()
{
    QFETCH(MeshMaker, make);
    QFETCH(QVector3D, extent);
    const MeshData m = make();

    QVERIFY(!m.isEmpty());
    // These size checks come first because a failed QVERIFY or QCOMPARE leaves the function. The
    // loops below can then read i + 1 and i + 2, and use a vertex number on the normals and
    // texture coordinates, without running out of range.
    QCOMPARE(m.indices.size() % 3, 0);
    QCOMPARE(m.normals.size(), m.positions.size());
    QCOMPARE(m.texCoords.size(), m.positions.size());
    for (quint32 i : m.indices)
        QVERIFY2(i < quint32(m.positions.size()), qPrintable(QString::number(i)));

    // Starting far outside the box, with low and high swapped, makes the first vertex replace both
    // limits.
    QVector3D lo(1e9f, 1e9f, 1e9f), hi(-1e9f, -1e9f, -1e9f);
    for (int i = 0; i < m.vertexCount(); ++i) {
        const QVector2D t = m.texCoords[i];
        QVERIFY2(t.x() >= 0 && t.x() <= 1 && t.y() >= 0 && t.y() <= 1, qPrintable(QString::number(i)));
        // The tolerance allows for float rounding; a normal that was never set has length 0 and
        // fails.
        QVERIFY2(qAbs(m.normals[i].length() - 1) < 1e-4f, qPrintable(QString::number(i)));
        for (int a = 0; a < 3; ++a) {
            lo[a] = qMin(lo[a], m.positions[i][a]);
            hi[a] = qMax(hi[a], m.positions[i][a]);
        }
    }
    // Shapes fill their box exactly, so width/height/depth mean what they say.
    for (int a = 0; a < 3; ++a) {
        QVERIFY2(qAbs((hi[a] - lo[a]) - extent[a]) < 1e-3f, qPrintable(QStringLiteral("axis %1: %2..%3").arg(a).arg(lo[a]).arg(hi[a])));
        // Together with an extent of 1, these limits also force the shape to be centred on the
        // origin: it must run from -0.5 to 0.5.
        QVERIFY(lo[a] >= -0.5f - 1e-5f && hi[a] <= 0.5f + 1e-5f);
    }

    // Winding must agree with the normals, or culling and two-sided lighting
    // show the wrong side.
    for (int i = 0; i < m.indices.size(); i += 3) {
        const quint32 a = m.indices[i], b = m.indices[i + 1], c = m.indices[i + 2];
        // The cross product points to the side from which a, b, c run counterclockwise: (0,0,0),
        // (1,0,0), (0,1,0) gives (0,0,1).
        const QVector3D face = QVector3D::crossProduct(m.positions[b] - m.positions[a], m.positions[c] - m.positions[a]);
        // The sum is enough, as only the sign of the dot product matters. Using three normals lets
        // smooth shapes pass, where no single vertex normal equals the face's.
        const QVector3D n = m.normals[a] + m.normals[b] + m.normals[c];
        // The comparison is strict, so a triangle without area, whose cross product is zero, fails
        // as well.
        QVERIFY2(QVector3D::dotProduct(face, n) > 0, qPrintable(QStringLiteral("triangle %1").arg(i / 3)));
    }
}

void TestScene::badSegmentCountsAreClamped()
{
    // Too few segments give the smallest shape, too many the largest allowed.
    QCOMPARE(makeSphere(0, -5).vertexCount(), makeSphere(3, 2).vertexCount());
    // Comparing the indices shows that the triangles are the same too, not just the number of
    // vertices.
    QCOMPARE(makeCone(1, 0).indices, makeCone(3, 1).indices);
    QCOMPARE(makeDisk(-1, 2).indices, makeDisk(1, 3).indices);
    // Without a limit, a grid of 2^30 by 2^30 would need 2^60 cells, far beyond a 32-bit count and
    // beyond memory.
    QCOMPARE(makeSphere(1 << 30, 1 << 30).vertexCount(),
             makeSphere(kMaxMeshSegments, kMaxMeshSegments).vertexCount());
    // The first argument is the same on both sides, so only the raised segment count is being
    // compared.
    QCOMPARE(makeRoundCube(0.15f, 0).vertexCount(), makeRoundCube(0.15f, 1).vertexCount());
}

void TestScene::textHolesStayOpen()
{
    // The counter of an "O" is a hole: nothing of the front may cover its middle,
    // while the ring itself is covered.
    const TextMeshes t = makeText3D(QStringLiteral("O"), textFont());
    // The parts must be known to exist first: with an empty front the check that the middle is
    // uncovered would pass without proving anything.
    QVERIFY(!t.front.isEmpty());
    QVERIFY(!t.back.isEmpty());
    QVERIFY(!t.shaft.isEmpty());
    // Tries the triangles of the front one by one, so it answers for the filled area and not just
    // for the outline.
    const auto covered = [&t](QPointF p) {
        const MeshData &m = t.front;
        for (int i = 0; i < m.indices.size(); i += 3) {
            if (covers(m.positions[m.indices[i]], m.positions[m.indices[i + 1]], m.positions[m.indices[i + 2]], p))
                return true;
        }
        return false;
    };
    QVERIFY(!covered({0, 0}));
    // The mesh fills its box, so the letter's left rim is at x = -0.5 and this point lies 0.03
    // inside the stroke. The next check does the same below the top rim.
    QVERIFY(covered({-0.47, 0}));
    QVERIFY(covered({0, 0.47}));

    // Shaft normals point out of the letter: at the outer rim outwards, at the
    // counter's rim towards its middle.
    const MeshData &s = t.shaft;
    // These record that a vertex of each kind was really met. Without them the loop would also
    // pass if neither condition ever matched.
    bool outer = false, inner = false;
    for (int i = 0; i < s.vertexCount(); ++i) {
        const QVector2D p(s.positions[i].x(), s.positions[i].y());
        const QVector2D n(s.normals[i].x(), s.normals[i].y());
        if (p.x() < -0.49f) {
            QVERIFY(n.x() < 0);
            outer = true;
        }
        // Picks the left edge of the hole: near middle height, left of the centre, but too far
        // right to be the outer rim. Out of the letter means into the hole there, which is towards
        // positive x.
        if (qAbs(p.y()) < 0.05f && p.x() < 0 && p.x() > -0.4f) {
            QVERIFY(n.x() > 0);
            inner = true;
        }
    }
    QVERIFY(outer && inner);
}

void TestScene::emptyTextHasNoMesh()
{
    // Spaces have no outline, so they must end up like a text with no characters.
    for (const QString &text : {QString(), QStringLiteral("   ")}) {
        const TextMeshes t = makeText3D(text, textFont());
        QVERIFY(t.front.isEmpty() && t.back.isEmpty() && t.shaft.isEmpty());
    }
    TText3D shape;
    QCOMPARE(shape.meshPartCount(), 0);
    shape.setText(QStringLiteral("A"));
    // One part each for front, back and shaft; a shape without text reports none.
    QCOMPARE(shape.meshPartCount(), 3);
    // Holds the key for "A" by value so that it can be compared after the text has changed. If the
    // key did not depend on the text, the two meshes could not be told apart by it.
    const QString key = shape.meshKey(0);
    shape.setText(QStringLiteral("B"));
    QVERIFY(shape.meshKey(0) != key);
}

// ---------------------------------------------------------------------------
// Objects

void TestScene::propertyPaths_data()
{
    QTest::addColumn<QString>("path");
    // The reader goes through the typed getter, so a path wired to the wrong property is caught
    // even if writing and reading by path agree with each other.
    QTest::addColumn<PathReader>("read");
    using R = PathReader;
    QTest::newRow("Height") << "Height" << R([](const TObject3D &o) { return o.height(); });
    QTest::newRow("Width") << "Width" << R([](const TObject3D &o) { return o.width(); });
    QTest::newRow("Depth") << "Depth" << R([](const TObject3D &o) { return o.depth(); });
    QTest::newRow("Position.X") << "Position.X" << R([](const TObject3D &o) { return o.position().x(); });
    QTest::newRow("Position.Y") << "Position.Y" << R([](const TObject3D &o) { return o.position().y(); });
    QTest::newRow("Position.Z") << "Position.Z" << R([](const TObject3D &o) { return o.position().z(); });
    QTest::newRow("RotationAngle.X") << "RotationAngle.X" << R([](const TObject3D &o) { return o.rotationAngle().x(); });
    QTest::newRow("RotationAngle.Y") << "RotationAngle.Y" << R([](const TObject3D &o) { return o.rotationAngle().y(); });
    QTest::newRow("RotationAngle.Z") << "RotationAngle.Z" << R([](const TObject3D &o) { return o.rotationAngle().z(); });
    QTest::newRow("Scale.X") << "Scale.X" << R([](const TObject3D &o) { return o.scale().x(); });
    QTest::newRow("Scale.Y") << "Scale.Y" << R([](const TObject3D &o) { return o.scale().y(); });
    QTest::newRow("Scale.Z") << "Scale.Z" << R([](const TObject3D &o) { return o.scale().z(); });
}

void TestScene::propertyPaths()
{
    QFETCH(QString, path);
    QFETCH(PathReader, read);
    TObject3D o;
    // The baseline for counting changes. It works because 7.5 is not the default of the property
    // being written; otherwise the count would be 0.
    const TObject3D untouched;
    QVERIFY(o.setPropertyByPath(path, 7.5f));
    QCOMPARE(read(o), 7.5f);
    // Starts as false, so the call has to set it. The test for unknown paths starts from true for
    // the same reason.
    bool ok = false;
    QCOMPARE(o.propertyByPath(path, &ok), 7.5f);
    QVERIFY(ok);
    // Only that one property moved.
    int changed = 0;
    // This list repeats the table's paths by hand. A path added only to the table would be written
    // and read correctly, but the count would stay at 0 and the test would fail.
    for (const char *p : {"Height", "Width", "Depth", "Position.X", "Position.Y", "Position.Z", "RotationAngle.X",
                          "RotationAngle.Y", "RotationAngle.Z", "Scale.X", "Scale.Y", "Scale.Z"})
        changed += o.propertyByPath(QLatin1String(p)) != untouched.propertyByPath(QLatin1String(p));
    QCOMPARE(changed, 1);
}

void TestScene::unknownPathIsIgnored()
{
    TObject3D o;
    o.setPosition({1, 2, 3});
    // "Position" names a whole vector and "Position.W" a component that does not exist; a path
    // must lead to a single float.
    for (const QString &path : {QStringLiteral("Opacity"), QStringLiteral("Position"), QStringLiteral(""),
                                QStringLiteral("Position.W")}) {
        QVERIFY(!o.setPropertyByPath(path, 9));
        bool ok = true;
        QCOMPARE(o.propertyByPath(path, &ok), 0.f);
        QVERIFY(!ok);
    }
    // Confirms that the refused writes did not reach the vector that two of the paths begin with.
    QCOMPARE(o.position(), QVector3D(1, 2, 3));
}

void TestScene::thinShapesKeepTheirThinSide_data()
{
    QTest::addColumn<float>("value");
    QTest::newRow("1") << 1.f;
    QTest::newRow("10") << 10.f;
    // Still ten times the fixed 0.001, so a thin side that followed the value would be noticed in
    // this row too.
    QTest::newRow("0.01") << 0.01f;
}

void TestScene::thinShapesKeepTheirThinSide()
{
    QFETCH(float, value);
    TPlane plane;
    plane.setDepth(value);
    plane.setHeight(value);
    plane.setWidth(value);
    QCOMPARE(plane.depth(), 0.001f);
    QCOMPARE(plane.height(), value);
    QCOMPARE(plane.width(), value);
    // The write reports success although the value stays pinned: the path is known, and false is
    // kept for unknown paths. This also shows that the path cannot get round the setter's rule.
    QVERIFY(plane.setPropertyByPath(QStringLiteral("Depth"), value));
    QCOMPARE(plane.propertyByPath(QStringLiteral("Depth")), 0.001f);

    TDisk disk;
    disk.setDepth(value);
    disk.setHeight(value);
    disk.setWidth(value);
    // For the disk the thin side is the height, so depth and width are the ones that follow the
    // value.
    QCOMPARE(disk.height(), 0.001f);
    QCOMPARE(disk.depth(), value);
    QCOMPARE(disk.width(), value);
}

void TestScene::sizeScalesMeshNotChildren()
{
    TObject3D parent;
    parent.setPosition({1, 0, 0});
    parent.setScale({2, 2, 2});
    // The size of 10 is there to be ignored: it must not appear in either of the child's matrices
    // below.
    parent.setWidth(10);
    parent.setHeight(10);
    TCube child(&parent);
    child.setPosition({0, 0, 2.5f});
    child.setWidth(3);
    // The parent's scale carries the child; its size does not.
    QCOMPARE(child.worldMatrix().map(QVector3D(0, 0, 0)), QVector3D(1, 0, 5));
    // Half the unit mesh times width 3 is 1.5; the parent's scale of 2 makes it 3, and the
    // parent's position adds 1, giving x = 4. The centre's z is 2 * 2.5 = 5.
    QCOMPARE(child.meshMatrix().map(QVector3D(0.5f, 0, 0)), QVector3D(1 + 2 * 1.5f, 0, 5));

    // Turning the parent swings the child around the parent's centre.
    parent.setScale({1, 1, 1});
    // A quarter turn about Y takes +Z to +X, so the child's offset (0, 0, 2.5) becomes (2.5, 0,
    // 0). With the parent at x = 1 the centre lands at 3.5.
    parent.setRotationAngle({0, 90, 0});
    const QVector3D p = child.worldMatrix().map(QVector3D(0, 0, 0));
    QVERIFY(qAbs(p.x() - 3.5f) < 1e-4f && qAbs(p.z()) < 1e-4f);
}

void TestScene::baseOrientationComesBeforeAngles()
{
    TObject3D o;
    // Base: a quarter turn about Z; then the Euler angles turn about Y.
    o.setOrientation(QQuaternion::fromAxisAndAngle(0, 0, 1, 90));
    o.setRotationAngle({0, 90, 0});
    const QVector3D x = o.localMatrix().mapVector({1, 0, 0});
    // The inner rotation is applied first. Z takes X to Y, and the turn about Y leaves that alone,
    // giving (0, 1, 0); in the opposite order the result would be (0, 0, -1), so the test can tell
    // the two apart.
    const QVector3D expected = QQuaternion::fromAxisAndAngle(0, 1, 0, 90)
                                   .rotatedVector(QQuaternion::fromAxisAndAngle(0, 0, 1, 90).rotatedVector({1, 0, 0}));
    QVERIFY2((x - expected).length() < 1e-4f, qPrintable(QStringLiteral("%1 %2 %3").arg(x.x()).arg(x.y()).arg(x.z())));
    // Stored quaternions are not quite unit length; they must not scale.
    o.setOrientation(QQuaternion(0.997f, 0.002f, -0.064f, 0.038f) * 1.01f);
    QVERIFY(qAbs(o.localMatrix().mapVector({1, 0, 0}).length() - 1) < 1e-4f);
}

void TestScene::lightShinesAlongItsTurnedZ()
{
    TObject3D parent;
    TLight light(&parent);
    light.setPosition({100, 100, 100}); // position has no effect
    QVERIFY((light.direction() - QVector3D(0, 0, 1)).length() < 1e-5f);
    // A quarter turn about X takes +Z to -Y.
    light.setOrientation(QQuaternion::fromAxisAndAngle(1, 0, 0, 90));
    QVERIFY((light.direction() - QVector3D(0, -1, 0)).length() < 1e-5f);
    // The parent's opposite turn cancels the light's own, which shows that the direction is taken
    // in world space and not just from the light's orientation.
    parent.setRotationAngle({-90, 0, 0});
    QVERIFY((light.direction() - QVector3D(0, 0, 1)).length() < 1e-5f);
}

void TestScene::childOrder()
{
    // Declared before its children so that it is destroyed after them. A QObject deletes the
    // children it still has, which must not happen to objects on the stack.
    TObject3D scene;
    TLayer3D stage(&scene);
    // The layer's style content stands first, ahead of anything attached.
    QCOMPARE(stage.children().size(), 1);
    // The style content is not a 3D object, so code that walks the children has to expect entries
    // for which this cast gives null.
    QVERIFY(!qobject_cast<TObject3D *>(stage.children().first()));
    QCOMPARE(stage.children().first(), stage.styleContent());
    // Created with new and owned by the stage, which deletes it as its parent.
    auto *animation = new TFloatAnimation(&stage);
    TCube cube(&scene);
    TSphere sphere(&scene);
    QCOMPARE(scene.children().last(), &sphere);

    cube.setParent(&stage);
    QCOMPARE(stage.children().size(), 3);
    QCOMPARE(stage.children().at(1), animation);
    QCOMPARE(stage.children().at(2), &cube);

    // Back to the scene: appended last, behind the sphere.
    cube.setParent(&scene);
    QCOMPARE(scene.children().last(), &cube);
    QCOMPARE(stage.children().size(), 2);
    // Re-attaching to the same parent keeps the place.
    sphere.setParent(&scene);
    // Had the sphere been removed and appended again, it would now be last instead of the cube.
    QCOMPARE(scene.children().last(), &cube);
}

void TestScene::materialSlotsShareAndForget()
{
    TText3D text;
    text.setText(QStringLiteral("AB"));
    TLightMaterialSource front, back;
    text.setMaterialSource(&front);
    QCOMPARE(text.meshMaterial(TText3D::Back), &front); // unset sides use the front
    text.setMaterialBackSource(&back);
    QCOMPARE(text.meshMaterial(TText3D::Back), &back);
    // Setting the back must not affect the shaft, which still falls back to the front.
    QCOMPARE(text.meshMaterial(TText3D::Shaft), &front);
    {
        // The inner block ends this material's life while the text still refers to it.
        TLightMaterialSource shaft;
        text.setMaterialShaftSource(&shaft);
        QCOMPARE(text.meshMaterial(TText3D::Shaft), &shaft);
    }
    // A destroyed material leaves its slot, not a dangling pointer.
    QCOMPARE(text.materialShaftSource(), nullptr);
    // With its slot cleared, the shaft behaves as if it had never been set and uses the front
    // again.
    QCOMPARE(text.meshMaterial(TText3D::Shaft), &front);
}

// ---------------------------------------------------------------------------
// Animation

void TestScene::easing_data()
{
    // The enum columns rely on the meta-type declarations at the top.
    QTest::addColumn<TInterpolationType>("interpolation");
    QTest::addColumn<TAnimationType>("type");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("expected");
    // 0 to 360 over 4 seconds; values worked out from the curves' formulas.
    QTest::newRow("linear half") << TInterpolationType::Linear << TAnimationType::Out << 2.0 << 180.0;
    // Progress is 0.5, so the outward curve gives 1 - 0.5 * 0.5 = 0.75 and 270 degrees, while the
    // inward one below gives 0.25 and 90.
    QTest::newRow("out quad half") << TInterpolationType::Quadratic << TAnimationType::Out << 2.0 << 270.0;
    QTest::newRow("in quad half") << TInterpolationType::Quadratic << TAnimationType::In << 2.0 << 90.0;
    QTest::newRow("out cubic quarter") << TInterpolationType::Cubic << TAnimationType::Out << 1.0 << 360 * (1 - 0.421875);
    QTest::newRow("out circ half") << TInterpolationType::Circular << TAnimationType::Out << 2.0 << 360 * std::sqrt(0.75);
    QTest::newRow("out sine half") << TInterpolationType::Sinusoidal << TAnimationType::Out << 2.0 << 360 * std::sin(M_PI / 4);
    // The result is about 391.6, beyond the stop value, so the curve's output must not be clamped
    // to the range from 0 to 1.
    QTest::newRow("out back overshoots") << TInterpolationType::Back << TAnimationType::Out << 2.0 << 360 * (1 + 0.25 * (-0.5 * 2.70158 + 1.70158));
    // The usual formula 1 - 2^(-10t) reaches only 1023/1024 at t = 1, which would be about 359.65
    // and miss the tolerance. The end has to be exact.
    QTest::newRow("out expo end") << TInterpolationType::Exponential << TAnimationType::Out << 4.0 << 360.0;
    QTest::newRow("out bounce end") << TInterpolationType::Bounce << TAnimationType::Out << 4.0 << 360.0;
    QTest::newRow("inout quint half") << TInterpolationType::Quintic << TAnimationType::InOut << 2.0 << 180.0;
    QTest::newRow("out quart half") << TInterpolationType::Quartic << TAnimationType::Out << 2.0 << 360 * (1 - 0.0625);
}

void TestScene::easing()
{
    QFETCH(TInterpolationType, interpolation);
    QFETCH(TAnimationType, type);
    QFETCH(double, seconds);
    QFETCH(double, expected);
    TObject3D stage;
    TFloatAnimation a(&stage);
    a.setPropertyName(QStringLiteral("RotationAngle.Y"));
    a.setStartValue(0);
    a.setStopValue(360);
    a.setDuration(4);
    a.setInterpolation(interpolation);
    a.setAnimationType(type);
    a.start();
    // Nothing here returns to the event loop after start(), so this call alone moves the
    // animation.
    a.advance(seconds);
    QVERIFY2(qAbs(stage.rotationAngle().y() - expected) < 0.05,
             qPrintable(QStringLiteral("%1 vs %2").arg(stage.rotationAngle().y()).arg(expected)));
}

void TestScene::inverseRunsStopToStart()
{
    TObject3D stage;
    TFloatAnimation a(&stage);
    a.setPropertyName(QStringLiteral("RotationAngle.Y"));
    a.setStartValue(0);
    a.setStopValue(360);
    a.setDuration(5);
    a.setLoop(true);
    a.setInverse(true);
    a.setInterpolation(TInterpolationType::Circular);
    a.setAnimationType(TAnimationType::Out);
    a.start();
    // start() writes the first value at once, before any time has passed.
    QCOMPARE(stage.rotationAngle().y(), 360.f);
    // The curve is played backwards in time: value(t) = curve(1 - t).
    a.advance(1);
    // One second of five gives curve(0.8) = sqrt(1 - 0.2 * 0.2), about 352.7 degrees. Merely
    // swapping start and stop would give 360 * (1 - 0.6) = 144 instead.
    QVERIFY(qAbs(stage.rotationAngle().y() - 360 * std::sqrt(1 - 0.04)) < 0.05);
    a.advance(3.5);
    QVERIFY(qAbs(stage.rotationAngle().y() - 360 * std::sqrt(1 - 0.81)) < 0.05);
    // Looping starts again from the stop value.
    a.advance(0.5 + 1);
    // Half a second finishes the run and one more second goes into the next, so the value equals
    // the one after the first second. The time left over at the wrap must not be dropped.
    QVERIFY(qAbs(stage.rotationAngle().y() - 360 * std::sqrt(1 - 0.04)) < 0.05);
}

void TestScene::loopAndAutoReverse()
{
    TObject3D o;
    TFloatAnimation a(&o);
    a.setPropertyName(QStringLiteral("Position.X"));
    a.setStartValue(0);
    a.setStopValue(10);
    a.setDuration(1);
    a.setLoop(true);
    a.start();
    a.advance(1.25);
    // 1.25 seconds is a quarter into the second run, hence 2.5.
    QCOMPARE(o.position().x(), 2.5f);
    QVERIFY(a.running());

    a.setAutoReverse(true);
    // Starting again resets the elapsed time, so the next advance counts from zero.
    a.start();
    a.advance(1.25); // second run goes back
    QCOMPARE(o.position().x(), 7.5f);
    a.advance(1.0); // third run forwards again
    QCOMPARE(o.position().x(), 2.5f);
}

void TestScene::finiteRunEnds()
{
    TObject3D o;
    TFloatAnimation a(&o);
    // Attached before start() so that no signal can be missed.
    QSignalSpy finished(&a, &TFloatAnimation::finished);
    a.setPropertyName(QStringLiteral("Width"));
    a.setStartValue(1);
    a.setStopValue(3);
    a.setDuration(2);
    a.start();
    // Goes a second past the end; the value must stop at 3 instead of being carried on to 4.
    a.advance(3);
    QCOMPARE(o.width(), 3.f);
    QVERIFY(!a.running());
    QCOMPARE(finished.count(), 1);
    // Time given to an animation that has ended must not announce the end again.
    a.advance(1);
    QCOMPARE(finished.count(), 1);
}

void TestScene::enableDisable()
{
    TObject3D o;
    TFloatAnimation a(&o);
    a.setPropertyName(QStringLiteral("Position.Y"));
    a.setStopValue(100);
    a.setDuration(10);
    a.setLoop(true);
    QVERIFY(!a.running());

    a.setEnabled(true);
    QVERIFY(a.running());
    a.advance(2);
    QCOMPARE(o.position().y(), 20.f);
    // Enabling a running animation leaves it undisturbed.
    a.setEnabled(true);
    a.advance(1);
    // A restart by the second enabling would leave 10 here instead of 30.
    QCOMPARE(o.position().y(), 30.f);

    // Disabling stops it where it is.
    a.setEnabled(false);
    QVERIFY(!a.running());
    a.advance(1);
    QCOMPARE(o.position().y(), 30.f);

    // Enabling again restarts from the start.
    a.setEnabled(true);
    // No advance() comes before this check: enabling writes the start value immediately.
    QCOMPARE(o.position().y(), 0.f);
    a.stop();
    QVERIFY(!a.running());
}

void TestScene::liveChangesKeepProgress()
{
    TObject3D o;
    TFloatAnimation a(&o);
    a.setPropertyName(QStringLiteral("Position.X"));
    a.setStopValue(360);
    a.setDuration(4);
    a.setLoop(true);
    a.start();
    a.advance(2);
    QCOMPARE(o.position().x(), 180.f);

    // A shorter duration takes over from the current point.
    a.setDuration(2);
    a.advance(0.5);
    QCOMPARE(o.position().x(), 270.f);

    // A new curve applies at once, without a restart.
    a.setInterpolation(TInterpolationType::Quadratic);
    a.setAnimationType(TAnimationType::Out);
    a.advance(0.5); // progress 1.0 -> wraps to 0 of the next run
    QCOMPARE(o.position().x(), 0.f);
    a.advance(1);
    // Half of the new run on the quadratic curve gives 0.75 of 360; the linear curve would give
    // 180.
    QCOMPARE(o.position().x(), 270.f);

    // A new path: the next tick drives the new property, the old one stays.
    a.setPropertyName(QStringLiteral("Scale.Y"));
    a.advance(0.5);
    QCOMPARE(o.position().x(), 270.f);
    // Progress carries over to the new property and is now 0.75, so the curve gives 1 - 0.25 *
    // 0.25 = 0.9375, or 337.5.
    QVERIFY(qAbs(o.scale().y() - 360 * (1 - 0.0625)) < 0.01);
}

void TestScene::startFromCurrentAndDelay()
{
    TObject3D o;
    o.setRotationAngle({0, 100, 0});
    TFloatAnimation a(&o);
    a.setPropertyName(QStringLiteral("RotationAngle.Y"));
    a.setStartValue(0);
    a.setStopValue(300);
    a.setDuration(2);
    a.setStartFromCurrent(true);
    a.setDelay(1);
    a.start();
    a.advance(0.5);
    QCOMPARE(o.rotationAngle().y(), 100.f);
    a.advance(1.5); // one second into the run
    // Halfway from the current 100 to 300 is 200; beginning at the set start value of 0 would give
    // 150. The half second left after the delay's end counts towards the run.
    QCOMPARE(o.rotationAngle().y(), 200.f);
    // The value picked up at the start is kept apart from the property, which still reads as it
    // was set.
    QCOMPARE(a.startValue(), 0.f);
}

void TestScene::unknownAnimatedPathDoesNothing()
{
    TObject3D o;
    TFloatAnimation a(&o);
    a.setPropertyName(QStringLiteral("Opacity"));
    a.setStopValue(1);
    a.setDuration(1);
    a.start();
    a.advance(0.5);
    // An unknown path does not stop the animation; it runs on without effect, so a later change of
    // name can still take hold.
    QVERIFY(a.running());
    QCOMPARE(o.position(), QVector3D());

    // An animation without a 3D parent does nothing either.
    TFloatAnimation orphan;
    orphan.setPropertyName(QStringLiteral("Width"));
    orphan.start();
    // There is nothing to compare here: the test passes by getting through these calls without a
    // parent.
    orphan.advance(0.1);
}

void TestScene::tickerRunsOnlyWhileNeeded()
{
    AnimationTicker *ticker = AnimationTicker::instance();
    QVERIFY(!ticker->isTicking());
    TObject3D o;
    auto *a = new TFloatAnimation(&o);
    a->setPropertyName(QStringLiteral("Position.X"));
    a->setStopValue(1);
    a->setDuration(0.3);
    a->start();
    QVERIFY(ticker->isTicking());
    // This wait processes events, which lets the ticker's own timing drive the animation. The
    // limit is ten times the duration, to allow for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(!a->running(), 3000);
    QCOMPARE(o.position().x(), 1.f);
    QVERIFY(!ticker->isTicking());

    // A running animation that is destroyed leaves the ticker too.
    a->setLoop(true);
    // A looping animation never ends by itself, so only its destruction can make the ticker stop.
    a->start();
    QVERIFY(ticker->isTicking());
    delete a;
    QVERIFY(!ticker->isTicking());
}

void TestScene::tickerRestsWithinTheProcessorBudget_data()
{
    // busyMs is how long the frame took, processorMs the processor time used meanwhile, which can
    // be larger when several cores work. The rows agree with taking the largest of 16 - busyMs,
    // busyMs * idleShare / (1 - idleShare) and processorMs / budget - busyMs, up to a cap.
    QTest::addColumn<double>("busyMs");
    QTest::addColumn<double>("processorMs");
    QTest::addColumn<double>("idleShare");
    QTest::addColumn<double>("budget");
    QTest::addColumn<double>("restMs");
    // The minimum interval is 16 ms in every row.
    QTest::newRow("cheap frame: the minimum interval") << 2.0 << 2.0 << 0.5 << 0.8 << 14.0;
    // 34 / 0.8 is 42.5 ms for the whole cycle; less the 4 ms already spent, 38.5 remain. The
    // minimum interval would ask for only 12.
    QTest::newRow("a quick frame spread over many cores") << 4.0 << 34.0 << 0.5 << 0.8 << 38.5;
    QTest::newRow("one core's frame at one core, no idle share") << 20.0 << 20.0 << 0.0 << 1.0 << 0.0;
    QTest::newRow("a frame slowed by other load: the idle share") << 40.0 << 20.0 << 0.5 << 0.8 << 40.0;
    // A quarter idle means one part rest to three parts work, so 30 ms of work needs 10 ms.
    QTest::newRow("a quarter idle") << 30.0 << 20.0 << 0.25 << 0.8 << 10.0;
    // The budget alone would ask for 900 / 0.8 - 5 = 1120 ms, which would make the animation
    // visibly stall.
    QTest::newRow("a burst of other work: capped") << 5.0 << 900.0 << 0.5 << 0.8 << AnimationTicker::kMaxRestMs;
    QTest::newRow("a clock gone back: the minimum interval") << 6.0 << -50.0 << 0.0 << 0.8 << 10.0;
    // 60 ms spread over two cores takes 30 ms, and 10 of those have passed.
    QTest::newRow("a budget of two cores") << 10.0 << 60.0 << 0.5 << 2.0 << 20.0;
}

void TestScene::tickerRestsWithinTheProcessorBudget()
{
    QFETCH(double, busyMs);
    QFETCH(double, processorMs);
    QFETCH(double, idleShare);
    QFETCH(double, budget);
    QFETCH(double, restMs);
    // The braces give the minimum interval, idle share and budget in that order. QCOMPARE allows a
    // small relative error for doubles, which the divisions by 0.8 need.
    QCOMPARE(AnimationTicker::restAfter(busyMs, processorMs, {16, idleShare, budget}), restMs);
}

// Sets up the application object before the first test runs; the fonts used for the text meshes
// need one. The include that follows brings in the generated meta-object code, as the class with
// Q_OBJECT is defined in a source file.
QTEST_MAIN(TestScene)
#include "tst_scene.moc"
