#pragma once

#include "platform/imaging/Imaging.h"

#include <QColor>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>

// Base of the materials. Materials are not in the scene tree; shapes refer to
// them, and any change emits changed() so that those shapes redraw.
//
// The texture is a picture made ready for drawing (at most the drawn size,
// with its mipmap levels) that keeps what it takes to give back the whole
// picture; each view uploads it when textureSerial() changes. A null texture
// draws as a plain white surface.
class TMaterialSource : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Light, Color, Texture };

    explicit TMaterialSource(QObject *parent = nullptr);

    virtual Kind kind() const = 0;

    // The picture as drawn; a picture no larger than the drawn size is kept
    // as given, format included.
    QImage texture() const { return m_picture.image; }
    const Imaging::Picture &picture() const { return m_picture; }
    // Prepares the picture on the calling thread (scaling, mipmap levels):
    // cheap for small pictures; large ones are better prepared on a worker.
    void setTexture(const QImage &image);
    void setTexture(const Imaging::Picture &picture);

    // A picture being prepared elsewhere for this material. Once a newer one
    // (reserved later, or given to setTexture()) is shown, it is dropped, so
    // the newest picture wins however long the older ones take; one that
    // fails to load leaves the others alone.
    quint64 reservePicture() { return ++m_lastReservation; }
    // Sets the picture unless a newer one is shown already; false then.
    bool setReservedTexture(quint64 reservation, const Imaging::Picture &picture);

    // A view has handed the picture's mipmap levels to GL: the CPU copy of them goes (a
    // quarter of the picture's memory). A view that needs them again builds them.
    void dropUploadedLevels() { m_picture.levels.clear(); }

    // Unique over the whole process and renewed by every setTexture(), so a
    // view can tell a changed picture (even in a recycled material) apart.
    quint64 textureSerial() const { return m_textureSerial; }

    // How a new picture takes the place of the one shown: at once, blended in, with a
    // half-turn of the shapes that wear it (swapped in when they are edge-on), or through
    // the background colour. Takes effect from the next picture; the first picture a
    // material gets always comes at once.
    enum class Transition { None, CrossFade, Turn, FadeThrough };
    void setTransition(Transition kind, double seconds, const QEasingCurve &curve);
    Transition transition() const { return m_transition; }
    double transitionSeconds() const { return m_transitionSeconds; }
    QEasingCurve transitionCurve() const { return m_transitionCurve; }

    // The transition under way when a frame is taken: its eased progress (0 … 1), or none.
    // Its clock starts with the first frame taken after the picture changed, the frame that
    // brings the new picture to the GPU; a newer picture cuts it short and starts its own.
    struct TransitionState
    {
        Transition kind = Transition::None;
        double progress = 1;   // eased
    };
    TransitionState transitionForFrame();
    bool transitionRunning() const { return m_running != Transition::None; }
    // Holds every transition at `progress` (0 … 1, not eased) for stills; negative lets go.
    static void holdTransitionsAt(double progress);
    // What they are held at, or a negative number.
    static double heldTransitionProgress();

signals:
    void changed();

private:
    void apply(const Imaging::Picture &picture);

    Transition m_transition = Transition::None;
    double m_transitionSeconds = 0.8;
    QEasingCurve m_transitionCurve;
    Transition m_running = Transition::None; // the transition under way, if any
    QElapsedTimer m_transitionClock;

    Imaging::Picture m_picture;
    quint64 m_textureSerial;
    quint64 m_lastReservation = 0;
    quint64 m_shownReservation = 0;
};
