/*
 * Walks a scene's object tree and copies what has to be drawn into one SceneFrame: lights first,
 * then an item per shape part or layer, each pointing to its material by index. Materials are
 * recorded once per frame, and one in transition also fixes how its picture is blended and how far
 * its shapes are turned. Geometry comes from a SceneMeshCache that outlives the frame. The walk
 * marks the meshes it asks for, so the sweep that drops the others has to come after it.
 */
#include "SceneFrame.h"

#include "TColorMaterialSource.h"
#include "TLayer3D.h"
#include "TLight.h"
#include "TLightMaterialSource.h"
#include "TShape3D.h"

#include <QHash>

#include <cmath>

// On a hit `build` is not called, so the key has to change whenever the geometry would.
std::shared_ptr<const MeshData> SceneMeshCache::mesh(const QString &key, const std::function<MeshData()> &build)
{
    auto it = m_meshes.find(key);
    if (it == m_meshes.end())
        it = m_meshes.insert(key, Entry{std::make_shared<const MeshData>(build()), false});
    it->used = true;
    return it->mesh;
}

// A mark-and-sweep: entries asked for since the last sweep survive with their mark cleared, the
// others go. A frame that still holds a dropped mesh keeps it alive through its shared pointer.
void SceneMeshCache::dropUnused()
{
    for (auto it = m_meshes.begin(); it != m_meshes.end();) {
        if (!it->used) {
            it = m_meshes.erase(it);
            continue;
        }
        it->used = false;
        ++it;
    }
}

namespace {

struct Capture
{
    SceneFrame &frame;
    SceneMeshCache &meshes;
    QHash<const TMaterialSource *, int> materialIndex;
    // Half-turns under way, by material: the angle (degrees) of the shapes that wear it.
    QHash<const TMaterialSource *, float> turns;

    // Gives the index of the source's entry in frame.materials, adding it at the first request, or
    // -1 for null. Later requests in the same capture return the stored index, so shapes sharing a
    // material see the same transition progress.
    int material(TMaterialSource *source)
    {
        if (!source)
            return -1;
        const auto found = materialIndex.constFind(source);
        if (found != materialIndex.cend())
            return *found;
        SceneFrame::Material m;
        m.kind = source->kind();
        m.id = source;
        m.textureSerial = source->textureSerial();
        m.source = source;
        if (m.kind != TMaterialSource::Kind::Color)
            m.picture = source->picture();
        if (m.kind == TMaterialSource::Kind::Light) {
            const auto *light = static_cast<const TLightMaterialSource *>(source);
            m.diffuse = light->diffuse();
            m.ambient = light->ambient();
            m.emissive = light->emissive();
            m.specular = light->specular();
            m.shininess = light->shininess();
        } else if (m.kind == TMaterialSource::Kind::Color) {
            m.color = static_cast<const TColorMaterialSource *>(source)->color();
        }
        const TMaterialSource::TransitionState t = source->transitionForFrame();
        if (t.kind != TMaterialSource::Transition::None) {
            frame.transitioning = true;
            // The call sits in the initialiser so that it sets the mix for every kind of
            // transition; only the angle of a Turn is kept.
            if (const float turn = lookOfTransition(m, t.kind, float(t.progress)); t.kind == TMaterialSource::Transition::Turn)
                turns.insert(source, turn);
        }
        frame.materials.push_back(std::move(m));
        const int index = int(frame.materials.size()) - 1;
        materialIndex.insert(source, index);
        return index;
    }

    // Hidden objects draw nothing, but their shapes' materials keep their textures:
    // showing them again costs no upload.
    const TObject3D *leaveOut = nullptr;

    // `drawn` turns false at a hidden or left-out object and stays false for everything below it.
    // The walk still goes on down, since liveMaterials needs the shapes there too.
    void tree(TObject3D *object, bool drawn)
    {
        drawn = drawn && object->isVisible() && object != leaveOut;
        auto *shape = qobject_cast<TShape3D *>(object);
        if (shape) {
            for (TMaterialSource *m : shape->materials())
                if (m)
                    frame.liveMaterials.push_back(m);
        }
        if (shape && drawn) {
            QMatrix4x4 model = shape->meshMatrix();
            // Materials are taken first, so a half-turn of the shape's picture is known.
            for (int part = 0; part < shape->meshPartCount(); ++part)
                material(shape->meshMaterial(part));
            // The first part's material decides for the whole shape, so its parts turn together.
            if (const auto turn = turns.constFind(shape->meshMaterial(0)); turn != turns.cend())
                model = turnedAboutOwnAxis(model, *turn);
            for (int part = 0; part < shape->meshPartCount(); ++part) {
                SceneFrame::Item item;
                item.type = SceneFrame::Item::Type::Shape;
                item.model = model;
                item.twoSide = shape->twoSide();
                item.meshKey = shape->meshKey(part);
                item.mesh = meshes.mesh(item.meshKey, [shape, part] { return shape->buildMesh(part); });
                item.material = material(shape->meshMaterial(part));
                frame.items.push_back(std::move(item));
            }
        } else if (auto *layer = qobject_cast<TLayer3D *>(object); layer && drawn) {
            SceneFrame::Item item;
            item.type = SceneFrame::Item::Type::Layer;
            item.model = layer->worldMatrix();
            // The scale multiplies from the right, so the unit plane gets its size before the
            // layer's world matrix places it.
            item.model.scale(layer->width(), layer->height(), 1);
            // One key for every layer: they share a single unit plane and differ only in model and
            // fill.
            item.meshKey = QStringLiteral("plane");
            item.mesh = meshes.mesh(item.meshKey, makePlane);
            item.fill = layer->fill();
            frame.items.push_back(std::move(item));
        }
        for (QObject *child : object->children()) {
            if (auto *o = qobject_cast<TObject3D *>(child))
                tree(o, drawn);
        }
    }
};

} // namespace

float lookOfTransition(SceneFrame::Material &m, TMaterialSource::Transition kind, float p)
{
    switch (kind) {
    case TMaterialSource::Transition::CrossFade:
        m.mix = qBound(0.f, p, 1.f);
        return 0;
    case TMaterialSource::Transition::Turn:
        // The old picture until the face is edge-on, then the new one coming round.
        m.mix = p < 0.5f ? 0.f : 1.f;
        // The angle runs from 0 to 90, jumps to -90 and returns to 0: p = 0.25 gives 45, 0.5 gives
        // -90, 0.75 gives -45. The jump falls where the face is edge-on, and ending at 0 leaves
        // the new picture unmirrored.
        return p < 0.5f ? 180.f * p : 180.f * p - 180.f;
    case TMaterialSource::Transition::FadeThrough:
        m.mix = p < 0.5f ? 0.f : 1.f;
        // Peaks at 1 when p = 0.5, so the background covers the swap of pictures; p = 0.25 and p =
        // 0.75 both give 0.5.
        m.through = qBound(0.f, 1.f - std::abs(2.f * p - 1.f), 1.f);
        return 0;
    case TMaterialSource::Transition::None:
        break;
    }
    return 0;
}

QMatrix4x4 turnedAboutOwnAxis(const QMatrix4x4 &model, float degrees)
{
    const QVector3D centre = model.map(QVector3D());
    QMatrix4x4 about;
    about.translate(centre);
    // mapVector leaves out the translation, and normalising removes the model's scale from the
    // axis.
    about.rotate(degrees, model.mapVector(QVector3D(0, 1, 0)).normalized());
    about.translate(-centre);
    return about * model;
}

SceneFrame captureScene(TObject3D *root, const QColor &background, const QMatrix4x4 &view,
                        const QMatrix4x4 &projection, const QVector3D &eye, SceneMeshCache &meshes,
                        const TObject3D *leaveOut)
{
    SceneFrame frame;
    frame.background = background;
    frame.view = view;
    frame.projection = projection;
    frame.eye = eye;
    // Without a root the frame has no lights or items, and the cache is not swept.
    if (!root)
        return frame;

    const auto lights = root->findChildren<TLight *>();
    for (TLight *light : lights) {
        // The light arrays have four places. Disabled and hidden lights are skipped before they
        // take one.
        if (frame.lightCount == 4)
            break;
        if (!light->isEnabled() || !light->isVisibleInTree())
            continue;
        frame.lightDirections[frame.lightCount] = light->direction();
        const QColor c = light->color();
        frame.lightColors[frame.lightCount] = QVector3D(float(c.redF()), float(c.greenF()), float(c.blueF()));
        ++frame.lightCount;
    }
    if (frame.lightCount == 0) {
        // A scene without lights still shows its lit shapes, lit from the eye.
        frame.lightDirections[0] = (-eye).normalized();
        frame.lightColors[0] = QVector3D(1, 1, 1);
        frame.lightCount = 1;
    }

    Capture capture{frame, meshes, {}, {}, leaveOut};
    capture.tree(root, true);
    // Drops whatever this walk did not ask for, so scenes captured in turn with one shared cache
    // would keep evicting each other's meshes.
    meshes.dropUnused();
    return frame;
}
