// Figures of the video export, printed (run under a virtual display): 20 pictures
// (4000 x 3000 JPEG) at 3 s each with a WAV soundtrack, written at 1280 x 720 and 30 frames a
// second from the stage, as its context menu does; idle and beside two CPU-burning threads:
//  - the export's time against the show's length (the anchor; goal <= 1.0 on llvmpipe, idle);
//  - the longest block of the user-interface thread meanwhile;
//  - the file's size and the process's peak memory during the export.
// Each of the two runs is a process of its own, so the second's peak memory does not
// start from what the first left on the heap (`--burners N`: one run, in this process).
#include "BenchSupport.h"

#include "app/Application.h"
#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "models/VideoExport.h"
#include "stage/VimorellaM.h"

#include "platform/scene/TViewport3D.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPictures = 20;
constexpr int kSeconds = 3;

// A 44.1 kHz stereo chord, as long as the show and a little more (cut at its end).
QByteArray soundtrack(double seconds)
{
    constexpr int rate = 44100;
    const int frames = int(seconds * rate);
    QByteArray data(frames * 4, Qt::Uninitialized);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double v = 0.2 * std::sin(2 * M_PI * 220 * t) + 0.15 * std::sin(2 * M_PI * 277 * t)
                         + 0.1 * std::sin(2 * M_PI * 330 * t);
        const auto s = qint16(v * 32767);
        qToLittleEndian<qint16>(s, data.data() + 4 * i);
        qToLittleEndian<qint16>(s, data.data() + 4 * i + 2);
    }
    QByteArray wav;
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav += "RIFF"; u32(36 + quint32(data.size())); wav += "WAVE";
    wav += "fmt "; u32(16); u16(1); u16(2); u32(rate); u32(rate * 4); u16(4); u16(16);
    wav += "data"; u32(quint32(data.size())); wav += data;
    return wav;
}

// The kernel's peak of the process's memory starts again from what it holds now.
void resetPeakMemory()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace

int main(int argc, char *argv[])
{
    int burners = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--burners") == 0)
            burners = std::atoi(argv[i + 1]);
    if (burners < 0) {
        QCoreApplication runner(argc, argv);
        int rc = 0;
        for (const char *count : {"0", "2"}) {
            QProcess run;
            run.setProcessChannelMode(QProcess::ForwardedChannels);
            run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--burners"), QString::fromLatin1(count)});
            if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
                rc = 1;
        }
        return rc;
    }
    qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");
    TApplication app(argc, argv);
    ErrorReport::setRecording(true);
    CreateWindows();
    Control1->show();
    idleFor(1500);
    if (burners == 0)
        std::printf("Renderer: %s\n", qPrintable(TViewport3D::rendererName()));

    QTemporaryDir dir;
    if (burners == 0)
        std::printf("Memory of the program at rest: %s\n", qPrintable(statusField("VmRSS:")));
    // One photograph, a different mark on each copy: twenty files that each decode in full.
    QImage photo = photograph();
    for (int i = 0; i < kPictures; ++i) {
        QImage marked = photo;
        QPainter(&marked).fillRect(200 * (i % 10), 200 * (i / 10), 400, 300, QColor::fromHsv(18 * i, 200, 220));
        const QString path = dir.filePath(QStringLiteral("photo%1.jpg").arg(i, 2, 10, QLatin1Char('0')));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(jpeg(marked)) <= 0)
            return 1;
        Vimorella1->PICTURE_ARR[size_t(i)] = path;
    }
    photo = QImage();
    const QString music = dir.filePath(QStringLiteral("music.wav"));
    {
        QFile f(music);
        if (!f.open(QIODevice::WriteOnly) || f.write(soundtrack(kPictures * kSeconds + 2)) <= 0)
            return 1;
    }
    Vimorella1->Timer1->stop();
    Vimorella1->Timer2->stop();
    Vimorella1->PICTURE_CTN = kPictures;
    Vimorella1->MUSIC_ARR[0] = music;
    Vimorella1->MUSIC_CTN = 1;
    Vimorella1->MPLAY_CTN = 1;
    Vimorella1->Show()->setDisplaySeconds(kSeconds);
    const double show = kPictures * kSeconds;
    if (burners == 0)
        std::printf("Show: %d pictures of 4000x3000 (JPEG) at %d s each, a WAV soundtrack: %.0f s (anchor); "
                    "video 1280x720 at 30 frames a second\n",
                    kPictures, kSeconds, show);

    {
        CpuBurners burning(burners);
        const QString out = dir.filePath(QStringLiteral("show%1.mp4").arg(burners));
        resetPeakMemory();
        const QString before = statusField("VmRSS:");
        UiBlockProbe block;
        QElapsedTimer clock;
        clock.start();
        QString error;
        if (!Vimorella1->ExportVideo(out, QSize(1280, 720), 30, &error)) {
            std::printf("The export did not start: %s\n", qPrintable(error));
            return 1;
        }
        block.start();
        QEventLoop loop;
        bool ok = false;
        QString message;
        QObject::connect(Vimorella1->VideoExporter(), &VideoExport::finished, &loop, [&](bool done, const QString &m) {
            ok = done;
            message = m;
            loop.quit();
        });
        loop.exec();
        const double longest = block.stop();
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (!ok) {
            std::printf("The export failed: %s\n", qPrintable(message));
            return 1;
        }
        std::printf("%s:\n", burners ? "Beside two CPU-burning threads" : "Idle");
        std::printf("  export %.1f s for the %.0f s show: ratio %.2f   (goal <= 1.00%s)\n", seconds, show,
                    seconds / show, burners ? ", measured idle" : "");
        std::printf("  user-interface thread's longest block meanwhile: %.1f ms (goal < 16.7 ms)\n", longest);
        std::printf("  file: %.1f MB, %.2f Mbit/s\n", QFileInfo(out).size() / 1e6,
                    QFileInfo(out).size() * 8 / 1e6 / show);
        std::printf("  peak memory of the process during the export (VmHWM): %s (goal <= 400 MB); before it %s\n",
                    qPrintable(statusField("VmHWM:")), qPrintable(before));
        std::fflush(stdout);
    }
    DestroyWindows();
    return 0;
}
