// The show under load, printed beside its goals (run under a virtual display, 1920x1080):
// the real windows with the stage animating at 945 x 663, measured once on an otherwise
// idle machine and once with two CPU-burning threads of this benchmark:
//  - event-loop lateness: a 10 ms probe timer, p50 and p99 of how late it fires;
//  - Open of a WAV and of an MP3 until the player plays (10 opens each);
//  - pairing with a second instance of the program, started as its own process on
//    127.0.0.1, through the Send window's Connect (10 pairings);
//  - frames per second and this process's CPU share (the burners' own time left out);
//  - how much of each track's start is lost, recorded from a PulseAudio null sink of the
//    run's own, beside two and beside eight busy threads (`--tracks`: only this).
// First the frames on each platform, each setting in a process of its own (the platform
// and the scale are fixed when a process starts): X11 at scale 1, X11 at QT_SCALE_FACTOR=2
// (a 4K laptop at 200%) and Wayland (a headless weston of its own, scripts/with-weston.sh)
// at scale 1. For each: the renderer's floor (one textured quad filling the view at the
// same physical size, drawn in the view's own context and presented the same way) against
// the stage's frame, and the running show's frame rate, CPU share and event-loop lateness,
// idle and beside two CPU-burning threads (`--frames`: one setting, in this process).
// `bench_busy --shot FILE` saves the stage with the animation held still instead.
#include "BenchSupport.h"
#include "FrameTiming.h"
#include "SoundCheck.h"
#include "testutils.h"

#include "app/Application.h"
#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/OpenDialog.h"
#include "app/Startup.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/media/TMediaPlayer.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringManager.h"

#include <QComboBox>
#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <cmath>
#include <tuple>
#include <utility>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {


// A 10 ms timer re-armed at every shot; how late each shot comes.
class LatenessProbe
{
public:
    LatenessProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_late.push_back(m_clock.nsecsElapsed() / 1e6 - 10.0);
            arm();
        });
    }
    void start() { m_late.clear(); arm(); }
    std::vector<double> stop() { m_timer.stop(); return m_late; }

private:
    void arm() { m_clock.start(); m_timer.start(10); }
    QTimer m_timer;
    QElapsedTimer m_clock;
    std::vector<double> m_late;
};


// The renderer's floor: one textured quad over the whole view, nothing else.
struct FloorQuad {
    std::unique_ptr<QOpenGLShaderProgram> program;
    std::unique_ptr<QOpenGLTexture> texture;
    GLuint vao = 0, vbo = 0;

    void release()
    {
        auto *gl = QOpenGLContext::currentContext()->extraFunctions();
        gl->glDeleteBuffers(1, &vbo);
        gl->glDeleteVertexArrays(1, &vao);
        texture.reset();
        program.reset();
    }

    // On the view's drawing thread, its context current.
    void draw()
    {
        auto *gl = QOpenGLContext::currentContext()->extraFunctions();
        if (!program) {
            program = std::make_unique<QOpenGLShaderProgram>();
            program->addShaderFromSourceCode(QOpenGLShader::Vertex, R"(#version 330 core
layout(location = 0) in vec2 aPosition;
out vec2 vTexCoord;
void main() { vTexCoord = aPosition * 0.5 + 0.5; gl_Position = vec4(aPosition, 0.0, 1.0); })");
            program->addShaderFromSourceCode(QOpenGLShader::Fragment, R"(#version 330 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
out vec4 fragColor;
void main() { fragColor = texture(uTexture, vTexCoord); })");
            program->link();
            texture = std::make_unique<QOpenGLTexture>(photograph(945, 663).mirrored());
            texture->setMinMagFilters(QOpenGLTexture::Linear, QOpenGLTexture::Linear);
            const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
            gl->glGenVertexArrays(1, &vao);
            gl->glBindVertexArray(vao);
            gl->glGenBuffers(1, &vbo);
            gl->glBindBuffer(GL_ARRAY_BUFFER, vbo);
            gl->glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
            gl->glEnableVertexAttribArray(0);
            gl->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        }
        gl->glDisable(GL_DEPTH_TEST);
        gl->glDisable(GL_BLEND);
        gl->glClearColor(1, 1, 1, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        program->bind();
        texture->bind(0);
        program->setUniformValue("uTexture", 0);
        gl->glBindVertexArray(vao);
        gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl->glBindVertexArray(0);
        program->release();
    }
};

QStringList g_dialogFiles;

// Open of one music file, as the user does it, until the player plays (ms), or -1.
double openUntilPlaying(const QString &path)
{
    TMediaPlayer *player = Vimorella1->MediaPlayer1;
    player->Stop();
    Vimorella1->MUSIC_CTN = 0;
    Vimorella1->MPLAY_CTN = 0;
    ErrorReport::clear();
    g_dialogFiles = {path};
    QEventLoop loop;
    bool playing = false;
    const auto a = QObject::connect(player, &TMediaPlayer::started, &loop, [&] { playing = true; loop.quit(); });
    const auto b = QObject::connect(player, &TMediaPlayer::failed, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    try {
        Control1->OpenBtnClick();
    } catch (const std::exception &e) {
        std::printf("  open failed: %s\n", e.what());
        return -1;
    }
    if (player->CurrentTime() > 0)
        playing = true;
    else
        loop.exec();
    const double ms = clock.nsecsElapsed() / 1e6;
    QObject::disconnect(a);
    QObject::disconnect(b);
    player->Stop();
    return playing ? ms : -1;
}

struct Pairing {
    double connectToListed = -1;   // Connect until the peer is listed
    double pairToListed = -1;      // end of discovery (pairing starts) until listed
};

// Connect in the Send window, as the user presses it: unpair, discover, pair, list. The
// pairing is timed from the end of discovery (when the stage asks to pair) until the
// profile list that follows it shows the peer.
Pairing pairOnce()
{
    Pairing result;
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 discovered = -1;
    TTetheringManager *manager = Vimorella1->TethMangr1;
    const auto a = QObject::connect(manager, &TTetheringManager::OnEndManagersDiscovery, &loop,
                                    [&] { discovered = clock.nsecsElapsed(); });
    // Connected after the stage's own handler, so the list is filled when this runs.
    const auto b = QObject::connect(manager, &TTetheringManager::OnEndProfilesDiscovery, &loop, [&] {
        if (discovered >= 0 && SetSend1->CMBUSERS->count() > 0)
            loop.quit();
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    clock.start();
    SetSend1->FindNetBtnClick();
    loop.exec();
    QObject::disconnect(a);
    QObject::disconnect(b);
    if (discovered >= 0 && SetSend1->CMBUSERS->count() > 0) {
        result.connectToListed = clock.nsecsElapsed() / 1e6;
        result.pairToListed = (clock.nsecsElapsed() - discovered) / 1e6;
    }
    return result;
}

struct Phase {
    const char *name;
    std::vector<double> lateness{}, showLateness{};
    double fps = 0;
    double cpu = 0;
    std::vector<double> wavOpens{}, mp3Opens{};
    std::vector<Pairing> pairings{};
};

struct FrameFigures {
    double floorMedian = 0, floorP95 = 0, stageMedian = 0, stageP95 = 0;
    double fps[2] = {}, cpu[2] = {}, lateness[2] = {}; // idle, beside two burners
    double ratio = 1;
    QSize pixels;
};

// Frame cost, frames drawn back to back: the stage's scene and the renderer's floor, in
// alternating rounds so that other load on the machine hits both alike; then the running
// show idle and beside two burners.
// Frames per second and the show's CPU share (its own threads, the burners' left out)
// over 10 s of the running show.
std::pair<double, double> runningFor10s(TViewport3D *view, CpuBurners &burners)
{
    const int frames0 = view->frameCount();
    const double cpu0 = processCpuSeconds() - burners.cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    idleFor(10000);
    const double seconds = wall.nsecsElapsed() / 1e9;
    return {(view->frameCount() - frames0) / seconds,
            100.0 * (processCpuSeconds() - burners.cpuSeconds() - cpu0) / seconds};
}

FrameFigures measureFrames(TViewport3D *view)
{
    FrameFigures f;
    FloorQuad floor;
    std::vector<double> floorFrames, sceneFrames;
    view->setDrawOverride([&] { floor.draw(); });
    backToBackFrames(view, 10);
    for (int round = 0; round < 4; ++round) {
        view->setDrawOverride([&] { floor.draw(); });
        const std::vector<double> a = backToBackFrames(view, 40);
        floorFrames.insert(floorFrames.end(), a.begin(), a.end());
        view->setDrawOverride({});
        const std::vector<double> b = backToBackFrames(view, 40);
        sceneFrames.insert(sceneFrames.end(), b.begin(), b.end());
    }
    view->runWithContext([&] { floor.release(); });
    f.floorMedian = percentile(floorFrames, 0.5);
    f.floorP95 = percentile(floorFrames, 0.95);
    f.stageMedian = percentile(sceneFrames, 0.5);
    f.stageP95 = percentile(sceneFrames, 0.95);
    f.pixels = view->size() * view->devicePixelRatio();
    for (int burnerCount : {0, 2}) {
        CpuBurners burners(burnerCount);
        LatenessProbe probe;
        idleFor(1000);
        probe.start();
        const int i = burnerCount ? 1 : 0;
        std::tie(f.fps[i], f.cpu[i]) = runningFor10s(view, burners);
        f.lateness[i] = percentile(probe.stop(), 0.99);
    }
    return f;
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT MET";
}

// Runs `--frames` in a process of its own for each setting and prints its figures beside
// their goals.
void printFramesPerSetting()
{
    struct Setting {
        const char *name;
        QStringList environment;
        bool wayland;
        double fpsGoal, busyFpsGoal; // 0: none
    };
    const Setting settings[] = {
        {"X11, scale 1", {QStringLiteral("QT_QPA_PLATFORM=xcb")}, false, 30, 0},
        {"X11, QT_SCALE_FACTOR=2", {QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("QT_SCALE_FACTOR=2")}, false, 20, 15},
        {"Wayland (weston headless), scale 1", {QStringLiteral("VIMORELLA_WESTON_WIDTH=1920"),
                                                QStringLiteral("VIMORELLA_WESTON_HEIGHT=1080")}, true, 30, 0},
    };
    std::printf("Frames on each platform (stage window 945x663; floor: one textured quad at the same physical "
                "size, same context, thread and presenting):\n");
    for (const Setting &s : settings) {
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_SCALE_FACTOR"));
        for (const QString &pair : s.environment)
            env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString self = QCoreApplication::applicationFilePath();
        if (s.wayland)
            run.start(QStringLiteral("bash"), {QStringLiteral(VIMORELLA_SOURCE_DIR "/scripts/with-weston.sh"), self,
                                               QStringLiteral("--frames")});
        else
            run.start(self, {QStringLiteral("--frames")});
        QEventLoop loop;
        QObject::connect(&run, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&run, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        if (run.state() != QProcess::NotRunning)
            loop.exec();
        FrameFigures f;
        bool found = false;
        for (const QByteArray &line : run.readAllStandardOutput().split('\n')) {
            int w = 0, h = 0;
            if (std::sscanf(line.constData(), "FRAMES %d %d %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &w, &h,
                            &f.floorMedian, &f.floorP95, &f.stageMedian, &f.stageP95, &f.fps[0], &f.cpu[0],
                            &f.lateness[0], &f.fps[1], &f.cpu[1], &f.lateness[1]) == 12) {
                f.pixels = QSize(w, h);
                found = true;
            }
        }
        std::printf("%s:\n", s.name);
        if (!found) {
            std::printf("  not measured: the run gave no figures (exit %d)\n", run.exitCode());
            continue;
        }
        const double ratio = f.stageMedian / f.floorMedian;
        std::printf("  drawn at %dx%d device pixels\n", f.pixels.width(), f.pixels.height());
        std::printf("  renderer floor: median %.2f ms, p95 %.2f ms\n", f.floorMedian, f.floorP95);
        std::printf("  stage frame: median %.2f ms, p95 %.2f ms; ratio to the floor %.2f   goal <= 1.5 (%s)\n",
                    f.stageMedian, f.stageP95, ratio, verdict(ratio <= 1.5));
        std::printf("  idle: %.1f frames per second   goal >= %.0f (%s); CPU %.0f%% of one core   goal <= 100%% (%s); "
                    "lateness p99 %.1f ms\n",
                    f.fps[0], s.fpsGoal, verdict(f.fps[0] >= s.fpsGoal), f.cpu[0], verdict(f.cpu[0] <= 100),
                    f.lateness[0]);
        std::printf("  beside two burners: %.1f frames per second", f.fps[1]);
        if (s.busyFpsGoal > 0)
            std::printf("   goal >= %.0f (%s)", s.busyFpsGoal, verdict(f.fps[1] >= s.busyFpsGoal));
        std::printf("; CPU %.0f%% (burners left out); event-loop lateness p99 %.1f ms   goal <= 50 ms (%s)\n",
                    f.cpu[1], f.lateness[1], verdict(f.lateness[1] <= 50));
        std::fflush(stdout);
    }
}

int countUnder(const std::vector<double> &v, double limit)
{
    return int(std::count_if(v.begin(), v.end(), [limit](double x) { return x >= 0 && x < limit; }));
}

void runPhase(Phase &phase, int burnerCount, const QString &wav, const QString &mp3)
{
    TViewport3D *view = Vimorella1->Viewport3D;
    CpuBurners burners(burnerCount);
    LatenessProbe probe;
    probe.start();

    // The running show alone.
    idleFor(1000);
    std::tie(phase.fps, phase.cpu) = runningFor10s(view, burners);
    phase.showLateness = probe.stop();
    probe.start();

    for (int i = 0; i < 10; ++i) {
        phase.wavOpens.push_back(openUntilPlaying(wav));
        phase.mp3Opens.push_back(openUntilPlaying(mp3));
    }

    // A second instance of the program, its own process, for the pairings.
    QProcess peer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIMORELLA_DISCOVERY_HOSTS"), QStringLiteral("127.0.0.1"));
    peer.setProcessEnvironment(env);
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationDirPath() + QStringLiteral("/vimorella"), {});
    if (peer.waitForStarted(10000)) {
        idleFor(4000);   // its windows are up and sharing is on
        for (int i = 0; i < 10; ++i)
            phase.pairings.push_back(pairOnce());
        peer.terminate();
        if (!peer.waitForFinished(5000))
            peer.kill();
    } else {
        std::printf("  the second instance did not start\n");
    }
    phase.lateness = probe.stop();
    phase.lateness.insert(phase.lateness.end(), phase.showLateness.begin(), phase.showLateness.end());
}

void printPhase(const Phase &p)
{
    std::printf("%s:\n", p.name);
    std::printf("  event-loop lateness, show running (10 ms probe, %zu shots): p50 %.1f ms, p99 %.1f ms   "
                "goal p99 <= 50 ms\n",
                p.showLateness.size(), percentile(p.showLateness, 0.5), percentile(p.showLateness, 0.99));
    std::printf("  event-loop lateness, whole run incl. opens and pairings (%zu shots): p50 %.1f ms, p99 %.1f ms   "
                "goal p99 <= 50 ms\n",
                p.lateness.size(), percentile(p.lateness, 0.5), percentile(p.lateness, 0.99));
    for (const auto &[label, opens] : {std::pair{"WAV", &p.wavOpens}, std::pair{"MP3", &p.mp3Opens}}) {
        std::vector<double> ok;
        for (double v : *opens)
            if (v >= 0)
                ok.push_back(v);
        std::printf("  Open of a %s until playing: %d of %zu under 1 s, median %.0f ms, worst %.0f ms   "
                    "goal 10 of 10 under 1 s\n",
                    label, countUnder(*opens, 1000), opens->size(), percentile(ok, 0.5),
                    ok.empty() ? std::nan("") : *std::max_element(ok.begin(), ok.end()));
    }
    std::vector<double> pair, connect;
    for (const Pairing &x : p.pairings) {
        pair.push_back(x.pairToListed);
        connect.push_back(x.connectToListed);
    }
    std::vector<double> pairOk;
    for (double v : pair)
        if (v >= 0)
            pairOk.push_back(v);
    std::printf("  pairing with a second instance (end of discovery until listed): %d of %zu under 2 s "
                "(%zu not listed within 20 s), median %.0f ms, worst %.0f ms   goal 10 of 10 under 2 s\n",
                countUnder(pair, 2000), pair.size(), pair.size() - pairOk.size(), percentile(pairOk, 0.5),
                pairOk.empty() ? std::nan("") : *std::max_element(pairOk.begin(), pairOk.end()));
    std::printf("  Connect until the peer is listed (with the %d ms discovery window): median %.0f ms\n",
                TetheringDefaultDiscoveryTimeoutMs, percentile(connect, 0.5));
    std::printf("  running show: %.1f frames per second (goal >= 20), CPU %.0f%% of one core%s\n", p.fps, p.cpu,
                p.name[0] == 'I' ? " (goal <= 100%)" : " (burners left out; no goal)");
}

// Ten tracks opened at once and played by the show in order, beside `burnerCount` busy
// threads; how much of each start the sink never played.
void printTrackStartsBeside(SoundCheck::SoundServer &sound, const QStringList &tracks, int burnerCount)
{
    TMediaPlayer *player = Vimorella1->MediaPlayer1;
    player->Stop();
    CpuBurners burners(burnerCount);
    if (!sound.record()) {
        std::printf("  start of track lost: the recorder did not start\n");
        return;
    }
    idleFor(500);
    Vimorella1->MUSIC_CTN = 0;
    Vimorella1->MPLAY_CTN = 0;
    g_dialogFiles = tracks;
    int started = 0;
    const auto counting = QObject::connect(player, &TMediaPlayer::started, [&] { ++started; });
    try {
        Control1->OpenBtnClick();
    } catch (const std::exception &e) {
        std::printf("  open failed: %s\n", e.what());
    }
    QElapsedTimer clock;
    clock.start();
    const auto over = [&] {
        return Vimorella1->MPLAY_CTN >= tracks.size() && player->CurrentTime() == player->Duration();
    };
    while (!over() && clock.elapsed() < tracks.size() * 8000)
        idleFor(50);
    idleFor(500);
    QObject::disconnect(counting);
    player->Stop();
    const std::vector<double> lost = SoundCheck::lostAtStarts(sound.stop(), SoundCheck::chirp());
    int whole = 0;
    QString list;
    for (double ms : lost) {
        whole += ms <= 1.0 ? 1 : 0;   // within a sample block of the first one
        list += std::isnan(ms) ? QStringLiteral(" ?") : QStringLiteral(" %1").arg(ms, 0, 'f', 0);
    }
    std::printf("  start of track lost beside %d busy threads (%d started, %zu heard), ms:%s; "
                "%d of %lld whole   goal 0 ms lost in 10 of 10\n",
                burnerCount, started, lost.size(), qPrintable(list), whole, qlonglong(tracks.size()));
    std::fflush(stdout);
}

void printTrackStarts(SoundCheck::SoundServer *sound, const QTemporaryDir &dir)
{
    std::printf("Start of a track, recorded from the sink:\n");
    if (!sound) {
        std::printf("  not measured: no PulseAudio server could be started (pulseaudio, parec)\n");
        return;
    }
    // Each track ends in silence, so that every start follows a quiet stretch.
    std::vector<qint16> samples = SoundCheck::chirp();
    samples.resize(samples.size() + SoundCheck::kRate * 4 / 10, 0);
    const QByteArray bytes = TestUtils::wavFile(samples, SoundCheck::kRate);
    QStringList tracks;
    for (int i = 1; i <= 10; ++i) {
        tracks << dir.filePath(QStringLiteral("chirp%1.wav").arg(i, 2, 10, QLatin1Char('0')));
        QFile f(tracks.last());
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            tracks.removeLast();
    }
    for (int burners : {2, 8})
        printTrackStartsBeside(*sound, tracks, burners);
}

} // namespace

int main(int argc, char *argv[])
{
    // Before any player exists: the program's sound goes to a null sink of this run's own,
    // whose monitor shows how each track starts.
    SoundCheck::SoundServer sound;
    const bool framesOnly = std::any_of(argv, argv + argc, [](const char *a) { return std::strcmp(a, "--frames") == 0; });
    const bool haveSound = !framesOnly && sound.start();
    qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");
    TApplication app(argc, argv);
    ErrorReport::setRecording(true);
    TOpenDialog::setTestAnswer([](TOpenDialog &d) {
        d.Files = g_dialogFiles;
        return true;
    });
    CreateWindows();
    Control1->show();
    idleFor(1500);
    // Room on the right for a second instance's windows, which open at the left.
    Vimorella1->move(960, 0);
    Vimorella1->resize(945, 663);
    idleFor(500);
    TViewport3D *view = Vimorella1->Viewport3D;

    const QStringList args = app.arguments();
    const int shot = args.indexOf(QStringLiteral("--shot"));
    if (shot > 0 && shot + 1 < args.size()) {
        // The same still scene every time, so two builds can be compared by eye; all of
        // it on the screen, at any scale (a window off the screen grabs black).
        Vimorella1->move(0, 0);
        Vimorella1->FloatAnimation1->setEnabled(false);
        Vimorella1->Layer3D3->setRotationAngle(QVector3D(-14, 35, 0));
        idleFor(1000);
        const QPixmap pixmap = Vimorella1->screen()->grabWindow(Vimorella1->winId());
        pixmap.save(args.at(shot + 1));
        std::printf("saved %s (%dx%d)\n", qPrintable(args.at(shot + 1)), pixmap.width(), pixmap.height());
        DestroyWindows();
        return 0;
    }

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    {
        QFile f(wav);
        f.open(QIODevice::WriteOnly);
        f.write(TestUtils::wavTone(3000));
    }
    const QString mp3 = QStringLiteral(VIMORELLA_SOURCE_DIR "/tests/fixtures/media/tone.mp3");

    // `--frames`: the frame figures of this process's platform and scale, for the run that
    // started it.
    if (args.contains(QStringLiteral("--frames"))) {
        // All of it on the screen, at any scale.
        Vimorella1->move(0, 0);
        idleFor(500);
        const FrameFigures f = measureFrames(view);
        std::printf("FRAMES %d %d %.3f %.3f %.3f %.3f %.2f %.1f %.2f %.2f %.1f %.2f\n", f.pixels.width(),
                    f.pixels.height(), f.floorMedian, f.floorP95, f.stageMedian, f.stageP95, f.fps[0], f.cpu[0],
                    f.lateness[0], f.fps[1], f.cpu[1], f.lateness[1]);
        DestroyWindows();
        return 0;
    }
    // `--tracks`: only the starts of tracks.
    if (args.contains(QStringLiteral("--tracks"))) {
        printTrackStarts(haveSound ? &sound : nullptr, dir);
        DestroyWindows();
        return 0;
    }

    std::printf("Stage window %dx%d, GL renderer \"%s\" (%s), %d samples\n", view->width(), view->height(),
                qPrintable(TViewport3D::rendererName()),
                TViewport3D::softwareRenderer() ? "software" : "hardware", view->samples());
    std::fflush(stdout);

    printFramesPerSetting();

    Phase idle{"Idle machine"};
    runPhase(idle, 0, wav, mp3);
    printPhase(idle);
    std::fflush(stdout);
    Phase busy{"Two CPU-burning threads"};
    runPhase(busy, 2, wav, mp3);
    printPhase(busy);

    printTrackStarts(haveSound ? &sound : nullptr, dir);

    DestroyWindows();
    return 0;
}
