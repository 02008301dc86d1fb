// Figures of the stage window, printed (run under a virtual display):
//  - the picture step until the texture of a 4000 x 3000 JPEG is on the GPU, for the slide
//    show's step (its picture made ready during the display time before it) and for a
//    picture chosen alone (LoadPicture), against TurboJPEG's bare full decode into RGBX in
//    the same run (a picture chosen alone also against its floor: the decode at the drawn
//    size and the frame that uploads it, one after the other), and for the same picture
//    pointed at in the Open dialog before it is opened; and the longest block of the
//    user-interface thread during a step; idle and with two CPU-burning threads;
//  - frame time at 945 x 663 with the animation running (median and 95th percentile over
//    300 frames drawn back to back), and the process's CPU share while the show runs;
//  - peak memory after seven 4000 x 3000 pictures, one per material.
// `bench_stage --transitions` prints only the frame during a cross-fade beside the frame
// without one (the staged cube, rounds of each in turn, idle and beside two CPU-burning
// threads); `--transitions-strip FILE` saves six stills across a cross-fade and a turn.
#include "BenchSupport.h"
#include "FrameTiming.h"

#include "app/Application.h"
#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "stage/VimorellaM.h"

#include "platform/imaging/PictureTask.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TViewport3D.h"

#include <QEventLoop>
#include <QStringList>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <turbojpeg.h>

#include <cstdio>

namespace {

// Waits for the view's next finished frame, bounded.
void waitForFrame(TViewport3D *view)
{
    QEventLoop loop;
    QObject::connect(view, &TViewport3D::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    view->requestFrame();
    loop.exec();
}


// The staged cube with two pictures in turn, a cross-fade between them held half-way:
// frames of the transition against frames without one, alternating rounds so that other
// load hits both alike.
void printTransitionFrames(TViewport3D *view)
{
    TLightMaterialSource *material = Vimorella1->StagedMaterials().first();
    material->setTexture(photograph(1600, 1200));
    view->grabFramebuffer();
    material->setTransition(TMaterialSource::Transition::CrossFade, 1.0, QEasingCurve());
    material->setTexture(photograph(1600, 1200).mirrored(true, false));
    for (int burners : {0, 2}) {
        CpuBurners burning(burners);
        std::vector<double> plain, blending;
        for (int round = 0; round < 4; ++round) {
            TMaterialSource::holdTransitionsAt(1.0);
            backToBackFrames(view, 5);
            const auto a = backToBackFrames(view, 40);
            plain.insert(plain.end(), a.begin(), a.end());
            TMaterialSource::holdTransitionsAt(0.5);
            backToBackFrames(view, 5);
            const auto b = backToBackFrames(view, 40);
            blending.insert(blending.end(), b.begin(), b.end());
        }
        const double ratio = percentile(blending, 0.5) / percentile(plain, 0.5);
        std::printf("%s: frame without a transition median %.2f ms (anchor), during a cross-fade median %.2f ms; "
                    "ratio %.2f   goal <= 1.25 (%s)\n",
                    burners ? "Beside two CPU-burning threads" : "Idle", percentile(plain, 0.5),
                    percentile(blending, 0.5), ratio, ratio <= 1.25 ? "met" : "NOT MET");
        std::fflush(stdout);
    }
    TMaterialSource::holdTransitionsAt(-1);
    material->setTransition(TMaterialSource::Transition::None, 1.0, QEasingCurve());
}

// Six stills across a cross-fade (top row) and a turn (bottom row) of the staged cube.
void saveTransitionStrip(TViewport3D *view, const QString &path)
{
    Vimorella1->FloatAnimation1->setEnabled(false);
    Vimorella1->Layer3D3->setRotationAngle(QVector3D(-14, 35, 0));
    TLightMaterialSource *material = Vimorella1->StagedMaterials().first();
    // Two clearly different pictures: a photograph-like one and stripes.
    const QImage from = photograph(800, 600);
    QImage to(800, 600, QImage::Format_RGB32);
    for (int y = 0; y < to.height(); ++y)
        for (int x = 0; x < to.width(); ++x)
            to.setPixel(x, y, (x / 100) % 2 ? qRgb(250, 250, 250) : qRgb(30, 60, 200));
    const double at[] = {0, 0.2, 0.4, 0.6, 0.8, 1.0};
    const QSize still = view->size() / 2;
    QImage strip(still.width() * 6, still.height() * 2, QImage::Format_RGB32);
    QPainter painter(&strip);
    int row = 0;
    for (auto kind : {TMaterialSource::Transition::CrossFade, TMaterialSource::Transition::Turn}) {
        for (int i = 0; i < 6; ++i) {
            material->setTransition(TMaterialSource::Transition::None, 1.0, QEasingCurve());
            material->setTexture(from);
            view->grabFramebuffer(); // on the GPU: what the transition comes from
            material->setTransition(kind, 1.0, QEasingCurve(QEasingCurve::InOutSine));
            TMaterialSource::holdTransitionsAt(at[i]);
            material->setTexture(to);
            const QImage shot = view->grabFramebuffer();
            painter.drawImage(QRect(QPoint(i * still.width(), row * still.height()), still), shot);
        }
        ++row;
    }
    painter.end();
    TMaterialSource::holdTransitionsAt(-1);
    strip.save(path);
    std::printf("saved %s (%dx%d)\n", qPrintable(path), strip.width(), strip.height());
}



} // namespace

int main(int argc, char *argv[])
{
    qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");
    TApplication app(argc, argv);
    ErrorReport::setRecording(true);
    CreateWindows();
    Control1->show();
    idleFor(1500);
    TViewport3D *view = Vimorella1->Viewport3D;
    Vimorella1->Timer1->stop();
    Vimorella1->resize(945, 663);
    idleFor(300);
    const QStringList args = app.arguments();
    if (const int strip = args.indexOf(QStringLiteral("--transitions-strip")); strip > 0 && strip + 1 < args.size()) {
        saveTransitionStrip(view, args.at(strip + 1));
        DestroyWindows();
        return 0;
    }
    if (args.contains(QStringLiteral("--transitions"))) {
        std::printf("Stage window %dx%d, transitions on the staged cube:\n", view->width(), view->height());
        printTransitionFrames(view);
        DestroyWindows();
        return 0;
    }
    std::printf("Memory of the program at rest: %s\n", qPrintable(statusField("VmRSS:")));

    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    {
        const QByteArray bytes = jpeg(photograph());
        QFile f(photo);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
    }
    QFile file(photo);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    std::printf("Stage window %dx%d, picture 4000x3000 JPEG q90 (%.2f MB)\n", view->width(), view->height(),
                bytes.size() / 1e6);

    // The picture step, until the texture is on the GPU: decoded on a worker, then the
    // next frame uploads it. The user-interface thread's longest block during the step is
    // taken with a probe timer.
    // Beside it, how late a thread that only sleeps woke up during the same steps: the floor
    // that the machine's scheduler sets for any thread's block.
    WakeFloorProbe floor;
    double longestFloor = 0;
    const auto pictureStep = [&](double *longestBlock, const std::function<void()> &step,
                                 const std::function<void()> &between) {
        UiBlockProbe probe;
        std::vector<double> blocks, times;
        for (int run = 0; run < 8; ++run) { // the first is a warm-up
            between();
            // Waits on the material's change and the frame after it, not by polling: a
            // polling loop would take a core from the workers it waits for.
            TMaterialSource *material = Vimorella1->MaterialForShapeIndex(Vimorella1->SHAPE_FLG);
            QEventLoop loop;
            QMetaObject::Connection frameDone;
            const QMetaObject::Connection applied = QObject::connect(material, &TMaterialSource::changed, &loop, [&] {
                // The frame that uploaded it: the view lets the material drop its CPU copy
                // of the levels then.
                frameDone = QObject::connect(view, &TViewport3D::frameSwapped, &loop, [&] {
                    if (material->picture().levels.isEmpty())
                        loop.quit();
                });
            });
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            QElapsedTimer clock;
            clock.start();
            probe.start();
            floor.reset();
            step();
            loop.exec();
            const double block = probe.stop();
            if (run > 0) {
                times.push_back(clock.nsecsElapsed() / 1e6);
                blocks.push_back(block);
                longestFloor = std::max(longestFloor, floor.longestMs());
            }
            QObject::disconnect(applied);
            QObject::disconnect(frameDone);
        }
        *longestBlock = *std::max_element(blocks.begin(), blocks.end());
        return percentile(times, 0.5);
    };
    // A picture chosen on its own: read when it is asked for.
    const auto loadStep = [&](double *longestBlock) {
        return pictureStep(longestBlock, [&] { Vimorella1->LoadPicture(photo); }, [] {});
    };
    // The slide show's step, a display time after the last one: its picture has been made
    // ready in the meantime. Two files, so each step changes the picture.
    QStringList show;
    for (const char *name : {"show1.jpg", "show2.jpg"}) {
        show.append(dir.filePath(QLatin1String(name)));
        QFile::copy(photo, show.last());
    }
    // A picture the Open dialog pointed at before it was opened: a person's double-click on
    // it, or a click and then Open, leaves at least 150 ms between the two.
    const auto pointedStep = [&](double *longestBlock) {
        return pictureStep(longestBlock, [&] { Vimorella1->LoadPicture(photo); }, [&] {
            Vimorella1->PrepareAhead(photo);
            idleFor(150);
        });
    };
    const auto showStep = [&](double *longestBlock) {
        for (int i = 0; i < show.size(); ++i)
            Vimorella1->PICTURE_ARR[size_t(i)] = show.at(i);
        Vimorella1->PICTURE_CTN = int(show.size());
        Vimorella1->CURPATH_CTN = 0;
        return pictureStep(longestBlock, [&] { Vimorella1->Timer1Timer(); }, [&] {
            // A display time is seconds; the picture ahead is ready well within one.
            for (int i = 0; i < 200 && Vimorella1->PictureLoadsPending() > 0; ++i)
                idleFor(5);
            idleFor(300);
        });
    };
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> rgbx(size_t(4000) * 3000 * 4);
    const auto bareDecode = [&] {
        tjDecompress2(tj, reinterpret_cast<const unsigned char *>(bytes.constData()), unsigned(bytes.size()),
                      rgbx.data(), 4000, 0, 3000, TJPF_RGBX, 0);
    };
    // What a picture chosen alone cannot go below: its decode at the size the stage draws
    // (TurboJPEG scales while it decodes) and then the frame that uploads and shows it.
    const QSize drawn = Imaging::drawnSize(QSize(4000, 3000));
    const auto drawnDecode = [&] {
        tjDecompress2(tj, reinterpret_cast<const unsigned char *>(bytes.constData()), unsigned(bytes.size()),
                      rgbx.data(), drawn.width(), 0, drawn.height(), TJPF_RGBX, 0);
    };
    for (int burning = 0; burning < 2; ++burning) {
        std::unique_ptr<CpuBurners> burners;
        if (burning)
            burners = std::make_unique<CpuBurners>(2);
        double longestBlock = 0, longestShowBlock = 0, longestPointedBlock = 0;
        longestFloor = 0;
        const double step = loadStep(&longestBlock);
        const double showStepMs = showStep(&longestShowBlock);
        const double pointedStepMs = pointedStep(&longestPointedBlock);
        const double bare = medianMs(7, bareDecode);
        // The same on a worker while the stage keeps drawing, as a step's decode runs.
        const double bareMoving = medianOnWorkerMs(7, bareDecode);
        // The picture's own share of that thread's work: a frame that uploads a new picture
        // against the same frame without one.
        std::vector<double> withUpload, without;
        for (int i = 0; i < 5; ++i) {
            Vimorella1->LoadPicture(photo);
            while (Vimorella1->PictureLoadsPending() > 0)
                idleFor(2);
            QElapsedTimer clock;
            clock.start();
            view->grabFramebuffer();
            withUpload.push_back(clock.nsecsElapsed() / 1e6);
            clock.start();
            view->grabFramebuffer();
            without.push_back(clock.nsecsElapsed() / 1e6);
        }
        // On a worker while the stage draws, as in a step.
        const double drawnDecodeMs = medianOnWorkerMs(7, drawnDecode);
        const double floorMs = drawnDecodeMs + percentile(withUpload, 0.5);
        std::printf("%s\n", burning ? "With two CPU-burning threads:" : "Idle:");
        std::printf("  TurboJPEG bare full decode into RGBX:        median %.1f ms (anchor); on a worker with the "
                    "stage drawing %.1f ms\n",
                    bare, bareMoving);
        std::printf("  slide-show step (timer until on the GPU):    median %.1f ms; step / bare decode %.2f "
                    "(goal <= 1.00)\n",
                    showStepMs, showStepMs / bare);
        std::printf("  a picture chosen alone (LoadPicture until on the GPU): median %.1f ms; step / bare decode "
                    "%.2f (goal <= 1.00); against the decode with the stage drawing %.2f\n",
                    step, step / bare, step / bareMoving);
        std::printf("  its floor, the decode at the drawn size %dx%d (%.1f ms) and then a frame with its upload: "
                    "%.1f ms; picture chosen alone / floor %.2f\n",
                    drawn.width(), drawn.height(), drawnDecodeMs, floorMs, step / floorMs);
        std::printf("  the same picture pointed at in the Open dialog first (opened 150 ms later): median %.1f ms; "
                    "step / bare decode %.2f (goal <= 1.00)\n",
                    pointedStepMs, pointedStepMs / bare);
        std::printf("  longest user-interface block during a step: %.1f ms in the slide show, %.1f ms for a "
                    "picture chosen alone, %.1f ms for one pointed at first (goal <= 8 ms)\n",
                    longestShowBlock, longestBlock, longestPointedBlock);
        std::printf("  a thread that only sleeps 1 ms at a time woke up as much as %.1f ms late during the same "
                    "steps\n",
                    longestFloor);
        std::printf("  of a frame, the upload of the prepared picture: %.1f ms (frame %.1f ms with it, %.1f ms "
                    "without; medians)\n",
                    percentile(withUpload, 0.5) - percentile(without, 0.5), percentile(withUpload, 0.5),
                    percentile(without, 0.5));
    }
    tjDestroy(tj);
    rgbx = {};

    // Frame time with the animation running, frames drawn back to back.
    Vimorella1->resize(945, 663);
    {
        // Drawing alone, into the view's own framebuffer and read back, without the
        // window's composition.
        std::vector<double> drawn;
        for (int i = 0; i < 60; ++i) {
            QElapsedTimer clock;
            clock.start();
            view->grabFramebuffer();
            drawn.push_back(clock.nsecsElapsed() / 1e6);
        }
        std::printf("Drawing one frame (render and read back): median %.2f ms\n", percentile(drawn, 0.5));
    }
    idleFor(300);
    const std::vector<double> frames = backToBackFrames(view, 300);
    std::printf("Frame time at %dx%d, animation running: median %.2f ms, 95th percentile %.2f ms over %zu frames "
                "(goal: median < 16.7 ms)\n",
                view->width(), view->height(), percentile(frames, 0.5), percentile(frames, 0.95), frames.size());

    // CPU share of the running show: the animation alone, then with the slide show of the
    // seven big pictures at a picture a second.
    {
        const double cpu0 = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        idleFor(10000);
        std::printf("CPU share, animation only: %.0f%% of one core\n",
                    100.0 * (processCpuSeconds() - cpu0) / (wall.nsecsElapsed() / 1e9));
    }

    // Memory after a 4000 x 3000 picture on each of the seven materials, from here on: the
    // benchmark's own buffers are given back and the peak is reset first.
    malloc_trim(0);
    {
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        if (clearRefs.open(QIODevice::WriteOnly))
            clearRefs.write("5");
    }
    std::printf("Memory before the seven pictures: %s\n", qPrintable(statusField("VmRSS:")));
    using Handler = void (TVimorella1::*)(QObject *);
    const Handler handlers[] = {&TVimorella1::Cube1DblClick,   &TVimorella1::Sphere1DblClick,
                                &TVimorella1::Cone1DblClick,   &TVimorella1::RoundCube1DblClick,
                                &TVimorella1::Disk1DblClick,   &TVimorella1::Text3D1DblClick,
                                &TVimorella1::Plane1DblClick};
    for (int i = 0; i < 7; ++i) {
        const QString path = dir.filePath(QStringLiteral("photo%1.jpg").arg(i));
        QFile::copy(photo, path);
        Vimorella1->PICTURE_ARR[size_t(i)] = path;
        (Vimorella1->*handlers[i])(nullptr);
        Vimorella1->LoadPicture(path);
        while (Vimorella1->PictureLoadsPending() > 0)
            idleFor(5);
        waitForFrame(view);
    }
    Vimorella1->Cube1DblClick();
    waitForFrame(view);
    std::printf("Memory with seven 4000x3000 pictures on the materials: peak (VmHWM) %s (goal <= 400 MB), "
                "now (VmRSS) %s\n",
                qPrintable(statusField("VmHWM:")), qPrintable(statusField("VmRSS:")));

    {
        Vimorella1->PICTURE_CTN = 7;
        Vimorella1->CURPATH_CTN = 0;
        Vimorella1->Timer1->setInterval(1000);
        Vimorella1->Timer1->start();
        const double cpu0 = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        idleFor(10000);
        std::printf("CPU share, animation and a 4000x3000 picture every second: %.0f%% of one core\n",
                    100.0 * (processCpuSeconds() - cpu0) / (wall.nsecsElapsed() / 1e9));
        Vimorella1->Timer1->stop();
    }
    std::printf("Peak memory at the end (VmHWM): %s\n", qPrintable(statusField("VmHWM:")));

    DestroyWindows();
    return 0;
}
