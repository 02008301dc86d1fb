/*
 * Feeds pictures and sound into a GStreamer pipeline that encodes them on its own threads and
 * writes the MP4. open() checks the elements, builds a video branch and, if asked, an audio branch
 * into one muxer, and starts it. addFrame() and addAudio() stamp their buffers from running
 * counts, so both streams share a time line that starts at zero. Errors arrive as messages on the
 * pipeline's bus, which failed(), addFrame() and finish() read. A file is completed only through
 * finish(); abort(), the destructor and a new open() drop the pipeline without ending the streams.
 */
#include "TVideoEncoder.h"

#include <QFileInfo>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace {

struct Needed
{
    const char *element;
    const char *package;
};

// What an export builds, with where Debian has it.
constexpr Needed kVideoElements[] = {
    {"appsrc", "gstreamer1.0-plugins-base"},   {"videoconvert", "gstreamer1.0-plugins-base"},
    {"x264enc", "gstreamer1.0-plugins-ugly"},  {"mp4mux", "gstreamer1.0-plugins-good"},
    {"filesink", "libgstreamer1.0-0"},
};
// Asked for only with sound. Three of these, audioresample, uridecodebin and appsink, serve
// TAudioDecoder rather than the pipeline built here, so a lack shows before the export starts.
constexpr Needed kAudioElements[] = {
    {"audioconvert", "gstreamer1.0-plugins-base"}, {"audioresample", "gstreamer1.0-plugins-base"},
    {"uridecodebin", "gstreamer1.0-plugins-base"}, {"appsink", "gstreamer1.0-plugins-base"},
};
// FFmpeg's AAC encoder first; the VisualOn one does as well.
constexpr Needed kAacEncoders[] = {{"avenc_aac", "gstreamer1.0-libav"}, {"voaacenc", "gstreamer1.0-plugins-bad"}};

// missingElements() is static and may be the first use of GStreamer, so the library is started on
// demand.
bool ensureGst()
{
    return gst_is_initialized() || gst_init_check(nullptr, nullptr, nullptr);
}

// Looks the name up in the registry without creating an element. After the unref the pointer is
// only compared with null, never followed.
bool have(const char *element)
{
    GstElementFactory *factory = gst_element_factory_find(element);
    if (factory)
        gst_object_unref(factory);
    return factory != nullptr;
}

// The order of kAacEncoders is the order of preference; null when neither is installed.
const char *aacEncoder()
{
    for (const Needed &n : kAacEncoders)
        if (have(n.element))
            return n.element;
    return nullptr;
}

// The message stays the caller's to release; the error and debug text are copies freed here.
QString errorOf(GstMessage *message)
{
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &err, &debug);
    QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("the encoder stopped");
    if (err)
        g_error_free(err);
    g_free(debug);
    return text;
}

// Frames waiting before the converter: a few, so the drawing runs beside the encoder
// without frames piling up in memory.
constexpr int kQueuedFrames = 3;

} // namespace

TVideoEncoder::TVideoEncoder() = default;

TVideoEncoder::~TVideoEncoder()
{
    close();
}

QStringList TVideoEncoder::missingElements(bool withAudio)
{
    // Without a running library there is no registry to ask, so the library itself is the one
    // entry.
    if (!ensureGst())
        return {QStringLiteral("GStreamer (libgstreamer1.0-0)")};
    QStringList missing;
    const auto check = [&missing](const Needed &n) {
        if (!have(n.element))
            missing << QStringLiteral("%1 (%2)").arg(QLatin1String(n.element), QLatin1String(n.package));
    };
    for (const Needed &n : kVideoElements)
        check(n);
    if (withAudio) {
        for (const Needed &n : kAudioElements)
            check(n);
        // Either encoder will do, so they share one entry, added only when both are absent.
        if (!aacEncoder())
            missing << QStringLiteral("%1 (%2) or %3 (%4)")
                           .arg(QLatin1String(kAacEncoders[0].element), QLatin1String(kAacEncoders[0].package),
                                QLatin1String(kAacEncoders[1].element), QLatin1String(kAacEncoders[1].package));
    }
    return missing;
}

bool TVideoEncoder::open(const QString &path, QSize size, int fps, bool withAudio, QString *error)
{
    close();
    // The elements made below are used without null checks, and aacEncoder() is taken to find one,
    // because this check came first.
    if (const QStringList missing = missingElements(withAudio); !missing.isEmpty()) {
        *error = QStringLiteral("GStreamer elements are missing: %1").arg(missing.join(QStringLiteral(", ")));
        return false;
    }
    m_size = size;
    // The rate divides in the timestamps and must not be zero.
    m_fps = qMax(1, fps);
    // Reset here and not in close(), so audioFramesAdded() still answers after finish().
    m_frames = m_audioFrames = 0;
    m_pipeline = gst_pipeline_new("video-export");
    GstBin *bin = GST_BIN(m_pipeline);

    m_video = gst_element_factory_make("appsrc", "frames");
    GstElement *convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement *i420 = gst_element_factory_make("capsfilter", nullptr);
    GstElement *h264 = gst_element_factory_make("x264enc", nullptr);
    GstElement *mux = gst_element_factory_make("mp4mux", nullptr);
    GstElement *sink = gst_element_factory_make("filesink", nullptr);
    gst_bin_add_many(bin, m_video, convert, i420, h264, mux, sink, nullptr);

    // BGRx is how QImage's RGB32 lies in memory on a little-endian machine: four bytes a pixel,
    // the fourth unused.
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                        size.width(), "height", G_TYPE_INT, size.height(), "framerate",
                                        GST_TYPE_FRACTION, m_fps, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                        nullptr);
    // With block off a push returns at once, and max-bytes serves as the mark addFrame() waits on.
    // For 1280 × 720 it is 1280 * 720 * 4 * 3 = 11,059,200 bytes. The cast comes first so the
    // product is computed in 64 bits.
    g_object_set(m_video, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, "block", FALSE, "max-bytes",
                 guint64(size.width()) * size.height() * 4 * kQueuedFrames, nullptr);
    gst_caps_unref(caps);
    // 4:2:0 and the High profile: what phones and televisions play.
    GstCaps *planar = gst_caps_from_string("video/x-raw,format=I420");
    g_object_set(i420, "caps", planar, nullptr);
    gst_caps_unref(planar);
    g_object_set(convert, "n-threads", 0u, nullptr);
    // About 0.12 bits a pixel: pictures that hold still for seconds need little more.
    const guint kbits = guint(qMax<qint64>(500, qint64(size.width()) * size.height() * m_fps * 12 / 100 / 1000));
    // No B-frames: with them the muxer starts the pictures a few frames after the sound
    // (it writes no edit list), and a still picture gains little from them.
    g_object_set(h264, "bitrate", kbits, "key-int-max", guint(2 * m_fps), "bframes", 0u, "threads", 4u, nullptr);
    // The bitrate above is in kbit/s: 1920 × 1080 at 30 fps gives 7464, while 320 × 240 would give
    // 276 and is raised to 500. A key frame comes at least every two seconds, which keeps seeking
    // quick.
    gst_util_set_object_arg(G_OBJECT(h264), "speed-preset", "veryfast");
    // The index at the front, so a player can start before it has the whole file.
    g_object_set(mux, "faststart", TRUE, nullptr);
    g_object_set(sink, "location", QFileInfo(path).absoluteFilePath().toLocal8Bit().constData(), nullptr);
    bool linked = gst_element_link_many(m_video, convert, i420, h264, mux, sink, nullptr);

    if (withAudio) {
        // From here on a non-null m_audio is what tells addAudio() and finish() that there is a
        // sound stream.
        m_audio = gst_element_factory_make("appsrc", "samples");
        GstElement *audioConvert = gst_element_factory_make("audioconvert", nullptr);
        GstElement *aac = gst_element_factory_make(aacEncoder(), nullptr);
        gst_bin_add_many(bin, m_audio, audioConvert, aac, nullptr);
        GstCaps *audioCaps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                                                 kAudioRate, "channels", G_TYPE_INT, kAudioChannels, "layout",
                                                 G_TYPE_STRING, "interleaved", nullptr);
        // Unbounded: the caller keeps it a frame ahead of the video at most, and the muxer
        // holds it while the video encoder looks ahead.
        g_object_set(m_audio, "caps", audioCaps, "format", GST_FORMAT_TIME, "is-live", FALSE, "block", FALSE,
                     "max-bytes", guint64(0), nullptr);
        gst_caps_unref(audioCaps);
        // In bits per second, unlike the video encoder's bitrate.
        g_object_set(aac, "bitrate", 160000, nullptr);
        // Linking to the muxer a second time requests another input pad from it, for the sound.
        linked = linked && gst_element_link_many(m_audio, audioConvert, aac, mux, nullptr);
    }
    if (!linked) {
        close();
        *error = QStringLiteral("the video encoder's elements do not link");
        return false;
    }
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // Asked before close(): without a pipeline failed() returns true and leaves *error
        // untouched, so the caller would get no text.
        if (!failed(error))
            *error = QStringLiteral("the video encoder does not start");
        close();
        return false;
    }
    return true;
}

// Looks without waiting and takes the error off the bus. No pipeline counts as failed, but sets no
// text.
bool TVideoEncoder::failed(QString *error)
{
    if (!m_pipeline)
        return true;
    GstBus *bus = gst_element_get_bus(m_pipeline);
    GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message)
        return false;
    *error = errorOf(message);
    gst_message_unref(message);
    return true;
}

bool TVideoEncoder::addFrame(const QImage &frame, QString *error)
{
    if (!m_pipeline) {
        *error = QStringLiteral("the video file is not open");
        return false;
    }
    // A frame that already fits shares its pixels with the caller's image instead of copying them.
    // Others are stretched to the size, ignoring their proportions, and converted.
    QImage image = frame.size() == m_size && frame.format() == QImage::Format_RGB32
                       ? frame
                       : frame.scaled(m_size).convertToFormat(QImage::Format_RGB32);
    // The pixels are handed over as they are; the buffer keeps its image until GStreamer
    // is done with it.
    auto *kept = new QImage(std::move(image));
    // The function at the end deletes the image when the last reference to the memory goes, which
    // may happen on a GStreamer thread. RGB32 rows have no padding, so the block is exactly width
    // * height * 4 bytes.
    GstBuffer *buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uchar *>(kept->constBits()), gsize(kept->sizeInBytes()), 0,
        gsize(kept->sizeInBytes()), kept, [](gpointer p) { delete static_cast<QImage *>(p); });
    // Computed from the frame count, so rounding never adds up. At 30 fps frames 1, 2 and 3 start
    // at 33,333,333, 66,666,666 and 100,000,000 ns; taking the duration as the distance to the
    // next start leaves no gaps.
    const GstClockTime pts = gst_util_uint64_scale(guint64(m_frames), GST_SECOND, guint64(m_fps));
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(guint64(m_frames + 1), GST_SECOND, guint64(m_fps)) - pts;
    // The push takes the buffer over even when it fails, so it is not released here.
    if (gst_app_src_push_buffer(GST_APP_SRC(m_video), buffer) != GST_FLOW_OK) {
        if (!failed(error))
            *error = QStringLiteral("the video encoder took no more frames");
        return false;
    }
    ++m_frames;
    // Room for the next frame: the wait is on the bus, so an error ends it at once.
    const guint64 limit = gst_app_src_get_max_bytes(GST_APP_SRC(m_video));
    GstBus *bus = gst_element_get_bus(m_pipeline);
    bool ok = true;
    // With room for three frames, the third one waiting brings the level to the limit, and the
    // call returns once the converter has taken one. A stopped pipeline would never drain the
    // queue, hence the look for errors in each round.
    while (gst_app_src_get_current_level_bytes(GST_APP_SRC(m_video)) >= limit) {
        if (GstMessage *message = gst_bus_timed_pop_filtered(bus, 2 * GST_MSECOND, GST_MESSAGE_ERROR)) {
            *error = errorOf(message);
            gst_message_unref(message);
            ok = false;
            break;
        }
    }
    gst_object_unref(bus);
    // Catches an error posted while there was room and the loop did not run.
    return ok && !failed(error);
}

bool TVideoEncoder::addAudio(const int16_t *samples, qint64 frames, QString *error)
{
    // Nothing to add is a success with or without a sound stream; samples without a sound stream
    // give false, with *error left alone.
    if (!m_audio || frames <= 0)
        return m_audio != nullptr || frames <= 0;
    // A frame here is one value per channel: 1600 frames are 6400 bytes.
    const gsize bytes = gsize(frames) * kAudioChannels * sizeof(int16_t);
    // The samples are copied, so the caller may reuse its array as soon as this returns.
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, samples, bytes);
    // The same scheme as for pictures: after 1600 frames the next block starts at 33,333,333 ns,
    // level with picture 1 at 30 fps.
    const GstClockTime pts = gst_util_uint64_scale(guint64(m_audioFrames), GST_SECOND, kAudioRate);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(guint64(m_audioFrames + frames), GST_SECOND, kAudioRate) - pts;
    if (gst_app_src_push_buffer(GST_APP_SRC(m_audio), buffer) != GST_FLOW_OK) {
        if (!failed(error))
            *error = QStringLiteral("the audio encoder took no more samples");
        return false;
    }
    m_audioFrames += frames;
    return true;
}

bool TVideoEncoder::finish(QString *error)
{
    if (!m_pipeline) {
        *error = QStringLiteral("the video file is not open");
        return false;
    }
    // Both inputs must end, since the muxer completes the file only when each of its streams has.
    gst_app_src_end_of_stream(GST_APP_SRC(m_video));
    if (m_audio)
        gst_app_src_end_of_stream(GST_APP_SRC(m_audio));
    // The file is whole at the end of the stream; every element answers with it or an error.
    GstBus *bus = gst_element_get_bus(m_pipeline);
    // Waits without a time limit; the end message comes once the file sink has received the end of
    // the stream.
    GstMessage *message =
        gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    bool ok = true;
    if (message) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            *error = errorOf(message);
            ok = false;
        }
        gst_message_unref(message);
    }
    // Closes on success and on error, so the next file needs a new open().
    close();
    return ok;
}

void TVideoEncoder::abort()
{
    close();
}

void TVideoEncoder::close()
{
    if (!m_pipeline)
        return;
    // Stops the streaming threads before the release; frames still queued are dropped, and their
    // images with them.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    // Both were owned by the pipeline and are gone with it.
    m_video = nullptr;
    m_audio = nullptr;
}
