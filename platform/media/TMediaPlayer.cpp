#include "TMediaPlayer.h"

#include <QAudioOutput>
#include <QEventLoop>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>

TMediaPlayer::TMediaPlayer(QObject *parent)
    : QObject(parent)
    , m_output(new QAudioOutput(this))
{
    renewPlayer();
}

// A backend pipeline that failed keeps reporting its old error (and may deliver it late),
// so every open starts from a fresh player.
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
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia)
            m_valid = false;
    });
    // The backend may report an error while it keeps saying PlayingState; such a
    // player is not playing anything.
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError)
            m_valid = false;
    });
}

TMediaPlayer::~TMediaPlayer()
{
    m_player->stop();
}

QString TMediaPlayer::FileName() const
{
    return m_fileName;
}

void TMediaPlayer::setFileName(const QString &path)
{
    // The wait below runs timers, and a timer may try to open the next track on this
    // same player; let that attempt fail rather than switch the media under the wait.
    if (m_opening)
        throw EMediaException(tr("Cannot open the media file \"%1\": another file is being opened.").arg(path).toStdString());
    // Even stop() and setSource() may run events with this backend, so the guard
    // covers the whole call.
    const QPointer<TMediaPlayer> self(this);
    m_opening = true;
    const auto done = qScopeGuard([&] {
        if (self)
            m_opening = false;
    });
    m_valid = false;
    renewPlayer();
    m_fileName = path;
    if (path.isEmpty())
        return;

    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        throw EMediaException(tr("Cannot open the media file \"%1\": it does not exist.").arg(path).toStdString());
    if (!info.isReadable())
        throw EMediaException(tr("Cannot open the media file \"%1\": it cannot be read.").arg(path).toStdString());

    // Loading is asynchronous; wait here for the outcome so the caller learns at once
    // whether the file plays. User input stays blocked meanwhile, timers and painting
    // go on, and the wait is bounded so a stuck backend cannot hang the program.
    QEventLoop loop;
    bool failed = false;
    bool loaded = false;
    auto settle = [&](QMediaPlayer::MediaStatus status) {
        switch (status) {
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferingMedia:
        case QMediaPlayer::BufferedMedia:
            loaded = true;
            loop.quit();
            break;
        case QMediaPlayer::InvalidMedia:
            failed = true;
            loop.quit();
            break;
        default:
            break;
        }
    };
    const auto statusConnection = connect(m_player, &QMediaPlayer::mediaStatusChanged, &loop, settle);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    const auto errorConnection = connect(m_player, &QMediaPlayer::errorOccurred, &loop, [&](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError) {
            failed = true;
            loop.quit();
        }
    });
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);

    m_player->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
    if (m_player->error() != QMediaPlayer::NoError)
        failed = true;
    else
        settle(m_player->mediaStatus());
    if (!failed && !loaded) {
        timer.start(m_openTimeout);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!self)  // deleted by something that ran during the wait
        throw EMediaException(tr("Cannot open the media file \"%1\": the player was closed.").arg(path).toStdString());
    disconnect(statusConnection);
    disconnect(errorConnection);

    if (failed || !loaded) {
        QString reason;
        if (!loaded && !failed)
            reason = tr("the player did not load it within %1 ms").arg(m_openTimeout);
        else if (!m_player->errorString().isEmpty())
            reason = m_player->errorString();
        else
            reason = tr("it is not a format that can be played");
        m_player->setSource(QUrl());
        throw EMediaException(tr("Cannot open the media file \"%1\": %2.").arg(path, reason).toStdString());
    }
    m_valid = true;
}

void TMediaPlayer::Play()
{
    if (!m_valid)
        return;
    m_player->play();
    if (m_opening)
        return;

    // Some files that are not music get as far as "loaded" and only fail once the
    // backend starts decoding them. Wait, bounded, until the track is really under way
    // (or over), so such a file fails here, in the step that starts it.
    const QPointer<TMediaPlayer> self(this);
    m_opening = true;
    const auto done = qScopeGuard([&] {
        if (self)
            m_opening = false;
    });
    QEventLoop loop;
    auto underWayOrFailed = [this] {
        return !m_valid || m_player->error() != QMediaPlayer::NoError
               || m_player->playbackState() != QMediaPlayer::PlayingState
               || m_player->position() > 0 || m_player->mediaStatus() == QMediaPlayer::EndOfMedia;
    };
    auto check = [&] {
        if (underWayOrFailed())
            loop.quit();
    };
    connect(m_player, &QMediaPlayer::positionChanged, &loop, check);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, &loop, check);
    connect(m_player, &QMediaPlayer::playbackStateChanged, &loop, check);
    connect(m_player, &QMediaPlayer::errorOccurred, &loop, check);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (!underWayOrFailed()) {
        timer.start(m_startTimeout);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!self)
        return;
    if (!m_valid || m_player->error() != QMediaPlayer::NoError) {
        const QString reason = m_player->errorString().isEmpty() ? tr("it cannot be played")
                                                                : m_player->errorString();
        m_valid = false;
        m_player->stop();
        throw EMediaException(tr("Cannot play the media file \"%1\": %2.").arg(m_fileName, reason).toStdString());
    }
}

void TMediaPlayer::Stop()
{
    m_player->stop();
}

TMediaState TMediaPlayer::State() const
{
    if (!m_valid)
        return TMediaState::Unavailable;
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        return TMediaState::Playing;
    return TMediaState::Stopped;
}

qint64 TMediaPlayer::CurrentTime() const
{
    if (!m_valid)
        return 0;
    // GStreamer ends compressed tracks a little short of their duration (an mp3 of
    // 1696 ms stops at 1567); the end of the track is what callers wait for.
    if (m_player->mediaStatus() == QMediaPlayer::EndOfMedia)
        return Duration();
    return m_player->position();
}

qint64 TMediaPlayer::Duration() const
{
    if (!m_valid)
        return 0;
    // An mp3 without a length header has duration 0 until it has played a little;
    // 0 would equal the position at the start and read as "the track has ended".
    const qint64 duration = m_player->duration();
    return duration > 0 ? duration : -1;
}

float TMediaPlayer::volume() const
{
    return m_output->volume();
}

void TMediaPlayer::setVolume(float volume)
{
    m_output->setVolume(volume);
}
