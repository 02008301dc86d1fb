#pragma once

#include "Meshes.h"
#include "TMaterialSource.h"

#include "platform/imaging/Imaging.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QMatrix4x4>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QVector3D>

#include <memory>
#include <vector>

class TObject3D;

// What one frame draws, copied out of the scene's objects on the user-interface thread so
// that the frame can be drawn on another: matrices, colours, meshes and pictures (their
// pixels are shared, not copied). Nothing in it refers back to a live object except the
// materials' guarded pointers, which only the user-interface thread follows.
struct SceneFrame
{
    struct Material
    {
        TMaterialSource::Kind kind = TMaterialSource::Kind::Light;
        // The material's identity and picture version: the drawing side keeps one texture
        // per identity and uploads again when the version changes.
        const void *id = nullptr;
        quint64 textureSerial = 0;
        Imaging::Picture picture;
        QPointer<TMaterialSource> source;
        QColor diffuse{Qt::white};
        QColor ambient{0x20, 0x20, 0x20};
        QColor emissive{Qt::transparent};
        QColor specular{0x60, 0x60, 0x60};
        int shininess = 30;
        QColor color{Qt::white};
        // A transition from the picture shown before: the share of the new one (below 1
        // the previous picture shows too), and the share of the background colour laid
        // over both.
        float mix = 1;
        float through = 0;
    };

    struct Item
    {
        enum class Type { Shape, Layer } type = Type::Shape;
        QMatrix4x4 model;
        bool twoSide = false;
        QString meshKey;
        std::shared_ptr<const MeshData> mesh;
        int material = -1; // index into materials; -1 draws the default white lit material
        QColor fill;       // a layer's
    };

    QSize pixelSize;
    QColor background{Qt::white};
    QMatrix4x4 view;
    QMatrix4x4 projection;
    QVector3D eye;
    int lightCount = 0;
    QVector3D lightDirections[4];
    QVector3D lightColors[4];
    std::vector<Item> items;
    std::vector<Material> materials;
    // A transition is under way: the frames go on until it ends.
    bool transitioning = false;
    // Every material a shape of the scene uses, drawn or not: textures of the others go.
    std::vector<const void *> liveMaterials;

    // Pictures of the widgets over the scene (the layers' edit boxes), drawn last at their
    // place: a widget cannot be stacked over the GL window everywhere (on Wayland that
    // window is a sub-surface above the surface the widgets are painted on). The widget
    // itself stays where the picture is, under the GL window, which takes no input.
    struct Overlay
    {
        const void *id = nullptr; // the widget: one texture each, uploaded when serial changes
        quint64 serial = 0;
        QImage picture;           // premultiplied RGBA, top row first
        QRectF area;              // in the view, as shares of its width and height
    };
    std::vector<Overlay> overlays;
};

// The meshes of one view's shapes, built once per key on the user-interface thread (where
// the shapes live) and shared with the frames that draw them.
class SceneMeshCache
{
public:
    std::shared_ptr<const MeshData> mesh(const QString &key, const std::function<MeshData()> &build);
    // Forgets meshes not asked for since the last call.
    void dropUnused();

private:
    struct Entry
    {
        std::shared_ptr<const MeshData> mesh;
        bool used = false;
    };
    QHash<QString, Entry> m_meshes;
};

// Copies what `root`'s tree draws into a frame: visible objects in tree order, the first
// four enabled lights (or a light from the eye when there is none). `leaveOut`'s subtree,
// when given, is not drawn (its materials stay live).
SceneFrame captureScene(TObject3D *root, const QColor &background, const QMatrix4x4 &view,
                        const QMatrix4x4 &projection, const QVector3D &eye, SceneMeshCache &meshes,
                        const TObject3D *leaveOut = nullptr);

// How `material` looks `progress` (eased, 0 … 1) into a transition of `kind`: its mix and
// its share of the background colour. Returns the angle (degrees) that the shapes wearing it
// are turned by, 0 for a transition that turns nothing.
float lookOfTransition(SceneFrame::Material &material, TMaterialSource::Transition kind, float progress);
// `model` turned by `degrees` about its own vertical axis, through its centre: a half-turn
// of a shape whose picture is changing.
QMatrix4x4 turnedAboutOwnAxis(const QMatrix4x4 &model, float degrees);
