/*
 * Pulls one track's samples out of a GStreamer pipeline that runs on its own threads. open()
 * builds uridecodebin, audioconvert, audioresample and appsink but leaves the first joint open,
 * since the decoder has no pads before it has looked at the file; linkAudioPad closes it later.
 * read() then takes finished blocks from the appsink, and m_ended keeps it from asking again after
 * the end or an error. The pipeline owns its elements, so close() alone releases them, for the
 * destructor, a failed start and a reopening alike.
 */
#include "TAudioDecoder.h"

#include "TVideoEncoder.h"

#include <QFileInfo>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace {

// uridecodebin's pads come once it knows the file; the audio one goes to the converter.
void linkAudioPad(GstElement *, GstPad *pad, gpointer convert)
{
    // A fresh pad may have no settled caps yet; then what it could carry is asked for instead.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const bool audio = caps && gst_caps_get_size(caps) > 0
                       && g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
    if (caps)
        gst_caps_unref(caps);
    // Other streams, such as a cover picture, stay unlinked.
    if (!audio)
        return;
    GstPad *sink = gst_element_get_static_pad(GST_ELEMENT(convert), "sink");
    // The converter has one input, so the first audio pad gets it and further audio tracks are
    // ignored.
    if (!gst_pad_is_linked(sink))
        gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

} // namespace

TAudioDecoder::~TAudioDecoder()
{
    close();
}

bool TAudioDecoder::open(const QString &path, QString *error)
{
    close();
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
        *error = QStringLiteral("GStreamer could not start");
        return false;
    }
    if (!QFileInfo(path).isReadable()) {
        *error = QStringLiteral("cannot read the file");
        return false;
    }
    GstElement *decode = gst_element_factory_make("uridecodebin", nullptr);
    GstElement *convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement *resample = gst_element_factory_make("audioresample", nullptr);
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    if (!decode || !convert || !resample || !sink) {
        // Nothing owns these elements until they are in the pipeline, so those that were made are
        // released by hand.
        for (GstElement *e : {decode, convert, resample, sink})
            if (e)
                gst_object_unref(e);
        *error = QStringLiteral("GStreamer's uridecodebin, audioconvert, audioresample or appsink is missing");
        return false;
    }
    // The address is set as a property, never written into a pipeline description, so no
    // file name can change what the pipeline does.
    gchar *uri = gst_filename_to_uri(QFileInfo(path).absoluteFilePath().toLocal8Bit().constData(), nullptr);
    g_object_set(decode, "uri", uri, nullptr);
    g_free(uri);
    // These caps make the converter and resampler do their work: a 44.1 kHz mono file still
    // arrives as 48 kHz stereo. read() relies on the 16-bit format when it casts the bytes.
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                                        TVideoEncoder::kAudioRate, "channels", G_TYPE_INT, TVideoEncoder::kAudioChannels,
                                        "layout", G_TYPE_STRING, "interleaved", nullptr);
    // Not against a clock: the track decodes as fast as it is read.
    g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 8u, nullptr);
    gst_caps_unref(caps);
    m_pipeline = gst_pipeline_new("music");
    gst_bin_add_many(GST_BIN(m_pipeline), decode, convert, resample, sink, nullptr);
    if (!gst_element_link_many(convert, resample, sink, nullptr)) {
        close();
        *error = QStringLiteral("the audio converter does not link");
        return false;
    }
    // Connected before the pipeline starts, or the audio pad could appear with nobody listening.
    g_signal_connect(decode, "pad-added", G_CALLBACK(linkAudioPad), convert);
    m_sink = sink;
    m_ended = false;
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The bus belongs to the pipeline, so its error is fetched before close().
        pipelineError(error);
        if (error->isEmpty())
            *error = QStringLiteral("the track does not start");
        close();
        return false;
    }
    return true;
}

bool TAudioDecoder::read(std::vector<int16_t> &out, QString *error)
{
    if (!m_pipeline || m_ended)
        return false;
    for (;;) {
        // The wait is only how often the bus is looked at: a file always answers, with
        // samples, its end or an error.
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), 100 * GST_MSECOND);
        // Samples come before the end check, so blocks still queued when the file runs out are
        // delivered.
        if (sample) {
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                const auto *begin = reinterpret_cast<const int16_t *>(map.data);
                // The size is in bytes: 4096 bytes are 2048 values, or 1024 stereo frames.
                out.insert(out.end(), begin, begin + map.size / sizeof(int16_t));
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
            return true;
        }
        if (gst_app_sink_is_eos(GST_APP_SINK(m_sink))) {
            m_ended = true;
            return false;
        }
        if (pipelineError(error)) {
            m_ended = true;
            return false;
        }
    }
}

bool TAudioDecoder::pipelineError(QString *error)
{
    GstBus *bus = gst_element_get_bus(m_pipeline);
    // Does not wait. The message is taken off the bus, so an error is reported once.
    GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message)
        return false;
    GError *err = nullptr;
    gst_message_parse_error(message, &err, nullptr);
    *error = err ? QString::fromUtf8(err->message) : QStringLiteral("the track does not decode");
    if (err)
        g_error_free(err);
    gst_message_unref(message);
    return true;
}

void TAudioDecoder::close()
{
    if (!m_pipeline)
        return;
    // Stops the streaming threads; an element must be in the NULL state before its last reference
    // goes.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    m_sink = nullptr;
}
