#include "models/VideoExport.h"

#include "platform/imaging/Imaging.h"
#include "platform/imaging/PictureTask.h"
#include "platform/scene/SceneRenderThread.h"
#include "platform/scene/TObject3D.h"
#include "platform/video/TAudioDecoder.h"
#include "platform/video/TVideoEncoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QOffscreenSurface>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// The soundtrack fades out over the last seconds of the show (at most a picture's time).
constexpr double kFadeSeconds = 2.0;
// Serials of the export's pictures: apart from any a material of the program hands out.
constexpr quint64 kSerialBase = quint64(1) << 48;

struct Decoded
{
    bool ok = false;
    Imaging::Picture picture;
    QString error;
};

QFuture<Decoded> decode(const VideoExportPlan::Source &source, int maxSide)
{
    return Imaging::startPictureTask([source, maxSide] {
        Decoded d;
        d.ok = source.bytes.isEmpty() ? Imaging::preparePictureFile(source.path, &d.picture, maxSide, &d.error)
                                      : Imaging::preparePictureData(source.bytes, &d.picture, maxSide, &d.error);
        // Only drawn: what it takes to send the whole picture is not kept.
        d.picture.original.clear();
        d.picture.full = QImage();
        return d;
    });
}

QString nameOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

} // namespace

qint64 VideoExportPlan::framesFor(int pictureCount) const
{
    return qint64(std::llround(pictureCount * displaySeconds * fps));
}

struct VideoExport::Shared
{
    std::atomic<bool> cancelled{false};
};

namespace {

// The soundtrack: the tracks one after the other, then silence; faded out at the end.
class Soundtrack
{
public:
    Soundtrack(const QStringList &tracks, QStringList *skipped)
        : m_tracks(tracks), m_skipped(skipped)
    {
    }

    void setEnd(double endSeconds)
    {
        m_fadeEnd = endSeconds;
    }
    void setFade(double seconds) { m_fade = seconds; }

    // Hands the samples up to `untilFrame` (48 kHz frames from the start) to the encoder.
    bool feed(TVideoEncoder &encoder, qint64 untilFrame, QString *error)
    {
        constexpr int ch = TVideoEncoder::kAudioChannels;
        const qint64 wanted = untilFrame - encoder.audioFramesAdded();
        if (wanted <= 0)
            return true;
        while (qint64(m_pending.size() - m_offset) < wanted * ch && more()) {
        }
        std::vector<int16_t> block(size_t(wanted * ch), 0);
        const size_t available = qMin(block.size(), m_pending.size() - m_offset);
        std::copy(m_pending.begin() + qint64(m_offset), m_pending.begin() + qint64(m_offset + available), block.begin());
        m_offset += available;
        if (m_offset > (1u << 20)) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + qint64(m_offset));
            m_offset = 0;
        }
        if (m_fadeEnd > 0) {
            const qint64 first = encoder.audioFramesAdded();
            for (qint64 i = 0; i < wanted; ++i) {
                const double t = double(first + i) / TVideoEncoder::kAudioRate;
                const double left = m_fadeEnd - t;
                if (left >= m_fade)
                    continue;
                const double gain = qBound(0.0, left / m_fade, 1.0);
                for (int c = 0; c < ch; ++c)
                    block[size_t(i * ch + c)] = int16_t(std::lround(block[size_t(i * ch + c)] * gain));
            }
        }
        return encoder.addAudio(block.data(), wanted, error);
    }

private:
    // Reads on in the current track, or starts the next; false once none is left.
    bool more()
    {
        while (m_next <= m_tracks.size()) {
            if (m_open) {
                QString error;
                if (m_decoder.read(m_pending, &error)) {
                    m_gotSamples = true;
                    return true;
                }
                m_decoder.close();
                m_open = false;
                if (!error.isEmpty() && !m_gotSamples)
                    *m_skipped << nameOf(m_tracks.at(m_next - 1));
            }
            if (m_next == m_tracks.size())
                break;
            QString error;
            m_gotSamples = false;
            m_open = m_decoder.open(m_tracks.at(m_next), &error);
            if (!m_open)
                *m_skipped << nameOf(m_tracks.at(m_next));
            ++m_next;
        }
        m_next = m_tracks.size() + 1;
        return false;
    }

    QStringList m_tracks;
    QStringList *m_skipped;
    TAudioDecoder m_decoder;
    bool m_open = false;
    bool m_gotSamples = false;
    qsizetype m_next = 0;
    std::vector<int16_t> m_pending;
    size_t m_offset = 0;
    double m_fadeEnd = 0;
    double m_fade = kFadeSeconds;
};

// The frame `index` of the show, picture `shown` (its texture serial) on the stage, `sinceChange`
// seconds after it came.
std::shared_ptr<SceneFrame> frameAt(const VideoExportPlan &plan, const QMatrix4x4 &stage, const Imaging::Picture &picture,
                                    quint64 serial, double sinceChange, bool cameWithTransition)
{
    auto frame = std::make_shared<SceneFrame>(plan.still);
    frame->pixelSize = plan.size;
    const int offset = int(frame->materials.size());
    frame->materials.insert(frame->materials.end(), plan.stagedMaterials.begin(), plan.stagedMaterials.end());
    float turn = 0;
    const bool inTransition = cameWithTransition && plan.transition != TMaterialSource::Transition::None
                              && sinceChange < plan.transitionSeconds;
    for (SceneFrame::Material &m : frame->materials) {
        if (m.id != plan.pictureMaterial)
            continue;
        m.picture = picture;
        m.textureSerial = serial;
        if (inTransition) {
            const float eased = float(plan.transitionCurve.valueForProgress(sinceChange / plan.transitionSeconds));
            turn = lookOfTransition(m, plan.transition, eased);
            frame->transitioning = true;
        }
    }
    for (SceneFrame::Item item : plan.staged) {
        item.model = stage * item.model;
        if (turn != 0)
            item.model = turnedAboutOwnAxis(item.model, turn);
        if (item.material >= 0)
            item.material += offset;
        frame->items.push_back(std::move(item));
    }
    return frame;
}

struct Outcome
{
    bool ok = false;
    QString message;
};

Outcome writeVideo(const VideoExportPlan &plan, const QString &partial, SceneRenderThread &drawing,
                   std::atomic<bool> &cancelled, const std::function<void(qint64, qint64)> &progress)
{
    QStringList skippedPictures;
    QStringList skippedTracks;
    TVideoEncoder encoder;
    QString error;
    if (!encoder.open(partial, plan.size, plan.fps, !plan.music.isEmpty(), &error))
        return {false, QObject::tr("The video could not be started: %1").arg(error)};
    Soundtrack sound(plan.music, &skippedTracks);
    sound.setFade(qMin(kFadeSeconds, plan.displaySeconds));

    const int count = int(plan.pictures.size());
    // The pictures decode on the pool one ahead of the one shown; one that does not decode
    // is left out and the next one is taken.
    int asked = 0;
    std::optional<QFuture<Decoded>> ahead;
    // A picture is drawn no finer than the video can show it: a face of the staged shape
    // spans less than the video's width, so its side a little above that is enough (a
    // 4000 x 3000 photograph is decoded at 1000 x 750 for 1280 x 720, at a quarter of the
    // memory and time of the stage's 2000 x 1500).
    const int drawnSide = qMin(plan.maxTextureSize, qMax(plan.size.width(), plan.size.height()) * 5 / 4);
    const auto askNext = [&] {
        ahead.reset();
        if (asked < count)
            ahead = decode(plan.pictures[size_t(asked++)], drawnSide);
    };
    const auto takeNext = [&]() -> std::optional<Imaging::Picture> {
        while (ahead) {
            Decoded d = ahead->result();
            const int index = asked - 1;
            askNext();
            if (d.ok)
                return d.picture;
            const VideoExportPlan::Source &s = plan.pictures[size_t(index)];
            skippedPictures << (s.bytes.isEmpty() ? nameOf(s.path) : s.path);
        }
        return std::nullopt;
    };
    // A stand-in for the stage, which the motion moves frame by frame.
    TObject3D stage;
    stage.setPosition(plan.stagePosition);
    stage.setRotationAngle(plan.stageRotation);
    stage.setOrientation(plan.stageOrientation);
    stage.setScale(plan.stageScale);
    const auto stageAt = [&](qint64 index) {
        if (!plan.motion.empty())
            stage.setPropertyByPath(plan.motionProperty, plan.motion[size_t(qMin<qint64>(index, qint64(plan.motion.size()) - 1))]);
        return plan.aboveStage * stage.localMatrix();
    };
    askNext();
    std::optional<Imaging::Picture> current = takeNext();
    int shown = 0;
    qint64 index = 0;
    while (current && !cancelled) {
        std::optional<Imaging::Picture> next = takeNext();
        // Frames of this picture: from its start to the next's, on the show's clock.
        const qint64 first = plan.framesFor(shown);
        const qint64 last = plan.framesFor(shown + 1);
        const qint64 total = plan.framesFor(shown + 1 + (next ? 1 : 0) + (count - asked) + (ahead ? 1 : 0));
        if (!next)
            sound.setEnd(double(last) / plan.fps);
        for (; index < last && !cancelled; ++index) {
            auto frame = frameAt(plan, stageAt(index), *current, kSerialBase + quint64(shown), double(index - first) / plan.fps,
                                 shown > 0);
            SceneRenderThread::Grab grab = drawing.drawNow(std::move(frame), {});
            if (const QString glError = drawing.lastError(); !glError.isEmpty()) {
                encoder.abort();
                return {false, QObject::tr("The video could not be drawn: %1").arg(glError)};
            }
            const qint64 audioUntil =
                qint64(std::llround(double(index + 1) * TVideoEncoder::kAudioRate / plan.fps));
            if ((!plan.music.isEmpty() && !sound.feed(encoder, audioUntil, &error))
                || !encoder.addFrame(grab.image, &error)) {
                encoder.abort();
                return {false, QObject::tr("The video could not be written: %1").arg(error)};
            }
            progress(index + 1, total);
        }
        ++shown;
        current = std::move(next);
    }
    if (cancelled) {
        encoder.abort();
        return {false, QObject::tr("The export was cancelled.")};
    }
    if (shown == 0) {
        encoder.abort();
        return {false, QObject::tr("None of the pictures could be read: %1").arg(skippedPictures.join(QStringLiteral(", ")))};
    }
    if (!encoder.finish(&error))
        return {false, QObject::tr("The video could not be finished: %1").arg(error)};
    QString message = QObject::tr("The video is in %1.").arg(plan.outputPath);
    if (!skippedPictures.isEmpty())
        message += QLatin1Char(' ') + QObject::tr("Pictures left out, as they could not be read: %1.")
                                          .arg(skippedPictures.join(QStringLiteral(", ")));
    if (!skippedTracks.isEmpty())
        message += QLatin1Char(' ') + QObject::tr("Music left out, as it could not be played: %1.")
                                          .arg(skippedTracks.join(QStringLiteral(", ")));
    return {true, message};
}

} // namespace

VideoExport::VideoExport(QObject *parent)
    : QObject(parent)
{
}

VideoExport::~VideoExport()
{
    if (m_thread) {
        m_shared->cancelled = true;
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
}

QString VideoExport::partialPath(const QString &outputPath)
{
    const QFileInfo info(outputPath);
    return info.absoluteDir().filePath(QStringLiteral(".%1.part").arg(info.fileName()));
}

bool VideoExport::start(VideoExportPlan plan, QString *error)
{
    if (m_thread) {
        *error = tr("A video is being made already.");
        return false;
    }
    if (plan.pictures.empty()) {
        *error = tr("There are no pictures to make a video of: open some first.");
        return false;
    }
    const QFileInfo out(plan.outputPath);
    const QFileInfo folder(out.absolutePath());
    const QString partial = partialPath(plan.outputPath);
    {
        // Written to once, here, so a folder that takes no file says so before any work.
        QFile probe(partial);
        if (!folder.isDir() || !probe.open(QIODevice::WriteOnly)) {
            *error = tr("The video cannot be written in %1: the folder is not there or is not writable.")
                         .arg(QDir::toNativeSeparators(folder.absoluteFilePath()));
            return false;
        }
        probe.close();
        probe.remove();
    }
    if (out.isDir()) {
        *error = tr("%1 is a folder: choose a file name for the video.").arg(QDir::toNativeSeparators(plan.outputPath));
        return false;
    }
    if (const QStringList missing = TVideoEncoder::missingElements(!plan.music.isEmpty()); !missing.isEmpty()) {
        *error = tr("Videos cannot be made here: GStreamer lacks %1.").arg(missing.join(QStringLiteral(", ")));
        return false;
    }
    if (plan.size.width() < 16 || plan.size.height() < 16 || plan.size.width() % 2 || plan.size.height() % 2
        || plan.fps < 1 || plan.fps > 120) {
        *error = tr("A video is from 16 × 16 pixels (even sizes) at 1 to 120 frames a second.");
        return false;
    }
    m_shared = std::make_shared<Shared>();
    // The surface belongs to this thread; the drawing thread makes its context current on
    // it and draws into a framebuffer object of the video's size.
    m_surface = std::make_unique<QOffscreenSurface>();
    m_surface->setFormat(plan.format);
    m_surface->create();
    m_drawing = std::make_unique<SceneRenderThread>(plan.format, m_surface.get(), nullptr,
                                                    [](std::vector<SceneRenderer::Upload>) {});
    m_drawing->start();
    m_clock.start();
    m_lastReport.invalidate();
    auto shared = m_shared;
    SceneRenderThread *drawing = m_drawing.get();
    m_thread = QThread::create([this, plan = std::move(plan), partial, shared, drawing] {
        const Outcome outcome = writeVideo(plan, partial, *drawing, shared->cancelled, [this](qint64 done, qint64 total) {
            QMetaObject::invokeMethod(this, [this, done, total] { report(done, total); }, Qt::QueuedConnection);
        });
        bool ok = outcome.ok;
        QString message = outcome.message;
        // One step that replaces a file of that name, so there is never none or half a one.
        if (ok && std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(plan.outputPath).constData()) != 0) {
            ok = false;
            message = tr("The video could not be named %1.").arg(plan.outputPath);
        }
        if (!ok)
            QFile::remove(partial);
        QMetaObject::invokeMethod(this, [this, ok, message] { end(ok, message); }, Qt::QueuedConnection);
    });
    m_thread->setObjectName(QStringLiteral("video export"));
    m_thread->start();
    return true;
}

void VideoExport::cancel()
{
    if (m_shared)
        m_shared->cancelled = true;
}

void VideoExport::report(qint64 done, qint64 total)
{
    // A few times a second is enough for a person; the last frame always says so.
    if (done < total && m_lastReport.isValid() && m_lastReport.elapsed() < 100)
        return;
    m_lastReport.start();
    const double elapsed = m_clock.elapsed() / 1000.0;
    const double left = done > 0 ? elapsed / double(done) * double(qMax<qint64>(0, total - done)) : -1;
    emit progress(done, total, left);
}

void VideoExport::end(bool ok, const QString &message)
{
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    m_drawing.reset();
    m_surface.reset();
    emit finished(ok, message);
}
