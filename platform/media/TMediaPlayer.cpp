#include "TMediaPlayer.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QScopeGuard>
#include <QUrl>

// GLib names struct members "signals", which Qt's keyword would rewrite.
#undef signals
#include <gst/gst.h>
#define signals Q_SIGNALS

namespace {
// The guard looks this often whether the backend is still silent.
constexpr int kGuardTickMs = 250;

// The MIDI synthesiser's master gain. At its own default (0.2) a General MIDI tune plays
// about 28 dB below the same tune as MP3 or WAV; 5 brings it to their level, and one voice
// at full velocity still peaks below full scale.
constexpr double kMidiSynthGain = 5.0;

gboolean setUpAddedElement(GSignalInvocationHint *, guint count, const GValue *params, gpointer)
{
    // GstBin::element-added: the bin, then the element.
    if (count >= 1 && G_VALUE_HOLDS_OBJECT(&params[0])) {
        // Qt ties its player's pipeline (known by its name) to the system clock, so the
        // audio sink follows that clock instead of its own samples, and when its first
        // samples come late (a busy machine) it may skip them to catch up. With the clock
        // the sink provides, as a plain playbin has, time runs as the samples play.
        auto *bin = static_cast<GstObject *>(g_value_get_object(&params[0]));
        if (bin && GST_IS_PIPELINE(bin) && g_strcmp0(GST_OBJECT_NAME(bin), "playerPipeline") == 0)
            gst_pipeline_auto_clock(GST_PIPELINE(bin));
    }
    if (count >= 2 && G_VALUE_HOLDS_OBJECT(&params[1])) {
        auto *element = static_cast<GstElement *>(g_value_get_object(&params[1]));
        GstElementFactory *factory = element ? gst_element_get_factory(element) : nullptr;
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "fluiddec") == 0)
            g_object_set(element, "synth-gain", kMidiSynthGain, nullptr);
    }
    return TRUE;   // stays hooked
}

// QtMultimedia builds its pipelines out of reach; every bin announces each element put in
// it, so the clock and the synthesiser are set up wherever the decoder puts them.
void setUpPipelines()
{
    static const bool hooked = [] {
        if (!gst_init_check(nullptr, nullptr, nullptr))
            return false;
        const guint added = g_signal_lookup("element-added", GST_TYPE_BIN);
        return added != 0 && g_signal_add_emission_hook(added, 0, setUpAddedElement, nullptr, nullptr) != 0;
    }();
    Q_UNUSED(hooked)
}

} // namespace

TMediaPlayer::TMediaPlayer(QObject *parent)
    : QObject(parent)
    , m_output(new QAudioOutput(this))
{
    setUpPipelines();
    m_guard.setInterval(kGuardTickMs);
    connect(&m_guard, &QTimer::timeout, this, &TMediaPlayer::guardTick);
    renewPlayer();
}

TMediaPlayer::~TMediaPlayer()
{
    m_player->stop();
}

// A backend pipeline that failed keeps reporting its old error (and may deliver it late),
// so every open starts from a fresh player, and the old one's answers are cut off.
void TMediaPlayer::renewPlayer()
{
    if (m_player) {
        m_player->disconnect(this);
        m_player->stop();
        m_player->setAudioOutput(nullptr);
        m_player->deleteLater();
    }
    m_player = new QMediaPlayer(this);
    m_player->setAudioOutput(m_output);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this,
            [this](QMediaPlayer::MediaStatus status) { statusChanged(int(status)); });
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError)
            backendFailed();
    });
    connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        m_silentMs = 0;
        if (position > 0 && m_phase == Phase::Ready && m_playWanted && !m_underWay)
            markUnderWay();
    });
}

QString TMediaPlayer::FileName() const
{
    return m_fileName;
}

void TMediaPlayer::setFileName(const QString &path)
{
    // stop() and setSource() may run events with this backend, and a timer there may
    // open the next track on this same player: let that attempt fail rather than
    // switch the media under this call.
    if (m_opening)
        throw EMediaException(tr("Cannot open the media file \"%1\": another file is being opened.").arg(path).toStdString());
    m_opening = true;
    const auto done = qScopeGuard([this] { m_opening = false; });

    renewPlayer();
    m_phase = Phase::Empty;
    m_playWanted = false;
    m_underWay = false;
    m_failureHandlers.clear();
    m_fileName = path;
    updateGuard();
    if (path.isEmpty())
        return;

    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        throw EMediaException(tr("Cannot open the media file \"%1\": it does not exist.").arg(path).toStdString());
    if (!info.isReadable())
        throw EMediaException(tr("Cannot open the media file \"%1\": it cannot be read.").arg(path).toStdString());

    m_phase = Phase::Loading;
    m_silentMs = 0;
    m_player->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
    if (m_player->error() != QMediaPlayer::NoError) {
        m_phase = Phase::Failed;
        updateGuard();
        throw EMediaException(tr("Cannot open the media file \"%1\": %2.").arg(path, m_player->errorString()).toStdString());
    }
    statusChanged(int(m_player->mediaStatus()));
    updateGuard();
}

void TMediaPlayer::Play()
{
    if (m_phase == Phase::Empty || m_phase == Phase::Failed)
        return;
    if (m_playWanted && m_underWay && m_player->playbackState() == QMediaPlayer::PlayingState)
        return;
    m_playWanted = true;
    m_underWay = false;
    m_silentMs = 0;
    if (m_phase == Phase::Ready)
        m_player->play();
    updateGuard();
}

void TMediaPlayer::Stop()
{
    m_playWanted = false;
    // A track still loading goes on loading, so it can be played later; there is
    // nothing to stop yet.
    if (m_phase != Phase::Loading)
        m_player->stop();
    updateGuard();
}

TMediaState TMediaPlayer::State() const
{
    switch (m_phase) {
    case Phase::Empty:
    case Phase::Failed:
        return TMediaState::Unavailable;
    case Phase::Loading:
        return m_playWanted ? TMediaState::Playing : TMediaState::Stopped;
    case Phase::Ready:
        break;
    }
    if ((m_playWanted && !m_underWay) || m_player->playbackState() == QMediaPlayer::PlayingState)
        return TMediaState::Playing;
    return TMediaState::Stopped;
}

qint64 TMediaPlayer::CurrentTime() const
{
    if (m_phase != Phase::Ready)
        return 0;
    // GStreamer ends compressed tracks a little short of their duration (an mp3 of
    // 1696 ms stops at 1567); the end of the track is what callers wait for.
    if (m_player->mediaStatus() == QMediaPlayer::EndOfMedia)
        return Duration();
    return m_player->position();
}

qint64 TMediaPlayer::Duration() const
{
    if (m_phase == Phase::Loading)
        return -1;
    if (m_phase != Phase::Ready)
        return 0;
    // An mp3 without a length header has duration 0 until it has played a little;
    // 0 would equal the position at the start and read as "the track has ended".
    const qint64 duration = m_player->duration();
    return duration > 0 ? duration : -1;
}

void TMediaPlayer::onTrackFailure(QObject *context, std::function<void(const QString &)> handler)
{
    if (deciding())
        m_failureHandlers.append({context, std::move(handler)});
}

float TMediaPlayer::volume() const
{
    return m_output->volume();
}

void TMediaPlayer::setVolume(float volume)
{
    m_output->setVolume(volume);
}

void TMediaPlayer::statusChanged(int status)
{
    m_silentMs = 0;
    switch (QMediaPlayer::MediaStatus(status)) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
        if (m_phase == Phase::Loading) {
            m_phase = Phase::Ready;
            if (m_playWanted)
                m_player->play();
        }
        break;
    case QMediaPlayer::EndOfMedia:
        // A very short track may end before its position was ever reported.
        if (m_phase == Phase::Ready && m_playWanted && !m_underWay)
            markUnderWay();
        break;
    case QMediaPlayer::InvalidMedia:
        backendFailed();
        break;
    default:
        break;
    }
    updateGuard();
}

// The backend may report an error while it keeps saying PlayingState; such a player
// is not playing anything.
void TMediaPlayer::backendFailed()
{
    if (m_phase == Phase::Empty || m_phase == Phase::Failed)
        return;
    if (!deciding()) {
        // A track that was under way and breaks later simply ends.
        m_phase = Phase::Failed;
        m_playWanted = false;
        updateGuard();
        return;
    }
    QString reason = m_player->errorString().trimmed();
    while (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    if (reason.isEmpty())
        reason = m_phase == Phase::Loading ? tr("it is not a format that can be played") : tr("it cannot be played");
    fail(reason);
}

void TMediaPlayer::fail(const QString &reason)
{
    const QString message = m_phase == Phase::Loading
                                ? tr("Cannot open the media file \"%1\": %2.").arg(m_fileName, reason)
                                : tr("Cannot play the media file \"%1\": %2.").arg(m_fileName, reason);
    m_phase = Phase::Failed;
    m_playWanted = false;
    m_player->stop();
    updateGuard();
    const auto handlers = std::exchange(m_failureHandlers, {});
    // Handlers may show a message box: run them from the event loop, not from inside
    // the backend's signal. The signal itself goes out now, so whoever counts tracks
    // learns of the failure before anything else can start the next one.
    if (!handlers.isEmpty()) {
        QMetaObject::invokeMethod(
            this,
            [handlers, message] {
                for (const FailureHandler &h : handlers) {
                    if (h.context)
                        h.handler(message);
                }
            },
            Qt::QueuedConnection);
    }
    emit failed(m_fileName, message);
}

void TMediaPlayer::markUnderWay()
{
    m_underWay = true;
    m_failureHandlers.clear();
    updateGuard();
    emit started(m_fileName);
}

bool TMediaPlayer::deciding() const
{
    return m_phase == Phase::Loading || (m_phase == Phase::Ready && m_playWanted && !m_underWay);
}

void TMediaPlayer::updateGuard()
{
    if (!deciding()) {
        m_guard.stop();
        return;
    }
    if (!m_guard.isActive()) {
        m_guardClock.start();
        m_guard.start();
    }
}

void TMediaPlayer::guardTick()
{
    // A tick that comes late means the event loop was busy: the backend's answer may
    // well be waiting in the queue, so only the time the loop was free counts.
    m_silentMs += qMin<qint64>(m_guardClock.restart(), kGuardTickMs);
    if (m_silentMs < m_openTimeout || !deciding())
        return;
    fail(tr("the player gave no answer for %1 s").arg(m_openTimeout / 1000.0));
}
