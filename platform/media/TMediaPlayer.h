#pragma once

#include <QObject>
#include <QString>
#include <stdexcept>

class QMediaPlayer;
class QAudioOutput;

enum class TMediaState { Unavailable, Playing, Stopped };

class EMediaException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A music player with a synchronous open: QMediaPlayer only tells later whether a
// file can be played, while callers need to know at the moment they choose it.
class TMediaPlayer : public QObject
{
    Q_OBJECT
public:
    explicit TMediaPlayer(QObject *parent = nullptr);
    ~TMediaPlayer() override;

    QString FileName() const;
    // Opens the file and waits (user input excluded, bounded by openTimeout()) until
    // the backend has either loaded it or given up. Throws EMediaException with a
    // readable text when it cannot be played; the player is then Unavailable.
    // A call made while another open of this player is still waiting throws too.
    // An empty path closes the current media.
    void setFileName(const QString &path);

    // Starts the track and waits (bounded) until it is under way; throws
    // EMediaException when the backend fails to decode it.
    void Play();
    void Stop();

    // A player whose media is invalid is never Playing, whatever the backend says.
    TMediaState State() const;
    // Milliseconds. CurrentTime() equals Duration() once the end of the track is
    // reached (the backend may stop a little short of it) and at no other time while
    // a track is open. Both are 0 with no track open. Duration() is -1 while an open
    // track's length is not known yet: some formats learn it only once playing.
    qint64 CurrentTime() const;
    qint64 Duration() const;

    int openTimeout() const { return m_openTimeout; }
    void setOpenTimeout(int ms) { m_openTimeout = ms; }
    // 0 … 1, default 1.
    float volume() const;
    void setVolume(float volume);

private:
    void renewPlayer();

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QString m_fileName;
    int m_openTimeout = 5000;
    bool m_valid = false;
    bool m_opening = false;
    int m_startTimeout = 1500;   // how long Play() waits for a track to get under way
};
