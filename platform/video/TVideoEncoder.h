#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>

typedef struct _GstElement GstElement;

// Writes an MP4 file (H.264 video, AAC audio) from frames and samples handed to it, through
// GStreamer: appsrc → videoconvert → x264enc and appsrc → audioconvert → AAC encoder, both
// into mp4mux. Every call blocks the calling thread (a worker, never the user-interface
// thread): a frame is taken once the encoder has room for it, so memory stays at a few
// frames however slow the encoder is.
//
// Audio is 48 kHz interleaved stereo, 16 bits. Hand the samples up to the end of each frame
// before the frame itself: the muxer waits for both streams, and audio ahead of the video
// never leaves it waiting on a frame that is blocked behind it.
class TVideoEncoder
{
public:
    static constexpr int kAudioRate = 48000;
    static constexpr int kAudioChannels = 2;

    TVideoEncoder();
    ~TVideoEncoder();
    TVideoEncoder(const TVideoEncoder &) = delete;
    TVideoEncoder &operator=(const TVideoEncoder &) = delete;

    // The GStreamer elements an export needs that this machine lacks, each with the Debian
    // package that has it ("x264enc (gstreamer1.0-plugins-ugly)"); empty when all are there.
    static QStringList missingElements(bool withAudio);

    // Starts writing `path`; false with *error set when an element is missing or the
    // pipeline does not start.
    bool open(const QString &path, QSize size, int fps, bool withAudio, QString *error);
    // One frame (RGB32, of the size given to open()), shown for 1/fps s after the last.
    bool addFrame(const QImage &frame, QString *error);
    // Interleaved samples (frames × channels values), after the ones handed before.
    bool addAudio(const int16_t *samples, qint64 frames, QString *error);
    // Ends both streams and waits for the file to be whole.
    bool finish(QString *error);
    // Stops at once; the file is left as it is (the caller removes it).
    void abort();

    qint64 audioFramesAdded() const { return m_audioFrames; }

private:
    bool failed(QString *error);
    void close();

    GstElement *m_pipeline = nullptr;
    GstElement *m_video = nullptr;
    GstElement *m_audio = nullptr;
    QSize m_size;
    int m_fps = 30;
    qint64 m_frames = 0;
    qint64 m_audioFrames = 0;
};
