#pragma once

#include "platform/scene/SceneFrame.h"
#include "platform/scene/TMaterialSource.h"

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QMatrix4x4>
#include <QObject>
#include <QQuaternion>
#include <QVector3D>
#include <QSize>
#include <QStringList>
#include <QSurfaceFormat>

#include <atomic>
#include <memory>
#include <vector>

class QOffscreenSurface;
class QThread;
class SceneRenderThread;

// A show as a video is made of: copied on the user-interface thread when the export starts,
// so the show on screen goes on meanwhile and nothing of it is touched afterwards.
struct VideoExportPlan
{
    QString outputPath;
    QSize size{1280, 720};
    int fps = 30;
    double displaySeconds = 3;   // each picture's

    // A picture of the list: a file, or bytes held in memory (from a phone), by its name.
    struct Source
    {
        QString path;
        QByteArray bytes;
    };
    std::vector<Source> pictures;
    QStringList music;           // the soundtrack, in order

    // The stage without the staged shape, as it is now (view, projection, lights, shelf).
    SceneFrame still;
    // The staged shape's items (their materials in `stagedMaterials`), each model given
    // relative to the stage that carries it.
    std::vector<SceneFrame::Item> staged;
    std::vector<SceneFrame::Material> stagedMaterials;
    // The stage: where it hangs, how it is placed, and the motion's value of its property
    // at each frame, sampled on the export's own clock 1/fps apart from the motion's start
    // (none when it does not move).
    QMatrix4x4 aboveStage;
    QVector3D stagePosition, stageRotation, stageScale{1, 1, 1};
    QQuaternion stageOrientation;
    QString motionProperty;
    std::vector<float> motion;
    // The material that wears the pictures, and how a new one comes in.
    const void *pictureMaterial = nullptr;
    TMaterialSource::Transition transition = TMaterialSource::Transition::None;
    double transitionSeconds = 0.8;
    QEasingCurve transitionCurve;

    QSurfaceFormat format;       // the view's: multisampled on graphics cards
    int maxTextureSize = 16384;

    // Frames a show of `pictureCount` pictures lasts.
    qint64 framesFor(int pictureCount) const;
};

// Writes a show into an MP4 file on threads of its own: a drawing thread renders each frame
// off screen (SceneRenderer on a framebuffer object of the video's size), the pictures are
// decoded on the picture pool one ahead, and the encoder (TVideoEncoder) takes the frames
// and the music. The motion, the transitions and the soundtrack follow the video's clock,
// frame by frame, so a slow machine makes the same file as a fast one, only later.
//
// The file is written under a temporary name in the same folder and renamed when whole; a
// cancelled or failed export removes it. Lives on the user-interface thread; its signals
// come there.
class VideoExport : public QObject
{
    Q_OBJECT
public:
    explicit VideoExport(QObject *parent = nullptr);
    // Cancels an export under way and waits for its threads.
    ~VideoExport() override;

    // Checks what can be checked before any work (pictures, a folder it can write in, the
    // GStreamer elements) and starts; false with *error a sentence for the user otherwise.
    bool start(VideoExportPlan plan, QString *error);
    void cancel();
    bool running() const { return m_thread != nullptr; }

    // The temporary name the file is written under until it is whole.
    static QString partialPath(const QString &outputPath);

signals:
    // Frames written of the frames the show has (which drops when a picture does not
    // decode), and an estimate of the seconds left.
    void progress(qint64 done, qint64 total, double secondsLeft);
    // The export ended: written (ok), cancelled or failed. `message` says what happened,
    // with the pictures and tracks that were left out.
    void finished(bool ok, const QString &message);

private:
    struct Shared;
    void report(qint64 done, qint64 total);
    void end(bool ok, const QString &message);

    std::shared_ptr<Shared> m_shared;
    QThread *m_thread = nullptr;
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<SceneRenderThread> m_drawing;
    QElapsedTimer m_clock;
    QElapsedTimer m_lastReport;
};
