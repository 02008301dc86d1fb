// The stage's video of its show: what it is made of, the file question, the progress.
#include "stage/VimorellaM.h"

#include "app/ErrorReport.h"
#include "models/VideoExport.h"

#include "platform/scene/SceneFrame.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TViewport3D.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>

namespace {
TVimorella1::VideoFileAnswer g_videoFileAnswer;

// What a frame of the video takes from the live scene: no widget's layer (the 3D-text box
// is a control, not part of the show) and no transition or source of the moment.
void asStill(SceneFrame &frame)
{
    // Only items are dropped. The materials keep their number and order, so a reference to one by
    // position still fits.
    frame.items.erase(std::remove_if(frame.items.begin(), frame.items.end(),
                                     [](const SceneFrame::Item &i) { return i.type == SceneFrame::Item::Type::Layer; }),
                      frame.items.end());
    for (SceneFrame::Material &m : frame.materials) {
        m.source = nullptr;
        m.mix = 1;
        m.through = 0;
    }
    frame.transitioning = false;
    frame.overlays.clear();
}
} // namespace

void TVimorella1::setVideoFileAnswer(VideoFileAnswer answer)
{
    g_videoFileAnswer = std::move(answer);
}

// Gathers all that the export needs into one plan: the pictures and music, the scene around the
// stage, the staged shape, its motion and the picture transition. The order matters in places: the
// motion's length depends on the pictures, the fps and the display time filled in before it.
VideoExportPlan TVimorella1::VideoPlan(const QString &path, QSize size, int fps) const
{
    VideoExportPlan plan;
    plan.outputPath = QFileInfo(path).absoluteFilePath();
    plan.size = size;
    plan.fps = fps;
    plan.displaySeconds = m_show->displaySeconds();
    // Bounded by the counter and by the array's real size, so a counter ahead of the array does
    // not read past its end.
    for (int i = 0; i < PICTURE_CTN && i < int(PICTURE_ARR.size()); ++i) {
        const QString &p = PICTURE_ARR[size_t(i)];
        // A held picture takes its bytes along in the plan; any other entry carries just its path
        // and an empty array.
        plan.pictures.push_back({p, IsHeldPicturePath(p) ? m_heldPictures.value(p) : QByteArray()});
    }
    for (int i = 0; i < MUSIC_CTN && i < int(MUSIC_ARR.size()); ++i)
        plan.music << MUSIC_ARR[size_t(i)];

    TObject3D *root = Viewport3D->root();
    // Made for the video's size, not the widget's, so the proportions follow the video however the
    // window is shaped.
    const QMatrix4x4 projection = TViewport3D::projectionFor(size);
    // A transition under way on the stage is not the video's: its shapes are copied as
    // they stand once it has ended, not turned part of the way.
    const double held = TMaterialSource::heldTransitionProgress();
    // The hold is shared by all material sources, not just this scene's. Both captures must lie
    // between this call and the one that puts the old value back, and a return in between would
    // leave the live stage held.
    TMaterialSource::holdTransitionsAt(1.0);
    SceneMeshCache stillMeshes;
    plan.still = captureScene(root, color(), Viewport3D->viewMatrix(), projection, Viewport3D->cameraPosition(),
                              stillMeshes, Layer3D3);
    asStill(plan.still);
    SceneMeshCache stagedMeshes;
    SceneFrame staged = captureScene(Layer3D3, color(), Viewport3D->viewMatrix(), projection,
                                     Viewport3D->cameraPosition(), stagedMeshes);
    asStill(staged);
    TMaterialSource::holdTransitionsAt(held);
    // The staged shape's items relative to the stage; the motion moves the stage.
    const QMatrix4x4 stageNow = Layer3D3->worldMatrix();
    const QMatrix4x4 fromStage = stageNow.inverted();
    for (SceneFrame::Item &item : staged.items) {
        // An item's matrix is stage times own place, so the inverse in front leaves its own place:
        // with the stage at x = 5 and an item at x = 7, x = 2 remains. This needs an invertible
        // stage matrix; inverted() returns the identity otherwise.
        item.model = fromStage * item.model;
        plan.staged.push_back(std::move(item));
    }
    plan.stagedMaterials = std::move(staged.materials);

    // The motion from its start, on the video's clock; the live stage is left alone.
    plan.aboveStage = stageNow * Layer3D3->localMatrix().inverted();
    plan.stagePosition = Layer3D3->position();
    plan.stageRotation = Layer3D3->rotationAngle();
    plan.stageOrientation = Layer3D3->orientation();
    plan.stageScale = Layer3D3->scale();
    if (FloatAnimation1->enabled()) {
        plan.motionProperty = FloatAnimation1->propertyName();
        const qint64 frames = plan.framesFor(int(plan.pictures.size()));
        plan.motion.reserve(size_t(frames));
        // One value per frame, taken at the frame's time: at 30 fps, frame 45 gets the value at
        // 1.5 seconds. With the animation disabled the list stays empty.
        for (qint64 i = 0; i < frames; ++i)
            plan.motion.push_back(FloatAnimation1->valueAfter(double(i) / fps));
    }

    TLightMaterialSource *pictures = MaterialForShapeIndex(SHAPE_FLG);
    plan.pictureMaterial = pictures;
    // A shape may have no picture material; the transition fields then keep the plan's defaults.
    if (pictures) {
        plan.transition = pictures->transition();
        plan.transitionSeconds = pictures->transitionSeconds();
        plan.transitionCurve = pictures->transitionCurve();
    }
    plan.format = Viewport3D->format();
    plan.maxTextureSize = Viewport3D->maxTextureSize();
    return plan;
}

bool TVimorella1::ExportVideo(const QString &path, QSize size, int fps, QString *error)
{
    // Created on first use and then kept for later exports, so connections made to it outlive a
    // single video unless they are ended.
    if (!m_videoExport)
        m_videoExport = new VideoExport(this);
    return m_videoExport->start(VideoPlan(path, size, fps), error);
}

void TVimorella1::ChooseVideoFile()
{
    if (g_videoFileAnswer) {
        // An empty answer stands for a cancelled dialog. This path neither reads nor changes the
        // remembered folder.
        const QString path = g_videoFileAnswer();
        if (!path.isEmpty())
            startVideo(path);
        return;
    }
    QSettings settings;
    QString folder = settings.value(QStringLiteral("export/folder"),
                                    QStandardPaths::writableLocation(QStandardPaths::MoviesLocation))
                         .toString();
    // The remembered folder may have been deleted or be on a drive that is not there now.
    if (!QDir(folder).exists())
        folder = QDir::homePath();
    // Shown, not waited for: the show goes on behind it.
    auto *dialog = new QFileDialog(this, tr("Export video"), QDir(folder).filePath(tr("Slide show.mp4")),
                                   tr("MP4 video (*.mp4)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("mp4"));
    // Emitted only when a file is accepted, so cancelling starts nothing and keeps the old folder.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) {
        QSettings().setValue(QStringLiteral("export/folder"), QFileInfo(path).absolutePath());
        startVideo(path);
    });
    dialog->open();
}

void TVimorella1::startVideo(const QString &path)
{
    QSettings settings;
    const QSize size(settings.value(QStringLiteral("export/width"), 1280).toInt(),
                     settings.value(QStringLiteral("export/height"), 720).toInt());
    const int fps = settings.value(QStringLiteral("export/fps"), 30).toInt();
    QString error;
    // The export has to start first: when it is refused, the note is all the user sees and no
    // progress window is left behind.
    if (!ExportVideo(path, size, fps, &error)) {
        ErrorReport::showNote(error);
        return;
    }
    m_videoProgress = new QProgressDialog(tr("Making the video…"), tr("Cancel"), 0, 1000, this);
    m_videoProgress->setWindowTitle(tr("Export video"));
    m_videoProgress->setAttribute(Qt::WA_DeleteOnClose);
    // QProgressDialog::setValue() processes events when the dialog is modal; non-modal, it does
    // not do so from within the progress handler.
    m_videoProgress->setWindowModality(Qt::NonModal);
    // Otherwise the dialog would reset and hide itself at 1000, before finished() has arrived.
    m_videoProgress->setAutoClose(false);
    m_videoProgress->setAutoReset(false);
    m_videoProgress->setMinimumDuration(0);
    m_videoProgress->setValue(0);
    connect(m_videoProgress, &QProgressDialog::canceled, m_videoExport, &VideoExport::cancel);
    QPointer<QProgressDialog> dialog = m_videoProgress;
    // The dialog is the connection's context, so Qt drops the handler when the dialog is destroyed
    // and the pointer needs no test inside it.
    const auto progress = connect(m_videoExport, &VideoExport::progress, m_videoProgress,
                                  [dialog](qint64 done, qint64 total, double left) {
        // Counted in thousandths: 225 of 900 gives 250. A total of 0 shows 0 and avoids the
        // division.
        dialog->setValue(total > 0 ? int(1000 * done / total) : 0);
        dialog->setLabelText(left < 0 ? tr("Making the video…")
                                      : tr("Making the video… about %1 left")
                                            .arg(left >= 90 ? tr("%1 min").arg(std::lround(left / 60))
                                                            : tr("%1 s").arg(std::lround(left))));
    });
    connect(m_videoExport, &VideoExport::finished, this, [dialog, progress](bool, const QString &message) {
        disconnect(progress);
        // The user may have closed the dialog already, which deletes it; the QPointer is null
        // then.
        if (dialog)
            dialog->close();
        ErrorReport::showNote(message);
    }, Qt::SingleShotConnection);
    m_videoProgress->show();
}
