#pragma once

#include <QString>

#include <cstdint>
#include <vector>

typedef struct _GstElement GstElement;

// Decodes one music file to 48 kHz interleaved stereo, 16 bits (TVideoEncoder's audio), a
// block at a time, through GStreamer's uridecodebin. Blocks the calling thread (a worker).
class TAudioDecoder
{
public:
    TAudioDecoder() = default;
    ~TAudioDecoder();
    TAudioDecoder(const TAudioDecoder &) = delete;
    TAudioDecoder &operator=(const TAudioDecoder &) = delete;

    // False with *error set when the file cannot be played (not there, no decoder).
    bool open(const QString &path, QString *error);
    // Appends the next block of samples to `out`; false at the end of the track or on a
    // decoding error (then *error is set).
    bool read(std::vector<int16_t> &out, QString *error);
    void close();

private:
    // The bus's error, if one was posted.
    bool pipelineError(QString *error);

    GstElement *m_pipeline = nullptr;
    GstElement *m_sink = nullptr;
    bool m_ended = false;
};
