// The show written as a video: from the stage's context menu and from the command line,
// read back as a player would (GStreamer's discoverer, then the decoded frames and sound).
#include "WindowsTestMain.h"
#include "testpaths.h"
#include "testutils.h"

#include "app/Control.h"
#include "models/VideoExport.h"
#include "stage/VimorellaM.h"

#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TViewport3D.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace TestUtils;

namespace {

struct Discovered
{
    bool ok = false;
    double seconds = 0;
    QString video;   // the video stream's media type
    QString audio;   // the audio stream's, with its MPEG version
    QSize size;
};

// What a player learns of the file before it plays it.
Discovered discover(const QString &path)
{
    Discovered d;
    GError *err = nullptr;
    GstDiscoverer *discoverer = gst_discoverer_new(30 * GST_SECOND, &err);
    if (!discoverer)
        return d;
    gchar *uri = gst_filename_to_uri(path.toLocal8Bit().constData(), nullptr);
    GstDiscovererInfo *info = gst_discoverer_discover_uri(discoverer, uri, &err);
    g_free(uri);
    if (err)
        g_error_free(err);
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        d.ok = true;
        d.seconds = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
        GList *videos = gst_discoverer_info_get_video_streams(info);
        if (videos) {
            auto *v = static_cast<GstDiscovererVideoInfo *>(videos->data);
            d.size = QSize(int(gst_discoverer_video_info_get_width(v)), int(gst_discoverer_video_info_get_height(v)));
            GstCaps *caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(v));
            d.video = QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
            gst_caps_unref(caps);
        }
        gst_discoverer_stream_info_list_free(videos);
        GList *audios = gst_discoverer_info_get_audio_streams(info);
        if (audios) {
            GstCaps *caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(audios->data));
            const GstStructure *s = gst_caps_get_structure(caps, 0);
            int version = 0;
            gst_structure_get_int(s, "mpegversion", &version);
            d.audio = QStringLiteral("%1 %2").arg(QString::fromUtf8(gst_structure_get_name(s))).arg(version);
            gst_caps_unref(caps);
        }
        gst_discoverer_stream_info_list_free(audios);
    }
    if (info)
        gst_discoverer_info_unref(info);
    g_object_unref(discoverer);
    return d;
}

constexpr int kRate = 48000;

struct Played
{
    std::vector<std::pair<double, QImage>> frames;   // by their time
    std::vector<float> sound;                        // mono, kRate
};

// Every frame and the whole sound, decoded as a player decodes them. A file without sound
// is played without a sound branch, which would wait for it.
Played play(const QString &path, bool withSound = true)
{
    Played p;
    GError *err = nullptr;
    QByteArray description = "filesrc name=file ! decodebin name=d "
                             "d. ! queue ! videoconvert ! video/x-raw,format=BGRx ! appsink name=v sync=false ";
    description += withSound ? "d. ! queue ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,channels=1,rate=48000 "
                               "! appsink name=a sync=false"
                             : "audiotestsrc num-buffers=1 ! appsink name=a sync=false";
    GstElement *pipeline = gst_parse_launch(description.constData(), &err);
    if (!pipeline) {
        if (err)
            g_error_free(err);
        return p;
    }
    GstElement *file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    g_object_set(file, "location", path.toLocal8Bit().constData(), nullptr);
    gst_object_unref(file);
    GstElement *v = gst_bin_get_by_name(GST_BIN(pipeline), "v");
    GstElement *a = gst_bin_get_by_name(GST_BIN(pipeline), "a");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The sinks queue without bound, so one is read to its end, then the other.
    while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(v), 20 * GST_SECOND)) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        const GstStructure *s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        int w = 0, h = 0;
        gst_structure_get_int(s, "width", &w);
        gst_structure_get_int(s, "height", &h);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            QImage frame(map.data, w, h, w * 4, QImage::Format_RGB32);
            p.frames.emplace_back(double(GST_BUFFER_PTS(buffer)) / GST_SECOND, frame.copy());
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(a), 20 * GST_SECOND)) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto *f = reinterpret_cast<const float *>(map.data);
            p.sound.insert(p.sound.end(), f, f + map.size / sizeof(float));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(v);
    gst_object_unref(a);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return p;
}

const QImage &frameAt(const Played &p, double seconds)
{
    static const QImage none(QSize(16, 16), QImage::Format_RGB32);
    const QImage *best = &none;
    double nearest = 1e9;
    for (const auto &[t, image] : p.frames)
        if (std::abs(t - seconds) < nearest) {
            nearest = std::abs(t - seconds);
            best = &image;
        }
    return *best;
}

QColor meanAround(const QImage &frame, QPoint c, int r)
{
    qint64 rs = 0, gs = 0, bs = 0, n = 0;
    for (int y = c.y() - r; y <= c.y() + r; ++y)
        for (int x = c.x() - r; x <= c.x() + r; ++x) {
            const QRgb px = frame.pixel(x, y);
            rs += qRed(px);
            gs += qGreen(px);
            bs += qBlue(px);
            ++n;
        }
    return QColor(int(rs / n), int(gs / n), int(bs / n));
}

// Which of red, green and blue clearly leads at the frame's centre (the staged cube), or
// "white"/"mixed".
QString leadingColour(const QImage &frame)
{
    const QColor c = meanAround(frame, QPoint(frame.width() / 2, frame.height() / 2), frame.height() / 16);
    if (c.red() > 200 && c.green() > 200 && c.blue() > 200)
        return QStringLiteral("white");
    const int r = c.red(), g = c.green(), b = c.blue();
    if (r > g + 60 && r > b + 60)
        return QStringLiteral("red");
    if (g > r + 60 && g > b + 60)
        return QStringLiteral("green");
    if (b > r + 60 && b > g + 60)
        return QStringLiteral("blue");
    return QStringLiteral("mixed %1,%2,%3").arg(r).arg(g).arg(b);
}

// The share of the sound's power in [from, to) s that is at `hz`, and its RMS level.
std::pair<double, double> toneIn(const std::vector<float> &sound, double from, double to, double hz)
{
    const size_t a = size_t(from * kRate), b = qMin(sound.size(), size_t(to * kRate));
    if (b <= a)
        return {0, 0};
    // Goertzel at `hz`: the power of that one frequency.
    const double w = 2 * M_PI * hz / kRate, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = a; i < b; ++i) {
        const double s0 = sound[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(sound[i]) * sound[i];
    }
    const double n = double(b - a);
    const double power = (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / (n * n);   // amplitude² / 2 … of the tone
    const double mean = energy / n;
    return {mean > 0 ? power / mean : 0, std::sqrt(mean)};
}

QString writePicture(const QTemporaryDir &dir, const QString &name, QColor colour)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir.filePath(name);
    return image.save(path) ? path : QString();
}

} // namespace

class TestExport : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void showWithToneFromTheMenu();
    void transitionOnTheVideosClock();
    void motionOnTheVideosClock();
    void transitionUnderWayOnTheStageIsNotCopied();
    void unreadablePicturesLeftOutWithOneMessage();
    void refusedBeforeAnyWork_data();
    void refusedBeforeAnyWork();
    void missingEncoderIsNamed();
    void cancelLeavesNoFile();
    void fromTheCommandLine();

private:
    // Sets the show's lists and exports it through the stage's context menu into `path`.
    bool exportFromMenu(const QString &path);
    void setShow(const QStringList &pictures, const QStringList &music, int seconds);
    QTemporaryDir m_dir;
};

void TestExport::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(gst_init_check(nullptr, nullptr, nullptr));
    CreateWindows();
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
}

void TestExport::cleanupTestCase()
{
    TVimorella1::setVideoFileAnswer({});
    DestroyWindows();
}

void TestExport::init()
{
    QVERIFY(!Vimorella1->VideoExporter() || !Vimorella1->VideoExporter()->running());
    ErrorReport::clear();
    QSettings settings;
    settings.setValue(QStringLiteral("export/width"), 320);
    settings.setValue(QStringLiteral("export/height"), 240);
    settings.setValue(QStringLiteral("export/fps"), 10);
    Vimorella1->Show()->setTransition(ShowModel::Transition::None);
    Vimorella1->Cube1DblClick();
}

void TestExport::setShow(const QStringList &pictures, const QStringList &music, int seconds)
{
    TVimorella1 *s = Vimorella1;
    for (int i = 0; i < pictures.size(); ++i)
        s->PICTURE_ARR[size_t(i)] = pictures.at(i);
    s->PICTURE_CTN = int(pictures.size());
    s->CURPATH_CTN = 0;
    for (int i = 0; i < music.size(); ++i)
        s->MUSIC_ARR[size_t(i)] = music.at(i);
    s->MUSIC_CTN = int(music.size());
    s->MPLAY_CTN = int(music.size());   // nothing left for the stage's own player
    s->Show()->setDisplaySeconds(seconds);
}

bool TestExport::exportFromMenu(const QString &path)
{
    TVimorella1::setVideoFileAnswer([path] { return path; });
    // A right click on the stage, as the platform delivers it, then the keyboard.
    TViewport3D *view = Vimorella1->Viewport3D;
    Vimorella1->activateWindow();
    QTest::mouseClick(Vimorella1->windowHandle(), Qt::RightButton, {}, view->mapTo(Vimorella1, view->rect().center()));
    if (!QTest::qWaitFor([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }))
        return false;
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QAction *entry = menuEntry(menu, QStringLiteral("Export video…"));
    if (!entry || !entry->isEnabled()) {
        menu->close();
        return false;
    }
    menu->setActiveAction(entry);
    QTest::keyClick(menu, Qt::Key_Return);
    return QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; });
}

// The done-when test: three pictures and a tone become an MP4 of the show's length within a
// frame, H.264 and AAC at the size asked for, whose frames show the pictures in turn and
// whose sound is the tone, faded at the end.
void TestExport::showWithToneFromTheMenu()
{
    const QString red = writePicture(m_dir, QStringLiteral("1-red.png"), QColor(220, 30, 30));
    const QString green = writePicture(m_dir, QStringLiteral("2-green.png"), QColor(30, 200, 40));
    const QString blue = writePicture(m_dir, QStringLiteral("3-blue.png"), QColor(30, 40, 220));
    // Four seconds of tone under a three-second show: cut at the end of the pictures.
    const QString tone = fileIn(m_dir, QStringLiteral("tone.wav"), wavTone(4000, 22050));
    setShow({red, green, blue}, {tone}, 1);
    const QString out = m_dir.filePath(QStringLiteral("show.mp4"));

    QVERIFY(exportFromMenu(out));
    VideoExport *exporter = Vimorella1->VideoExporter();
    QVERIFY(exporter && exporter->running());
    QSignalSpy finished(exporter, &VideoExport::finished);
    QSignalSpy progress(exporter, &VideoExport::progress);
    // The progress shows beside the stage, which goes on taking input meanwhile.
    QProgressDialog *dialog = Vimorella1->VideoProgress();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::NonModal);
    QVERIFY(finished.wait(120000));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().at(0).toLongLong(), 30);   // 3 s at 10 a second
    QCOMPARE(progress.last().at(1).toLongLong(), 30);
    QTRY_VERIFY(!dialog || !dialog->isVisible());
    QCOMPARE(ErrorReport::recorded(), QStringList{QStringLiteral("The video is in %1.").arg(out)});
    QVERIFY(!QFileInfo::exists(VideoExport::partialPath(out)));

    const Discovered d = discover(out);
    QVERIFY(d.ok);
    QVERIFY2(std::abs(d.seconds - 3.0) <= 0.1, qPrintable(QString::number(d.seconds)));
    QCOMPARE(d.video, QStringLiteral("video/x-h264"));
    QCOMPARE(d.audio, QStringLiteral("audio/mpeg 4"));
    QCOMPARE(d.size, QSize(320, 240));

    const Played played = play(out);
    QCOMPARE(int(played.frames.size()), 30);
    // The pictures start with the sound and keep their time: in step with it.
    for (size_t i = 0; i < played.frames.size(); ++i)
        QVERIFY2(std::abs(played.frames[i].first - double(i) / 10) < 0.001, qPrintable(QString::number(played.frames[i].first)));
    for (const auto &[t, colour] : {std::pair{0.5, "red"}, std::pair{1.5, "green"}, std::pair{2.5, "blue"}}) {
        const QImage &frame = frameAt(played, t);
        QCOMPARE(frame.size(), QSize(320, 240));
        QCOMPARE(leadingColour(frame), QString::fromLatin1(colour));
    }
    // The tone (440 Hz at about 0.09 of full scale) fills the sound while the pictures show,
    // and fades out over the last picture.
    QVERIFY(std::abs(double(played.sound.size()) / kRate - 3.0) < 0.1);
    const auto [share, level] = toneIn(played.sound, 0.2, 1.8, 440);
    QVERIFY2(share > 0.9, qPrintable(QString::number(share)));
    QVERIFY2(level > 0.04 && level < 0.09, qPrintable(QString::number(level)));
    const auto [elsewhere, unused] = toneIn(played.sound, 0.2, 1.8, 1000);
    Q_UNUSED(unused);
    QVERIFY(elsewhere < 0.01);
    const double late = toneIn(played.sound, 2.85, 3.0, 440).second;
    QVERIFY2(late < level / 4, qPrintable(QStringLiteral("%1 of %2").arg(late).arg(level)));
}

// A transition runs on the video's clock: half-way through a fade through the background,
// the staged shape shows the background colour, and after it the new picture.
void TestExport::transitionOnTheVideosClock()
{
    const QString red = writePicture(m_dir, QStringLiteral("t-red.png"), QColor(220, 30, 30));
    const QString green = writePicture(m_dir, QStringLiteral("t-green.png"), QColor(30, 200, 40));
    setShow({red, green}, {}, 1);
    Vimorella1->Show()->setTransition(ShowModel::Transition::FadeThrough);
    Vimorella1->Show()->setTransitionSeconds(0.8);
    Vimorella1->FloatAnimation1->setInterpolation(TInterpolationType::Linear);
    const QString out = m_dir.filePath(QStringLiteral("fade.mp4"));
    QVERIFY(exportFromMenu(out));
    QSignalSpy finished(Vimorella1->VideoExporter(), &VideoExport::finished);
    QVERIFY(finished.wait(120000));
    Vimorella1->FloatAnimation1->setInterpolation(TInterpolationType::Circular);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    const Played played = play(out, false);
    QCOMPARE(int(played.frames.size()), 20);
    QCOMPARE(leadingColour(frameAt(played, 0.5)), QStringLiteral("red"));
    QCOMPARE(leadingColour(frameAt(played, 1.4)), QStringLiteral("white"));
    QCOMPARE(leadingColour(frameAt(played, 1.9)), QStringLiteral("green"));
}

namespace {
// The largest difference of one channel between two frames of the same size.
int largestDifference(const QImage &a, const QImage &b)
{
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        }
    return most;
}
} // namespace

// The motion follows the video's clock, not the machine's: the staged shape turns from one
// frame to the next, and a second export made while the processor is busy with other work is
// the same, frame for frame.
void TestExport::motionOnTheVideosClock()
{
    const QString red = writePicture(m_dir, QStringLiteral("mo-red.png"), QColor(220, 30, 30));
    setShow({red}, {}, 2);
    std::vector<Played> runs;
    for (int busy : {0, 1}) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> burners;
        for (int i = 0; busy && i < 2; ++i)
            burners.emplace_back([&stop] {
                volatile quint64 sink = 0;
                while (!stop.load())
                    sink = sink + 1;
            });
        const QString out = m_dir.filePath(QStringLiteral("motion%1.mp4").arg(busy));
        QVERIFY(exportFromMenu(out));
        QSignalSpy finished(Vimorella1->VideoExporter(), &VideoExport::finished);
        const bool ended = finished.wait(120000);
        stop = true;
        for (std::thread &t : burners)
            t.join();
        QVERIFY(ended);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        runs.push_back(play(out, false));
        QCOMPARE(int(runs.back().frames.size()), 20);
    }
    // The encoder's rate control, shared out over its threads, codes the same pictures a
    // little differently from run to run; a shape turned by a frame's time differs by far more.
    constexpr int kCodingNoise = 24;
    QVERIFY(largestDifference(runs[0].frames[0].second, runs[0].frames[10].second) > 100);
    QVERIFY(largestDifference(runs[0].frames[10].second, runs[0].frames[11].second) > 4 * kCodingNoise);
    for (size_t i = 0; i < runs[0].frames.size(); ++i)
        QVERIFY2(largestDifference(runs[0].frames[i].second, runs[1].frames[i].second) <= kCodingNoise,
                 qPrintable(QString::number(i)));
}

// A half-turn under way on the stage when the export starts stays on the stage: the video's
// first frame shows the staged shape as it stands without it.
void TestExport::transitionUnderWayOnTheStageIsNotCopied()
{
    const QString red = writePicture(m_dir, QStringLiteral("h-red.png"), QColor(220, 30, 30));
    setShow({red}, {}, 1);
    const auto firstFrame = [this](const QString &name) {
        const QString out = m_dir.filePath(name);
        if (!exportFromMenu(out))
            return QImage();
        QSignalSpy finished(Vimorella1->VideoExporter(), &VideoExport::finished);
        if (!finished.wait(60000) || !finished.at(0).at(0).toBool())
            return QImage();
        const Played played = play(out, false);
        return played.frames.empty() ? QImage() : played.frames.front().second;
    };
    const QImage still = firstFrame(QStringLiteral("unturned.mp4"));
    QVERIFY(!still.isNull());
    Vimorella1->Show()->setTransition(ShowModel::Transition::Turn);
    Vimorella1->Show()->setTransitionSeconds(3.0);
    TLightMaterialSource *material = Vimorella1->LightMaterialSource1;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::green);
    material->setTexture(picture);
    picture.fill(Qt::blue);
    material->setTexture(picture);
    QVERIFY(material->transitionRunning());
    // A quarter of the way: the staged cube stands turned by about 45 degrees.
    TMaterialSource::holdTransitionsAt(0.25);
    const QImage duringTurn = firstFrame(QStringLiteral("during-turn.mp4"));
    TMaterialSource::holdTransitionsAt(-1);
    QVERIFY(!duringTurn.isNull());
    QVERIFY2(largestDifference(still, duringTurn) <= 24, qPrintable(QString::number(largestDifference(still, duringTurn))));
}

// Pictures that are not there or do not decode are left out of the video and named once,
// at the end; the video is as long as the pictures that were shown.
void TestExport::unreadablePicturesLeftOutWithOneMessage()
{
    const QString red = writePicture(m_dir, QStringLiteral("u-red.png"), QColor(220, 30, 30));
    const QString broken = fileIn(m_dir, QStringLiteral("broken.png"), QByteArray("\x89PNG\r\n\x1a\nnot really", 18));
    const QString gone = m_dir.filePath(QStringLiteral("gone.jpg"));
    const QString blue = writePicture(m_dir, QStringLiteral("u-blue.png"), QColor(30, 40, 220));
    setShow({red, broken, gone, blue}, {}, 1);
    const QString out = m_dir.filePath(QStringLiteral("left-out.mp4"));
    QVERIFY(exportFromMenu(out));
    QSignalSpy finished(Vimorella1->VideoExporter(), &VideoExport::finished);
    QVERIFY(finished.wait(120000));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(ErrorReport::recorded().size(), 1);
    const QString message = ErrorReport::recorded().at(0);
    QVERIFY2(message.contains(QLatin1String("broken.png, gone.jpg")), qPrintable(message));
    const Discovered d = discover(out);
    QVERIFY2(std::abs(d.seconds - 2.0) <= 0.1, qPrintable(QString::number(d.seconds)));
    QVERIFY(d.audio.isEmpty());   // no music, no sound track
    const Played played = play(out, false);
    QCOMPARE(int(played.frames.size()), 20);
    QCOMPARE(leadingColour(frameAt(played, 1.5)), QStringLiteral("blue"));

    // None readable: nothing is written, and that is said.
    ErrorReport::clear();
    setShow({broken, gone}, {}, 1);
    const QString none = m_dir.filePath(QStringLiteral("none-readable.mp4"));
    QVERIFY(exportFromMenu(none));
    QSignalSpy failed(Vimorella1->VideoExporter(), &VideoExport::finished);
    QVERIFY(failed.wait(60000));
    QCOMPARE(failed.at(0).at(0).toBool(), false);
    QCOMPARE(ErrorReport::recorded(), QStringList{QStringLiteral("None of the pictures could be read: broken.png, gone.jpg")});
    QVERIFY(!QFileInfo::exists(none));
    QVERIFY(!QFileInfo::exists(VideoExport::partialPath(none)));
}

void TestExport::refusedBeforeAnyWork_data()
{
    QTest::addColumn<bool>("pictures");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("said");
    QTest::newRow("no pictures") << false << "v.mp4" << "There are no pictures";
    QTest::newRow("no such folder") << true << "no-such/v.mp4" << "folder is not there or is not writable";
    QTest::newRow("a file for a folder") << true << "plain.txt/v.mp4" << "folder is not there or is not writable";
    QTest::newRow("a folder for the file") << true << "a-folder" << "is a folder";
}

// What can be known before any work is said at once, and nothing is written.
void TestExport::refusedBeforeAnyWork()
{
    QFETCH(bool, pictures);
    QFETCH(QString, where);
    QFETCH(QString, said);
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("plain.txt")), "text"));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("a-folder")));
    const QString red = writePicture(m_dir, QStringLiteral("r-red.png"), QColor(220, 30, 30));
    setShow(pictures ? QStringList{red} : QStringList{}, {}, 1);
    const QString out = m_dir.filePath(where);
    QVERIFY(exportFromMenu(out));
    QCOMPARE(ErrorReport::recorded().size(), 1);
    QVERIFY2(ErrorReport::recorded().at(0).contains(said), qPrintable(ErrorReport::recorded().at(0)));
    QVERIFY(!Vimorella1->VideoExporter()->running());
    QVERIFY(!QFileInfo(out).isFile());
    QVERIFY(!QFileInfo::exists(VideoExport::partialPath(out)));
}

// An encoder this machine lacks is named with its package before any work.
void TestExport::missingEncoderIsNamed()
{
    const QString red = writePicture(m_dir, QStringLiteral("m-red.png"), QColor(220, 30, 30));
    setShow({red}, {}, 1);
    GstRegistry *registry = gst_registry_get();
    GstPluginFeature *x264 = gst_registry_lookup_feature(registry, "x264enc");
    QVERIFY(x264);
    gst_registry_remove_feature(registry, x264);
    const QString out = m_dir.filePath(QStringLiteral("no-encoder.mp4"));
    const bool asked = exportFromMenu(out);
    gst_registry_add_feature(registry, x264);
    gst_object_unref(x264);
    QVERIFY(asked);
    QCOMPARE(ErrorReport::recorded().size(), 1);
    QVERIFY2(ErrorReport::recorded().at(0).contains(QLatin1String("x264enc (gstreamer1.0-plugins-ugly)")),
             qPrintable(ErrorReport::recorded().at(0)));
    QVERIFY(!QFileInfo::exists(out));
}

// Cancel in the progress dialog stops the export and leaves the file of that name as it was.
void TestExport::cancelLeavesNoFile()
{
    QSettings settings;
    settings.setValue(QStringLiteral("export/width"), 640);
    settings.setValue(QStringLiteral("export/height"), 480);
    settings.setValue(QStringLiteral("export/fps"), 30);
    const QString red = writePicture(m_dir, QStringLiteral("c-red.png"), QColor(220, 30, 30));
    const QString blue = writePicture(m_dir, QStringLiteral("c-blue.png"), QColor(30, 40, 220));
    setShow({red, blue}, {}, 60);
    const QString out = m_dir.filePath(QStringLiteral("kept.mp4"));
    QVERIFY(writeFile(out, "an older video"));
    QVERIFY(exportFromMenu(out));
    QSignalSpy progress(Vimorella1->VideoExporter(), &VideoExport::progress);
    QSignalSpy finished(Vimorella1->VideoExporter(), &VideoExport::finished);
    QVERIFY(progress.wait(60000));
    // One video at a time: the menu's entry waits for this one.
    QVERIFY(!exportFromMenu(m_dir.filePath(QStringLiteral("second.mp4"))));
    QProgressDialog *dialog = Vimorella1->VideoProgress();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->labelText().contains(QLatin1String("left")));
    QPushButton *cancel = dialog->findChild<QPushButton *>();
    QVERIFY(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(ErrorReport::recorded(), QStringList{QStringLiteral("The export was cancelled.")});
    QVERIFY(progress.last().at(0).toLongLong() < 3600);
    QFile kept(out);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("an older video"));
    QVERIFY(!QFileInfo::exists(VideoExport::partialPath(out)));
}

// For scripts: the program writes the video of the files it is given and ends, 0 when the
// video is whole; with no picture it says so and ends with 1.
void TestExport::fromTheCommandLine()
{
    const QString red = writePicture(m_dir, QStringLiteral("cl-red.png"), QColor(220, 30, 30));
    const QString green = writePicture(m_dir, QStringLiteral("cl-green.png"), QColor(30, 200, 40));
    const QString tone = fileIn(m_dir, QStringLiteral("cl-tone.wav"), wavTone(1000, 22050));
    const QString out = m_dir.filePath(QStringLiteral("script.mp4"));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIMORELLA_DISCOVERY_HOSTS"), QStringLiteral("127.0.0.1"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella"),
                  {QStringLiteral("--export-video"), out, QStringLiteral("--size"), QStringLiteral("160x120"),
                   QStringLiteral("--fps"), QStringLiteral("12"), red, green, tone});
    QVERIFY(program.waitForFinished(120000));
    const QString said = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(said.contains(QStringLiteral("The video is in %1.").arg(out)), qPrintable(said));
    const Discovered d = discover(out);
    QVERIFY(d.ok);
    QCOMPARE(d.size, QSize(160, 120));
    QCOMPARE(d.audio, QStringLiteral("audio/mpeg 4"));
    // Two pictures at the show's display time (5 s unless set).
    QVERIFY2(std::abs(d.seconds - 10.0) <= 1.0 / 12, qPrintable(QString::number(d.seconds)));

    program.start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella"),
                  {QStringLiteral("--export-video"), m_dir.filePath(QStringLiteral("none.mp4")), tone});
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitCode(), 1);
    QVERIFY(QString::fromLocal8Bit(program.readAllStandardError()).contains(QLatin1String("There are no pictures")));
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("none.mp4"))));
}

VIMORELLA_WINDOWS_TEST_MAIN(TestExport)
#include "tst_export.moc"
