#include "platform/media/TMediaPlayer.h"
#include "SoundCheck.h"
#include "testpaths.h"
#include "testutils.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <chrono>
#include <thread>

#include <signal.h>

// GLib names struct members "signals", which Qt's keyword would rewrite.
#undef signals
#include <gst/gst.h>
#define signals Q_SIGNALS

using namespace TestUtils;

namespace {
const QString MediaDir = QStringLiteral(VIMORELLA_FIXTURE_DIR "/media/");

// The loudest tenth of a second of a music file as GStreamer decodes it in this process
// (the player's set-up included), in dB of full scale; NaN when it does not decode.
double loudestTenthDb(const QString &path)
{
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "filesrc name=file ! decodebin ! audioconvert ! audioresample"
        " ! audio/x-raw,format=F32LE,channels=1,rate=44100 ! fakesink name=sink signal-handoffs=true sync=false",
        &error);
    if (!pipeline) {
        g_clear_error(&error);
        return std::nan("");
    }
    GstElement *file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(file, "location", QFile::encodeName(path).constData(), nullptr);
    std::vector<float> samples;
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement *, GstBuffer *buffer, GstPad *, gpointer data) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        const auto *first = reinterpret_cast<const float *>(map.data);
        static_cast<std::vector<float> *>(data)->insert(static_cast<std::vector<float> *>(data)->end(), first,
                                                        first + map.size / sizeof(float));
        gst_buffer_unmap(buffer, &map);
    }), &samples);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool decoded = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(file);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (!decoded)
        return std::nan("");
    constexpr std::size_t tenth = 4410;
    double loudest = 0;
    for (std::size_t start = 0; start + tenth <= samples.size(); start += tenth) {
        double sum = 0;
        for (std::size_t i = start; i < start + tenth; ++i)
            sum += double(samples[i]) * samples[i];
        loudest = std::max(loudest, std::sqrt(sum / tenth));
    }
    return 20 * std::log10(std::max(loudest, 1e-9));
}

}

class TestMedia : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void playsToEnd_data();
    void playsToEnd();
    void openFails_data();
    void openFails();
    void idlePlayerIsHarmless();
    void recoversAfterFailedOpen();
    void openingAnotherTrackStopsTheFirst();
    void laterOpenReplacesOneStillLoading();
    void onePlayerPlaysAListInTurn();
    void midiAsLoudAsTheOtherFormats_data();
    void midiAsLoudAsTheOtherFormats();
    void startHeardWholeWhenTheSoundServerFallsBehind();

private:
    QTemporaryDir m_dir;
};

void TestMedia::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeFile(m_dir.filePath("tone.wav"), wavTone(1200)));
    // Characters that mean something in a URL must stay part of the file name.
    QVERIFY(QFile::copy(MediaDir + "tone.mp3", m_dir.filePath("Mé #1 100%?.MP3")));
}

void TestMedia::playsToEnd_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("wav") << m_dir.filePath("tone.wav");
    for (const char *ext : {"mid", "rmi", "mp3", "wma", "mp4"})
        QTest::newRow(ext) << MediaDir + "tone." + ext;
    QTest::newRow("mp3 with URL characters in its name") << m_dir.filePath("Mé #1 100%?.MP3");
}

// Every music format the Open dialog accepts must open, play and be seen to end,
// since the music timer only moves on when CurrentTime() reaches Duration().
void TestMedia::playsToEnd()
{
    QFETCH(QString, path);
    TMediaPlayer player;
    player.setVolume(0);
    try {
        player.setFileName(path);
    } catch (const EMediaException &e) {
        QFAIL(e.what());
    }
    QCOMPARE(player.FileName(), path);
    QCOMPARE(player.State(), TMediaState::Stopped);
    // The music timer stops a track whose time equals its duration: that must not
    // hold at the start, before the backend knows the length.
    QVERIFY(player.CurrentTime() != player.Duration());

    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QVERIFY(player.CurrentTime() != player.Duration());
    // Some formats learn their duration only once playing.
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0 && player.Duration() > 0, 15000);
    QVERIFY2(player.CurrentTime() < player.Duration(), "the end is reported before the track has played");
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() == player.Duration(), 20000);
    // All fixtures are about 1.2 to 1.5 s long.
    QVERIFY2(player.Duration() > 900 && player.Duration() < 2500, qPrintable(QString::number(player.Duration())));
    // It leaves Playing by itself at the end, and equality holds from then on.
    QTRY_VERIFY_WITH_TIMEOUT(player.State() != TMediaState::Playing, 10000);
    QCOMPARE(player.CurrentTime(), player.Duration());

    player.Stop();
    QCOMPARE(player.State(), TMediaState::Stopped);

    // It plays again from the start after a stop.
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0, 15000);
    player.Stop();
}

void TestMedia::openFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("create");
    QByteArray garbage(16 * 1024, Qt::Uninitialized);
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) ^ (i >> 3));
    QTest::newRow("missing") << "missing.mp3" << QByteArray() << false;
    QTest::newRow("garbage named mp3") << "noise.mp3" << garbage << true;
    QTest::newRow("text named mid") << "notes.mid" << QByteArray("not a midi file\n") << true;
    QTest::newRow("empty wav") << "empty.wav" << QByteArray() << true;
    QTest::newRow("truncated wav header") << "cut.wav" << wavTone(500).left(30) << true;
}

void TestMedia::openFails()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, create);
    const QString path = m_dir.filePath(name);
    if (create)
        QVERIFY(writeFile(path, bytes));

    TMediaPlayer player;
    player.setVolume(0);
    QSignalSpy failed(&player, &TMediaPlayer::failed);
    QString reported;
    bool threw = false;
    QString message;
    try {
        // A file that is not there fails at once; one the backend cannot play fails
        // once the backend has looked at it.
        player.setFileName(path);
        player.onTrackFailure(this, [&](const QString &text) { reported = text; });
        QVERIFY(failed.wait(20000));
        message = failed.first().at(1).toString();
        QCOMPARE(failed.first().at(0).toString(), path);
        QTRY_COMPARE_WITH_TIMEOUT(reported, message, 5000);
    } catch (const EMediaException &e) {
        threw = true;
        message = QString::fromUtf8(e.what());
    }
    QVERIFY(threw || !message.isEmpty());
    QVERIFY2(message.contains(name), qPrintable(message));
    // The backend's own verdict, not the guard against a backend that never answers.
    QVERIFY2(!message.contains(QStringLiteral("no answer")), qPrintable(message));
    QVERIFY(player.State() != TMediaState::Playing);

    // Starting it anyway must not make it look like it plays.
    player.Play();
    QTest::qWait(200);
    QVERIFY(player.State() != TMediaState::Playing);
    QCOMPARE(failed.count(), threw ? 0 : 1);
}

void TestMedia::idlePlayerIsHarmless()
{
    TMediaPlayer player;
    QCOMPARE(player.State(), TMediaState::Unavailable);
    player.Stop();
    player.Play();
    QCOMPARE(player.State(), TMediaState::Unavailable);
    // The music timer compares these on an idle player and stops it: they must agree.
    QCOMPARE(player.CurrentTime(), player.Duration());
    player.setFileName(QString());
    QCOMPARE(player.State(), TMediaState::Unavailable);
}

void TestMedia::recoversAfterFailedOpen()
{
    TMediaPlayer player;
    player.setVolume(0);
    QVERIFY_THROWS_EXCEPTION(EMediaException, player.setFileName(m_dir.filePath("absent.wav")));
    player.setFileName(m_dir.filePath("tone.wav"));
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0, 15000);
    player.Stop();
}

void TestMedia::openingAnotherTrackStopsTheFirst()
{
    TMediaPlayer player;
    player.setVolume(0);
    player.setFileName(m_dir.filePath("tone.wav"));
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0, 15000);
    player.setFileName(MediaDir + "tone.mp3");
    QCOMPARE(player.State(), TMediaState::Stopped);
    QCOMPARE(player.CurrentTime(), 0);
}

// Opens never wait, so the music timer may open the next track while the previous one
// still loads: the later open wins, and nothing the earlier one's backend says later
// (here: that it cannot play) reaches the new track.
void TestMedia::laterOpenReplacesOneStillLoading()
{
    const QString garbage = m_dir.filePath("late.mp3");
    QVERIFY(writeFile(garbage, QByteArray(8192, '\x37')));
    TMediaPlayer player;
    player.setVolume(0);
    QSignalSpy failed(&player, &TMediaPlayer::failed);
    QSignalSpy started(&player, &TMediaPlayer::started);
    player.setFileName(garbage);
    player.Play();
    QVERIFY(player.isLoading());
    const QString later = MediaDir + "tone.mp4";
    player.setFileName(later);
    QCOMPARE(player.FileName(), later);
    QCOMPARE(player.State(), TMediaState::Stopped);
    QTRY_VERIFY_WITH_TIMEOUT(!player.isLoading(), 15000);
    QVERIFY(player.Duration() > 1000);
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QVERIFY(started.wait(15000));
    QCOMPARE(started.first().at(0).toString(), later);
    QTest::qWait(300);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(player.State(), TMediaState::Playing);
    player.Stop();
}

// The music timer reuses one player for the whole list, including after a track
// has ended by itself.
void TestMedia::onePlayerPlaysAListInTurn()
{
    TMediaPlayer player;
    player.setVolume(0);
    const QStringList tracks = {MediaDir + "tone.mp3", MediaDir + "tone.mp4", m_dir.filePath("tone.wav")};
    for (const QString &track : tracks) {
        player.setFileName(track);
        player.Play();
        QCOMPARE(player.State(), TMediaState::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(player.CurrentTime(), player.Duration(), 20000);
        player.Stop();
        QVERIFY(player.State() != TMediaState::Playing);
    }
}

void TestMedia::midiAsLoudAsTheOtherFormats_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("mid") << "tone.mid";
    QTest::newRow("rmi") << "tone.rmi";
}

// The fixtures hold the same tone; the synthesised ones play within 6 dB of the MP3.
void TestMedia::midiAsLoudAsTheOtherFormats()
{
    QFETCH(QString, name);
    TMediaPlayer player;   // sets up the synthesiser as playing does
    const double reference = loudestTenthDb(MediaDir + "tone.mp3");
    const double synthesised = loudestTenthDb(MediaDir + name);
    QVERIFY2(!std::isnan(reference) && !std::isnan(synthesised), "the fixtures do not decode");
    QVERIFY2(std::abs(synthesised - reference) < 6,
             qPrintable(QStringLiteral("%1 dB against %2 dB").arg(synthesised).arg(reference)));
}

// On a busy machine the sound server may get no time just as a track starts; the track
// must still be heard from its first sample, not from where a clock of its own has got to.
void TestMedia::startHeardWholeWhenTheSoundServerFallsBehind()
{
    SoundCheck::SoundServer sound;
    QVERIFY2(sound.start(), "no PulseAudio server could be started");
    const auto unset = qScopeGuard([] {
        qunsetenv("PULSE_SERVER");
        qunsetenv("PULSE_SINK");
    });
    QTemporaryDir dir;
    const std::vector<qint16> chirp = SoundCheck::chirp();
    const QString path = fileIn(dir, QStringLiteral("chirp.wav"), TestUtils::wavFile(chirp, SoundCheck::kRate));
    TMediaPlayer player;
    player.setFileName(path);
    QTRY_VERIFY_WITH_TIMEOUT(!player.isLoading(), 10000);
    QVERIFY(sound.record());
    QTest::qWait(300);
    const qint64 server = sound.pid();
    QVERIFY(server > 0);
    // Stalled for a second from the moment Play is pressed; resumed from another thread,
    // since starting the sink may wait for the server.
    ::kill(pid_t(server), SIGSTOP);
    std::thread resume([server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ::kill(pid_t(server), SIGCONT);
    });
    player.Play();
    resume.join();
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() == player.Duration(), 15000);
    QTest::qWait(500);
    const std::vector<double> lost = SoundCheck::lostAtStarts(sound.stop(), chirp);
    QCOMPARE(lost.size(), size_t(1));
    QVERIFY2(lost.front() <= 1.0, qPrintable(QStringLiteral("%1 ms of the start lost").arg(lost.front())));
}

QTEST_MAIN(TestMedia)
#include "tst_media.moc"
