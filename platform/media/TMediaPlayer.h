#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <stdexcept>

class QMediaPlayer;
class QAudioOutput;

enum class TMediaState { Unavailable, Playing, Stopped };

class EMediaException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A music player over QMediaPlayer that never waits for the backend. Opening only
// starts loading; Play() starts the track once it is loaded. Whether a file can be
// played is the backend's own verdict (its error, invalid media), delivered later
// through failed(). A wall-clock guard only catches a backend that never answers,
// and counts only the time the event loop was free to hear it.
class TMediaPlayer : public QObject
{
    Q_OBJECT
public:
    explicit TMediaPlayer(QObject *parent = nullptr);
    ~TMediaPlayer() override;

    QString FileName() const;
    // Opens the file and returns at once: the backend loads it meanwhile. A file that
    // does not exist or cannot be read throws EMediaException here; one the backend
    // cannot play emits failed() later. Opening drops the previous track, and nothing
    // of it (late answers included) reaches the new one. An empty path closes.
    void setFileName(const QString &path);

    // Starts the track: at once when it is loaded, otherwise as soon as it is. A track
    // that cannot be loaded or started emits failed() and is no longer Playing.
    void Play();
    void Stop();

    // Playing from Play() on, while the track loads, starts and plays, so a start that
    // is under way is never started twice. Unavailable with no track or one that failed.
    TMediaState State() const;
    // Milliseconds. CurrentTime() equals Duration() once the end of the track is
    // reached (the backend may stop a little short of it) and at no other time while
    // a track is open. Both are 0 with no track open. Duration() is -1 while an open
    // track's length is not known yet: while it loads, and for some formats until
    // they play.
    qint64 CurrentTime() const;
    qint64 Duration() const;

    // True from an open until the backend has either loaded the track or failed it.
    bool isLoading() const { return m_phase == Phase::Loading; }

    // Calls `handler` with the error's text if the track now open fails while it loads
    // or starts; forgotten once it plays or another file is opened.
    void onTrackFailure(QObject *context, std::function<void(const QString &message)> handler);

    // How long the backend may stay silent about a load or a start, in milliseconds of
    // a free event loop, before the track counts as failed.
    int openTimeout() const { return m_openTimeout; }
    void setOpenTimeout(int ms) { m_openTimeout = ms; }
    // 0 … 1, default 1.
    float volume() const;
    void setVolume(float volume);

signals:
    // The track got under way (its position moved, or it reached its end).
    void started(const QString &fileName);
    // The track could not be loaded or started; `message` names the file and the reason.
    void failed(const QString &fileName, const QString &message);

private:
    enum class Phase { Empty, Loading, Ready, Failed };

    void renewPlayer();
    void statusChanged(int status);
    void backendFailed();
    void fail(const QString &reason);
    void markUnderWay();
    bool deciding() const;
    void updateGuard();
    void guardTick();

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QString m_fileName;
    Phase m_phase = Phase::Empty;
    bool m_playWanted = false;
    bool m_underWay = false;
    bool m_opening = false;
    int m_openTimeout = 30000;
    QTimer m_guard;
    QElapsedTimer m_guardClock;
    qint64 m_silentMs = 0;
    struct FailureHandler {
        QPointer<QObject> context;
        std::function<void(const QString &)> handler;
    };
    QList<FailureHandler> m_failureHandlers;
};
