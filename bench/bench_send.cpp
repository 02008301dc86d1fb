// Sends a 4000 x 3000 photograph from this process to another instance on loopback and
// prints the time from SendPicture until the receiver has drawn its new texture, beside the
// PNG encode and decode times and Qt's PNG writer at its default settings. The Send window
// makes the PNG while it looks for peers; the send is also timed with a picture changed just
// before it, when the PNG is made at the send.
// The encode and decode are each timed alone on the user-interface thread (this side's stage
// stands still meanwhile) and on a worker with both stages drawing, as they run in a send.
// Goals: the whole send at most 1.3 x (encode + decode); the receiving side's user-interface
// thread never blocked more than 8 ms during a receive, printed beside how late a thread of
// the receiver's that only sleeps woke up meanwhile (the floor no work of the interface's own
// can go below) and less the time the thread waited for a core in it, by the scheduler's own
// account (what the program's work made it late); the encode at most a quarter of the default writer's time, its PNG at most
// 1.3 x the default's size. Taken idle and with two CPU-burning threads of the benchmark's
// own.
// Run under a virtual display; `bench_send --receive` is the other process.
#include "BenchSupport.h"

#include "app/Application.h"
#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/imaging/Imaging.h"
#include "platform/imaging/PictureTask.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringAppProfile.h"

#include <QComboBox>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <cstdio>

namespace {

int receive()
{
    CreateWindows();
    Control1->show();
    // Without a window manager both processes' windows open at the same place, and a stage
    // that is fully covered draws nothing (its picture is drawn once it is seen again).
    Vimorella1->move(Vimorella1->x() + 320, Vimorella1->y() + 240);
    idleFor(500);
    // The longest block of this side's user-interface thread from one picture to the next,
    // reported once the new picture has been drawn (its texture is on the GPU then).
    static UiBlockProbe probe;
    static WakeFloorProbe floor;
    probe.start();
    QObject::connect(Vimorella1->LightMaterialSource1, &TMaterialSource::changed, [] {
        auto *view = Vimorella1->Viewport3D;
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(view, &TViewport3D::frameSwapped, view, [connection] {
            QObject::disconnect(*connection);
            const double block = probe.stop();
            std::printf("RECEIVED %.1f %.1f %.1f\n", block, floor.longestMs(), probe.longestOwnMs());
            std::fflush(stdout);
            probe.start();
            floor.reset();
        });
        view->requestFrame();
    });
    // The anchor: the longest block in each second, whether or not a picture comes.
    static UiBlockProbe windowProbe;
    static WakeFloorProbe windowFloor;
    windowProbe.start();
    auto *window = new QTimer(qApp);
    QObject::connect(window, &QTimer::timeout, [] {
        const double block = windowProbe.stop();
        std::printf("WINDOW %.1f %.1f\n", block, windowFloor.longestMs());
        std::fflush(stdout);
        windowProbe.start();
        windowFloor.reset();
    });
    window->start(1000);
    std::printf("READY %s\n", qPrintable(Vimorella1->TetheringAppProfile1->Text()));
    std::fflush(stdout);
    QTimer::singleShot(180000, qApp, &QCoreApplication::quit);
    return qApp->exec();
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");
    TApplication app(argc, argv);
    ErrorReport::setRecording(true);
    if (app.arguments().contains(QStringLiteral("--receive")))
        return receive();

    QProcess receiver;
    receiver.setProcessChannelMode(QProcess::SeparateChannels);
    receiver.start(app.applicationFilePath(), {QStringLiteral("--receive")});
    if (!receiver.waitForStarted(10000))
        return 1;
    QString receiverText;
    for (int i = 0; i < 100 && receiverText.isEmpty(); ++i) {
        receiver.waitForReadyRead(200);
        while (receiver.canReadLine()) {
            const QString line = QString::fromUtf8(receiver.readLine()).trimmed();
            if (line.startsWith(QLatin1String("READY ")))
                receiverText = line.mid(6);
        }
    }
    if (receiverText.isEmpty()) {
        std::printf("the receiving instance did not start\n");
        return 1;
    }

    CreateWindows();
    Control1->show();
    idleFor(500);
    const QImage photo = [] {
        QImage image;
        const QByteArray bytes = jpeg(photograph());
        Imaging::loadPictureData(bytes, &image);
        return image;
    }();
    Vimorella1->LightMaterialSource1->setTexture(photo);
    Vimorella1->Cube1DblClick();

    SetSend1->FindNetBtnClick();
    int index = -1;
    for (int i = 0; i < 150 && index < 0; ++i) {
        idleFor(100);
        index = SetSend1->CMBUSERS->findText(receiverText);
    }
    if (index < 0) {
        std::printf("the receiving instance was not found\n");
        return 1;
    }
    SetSend1->CMBUSERS->setCurrentIndex(index);

    // The receiver at rest, with both stages running and nothing sent: its longest block
    // in each of three seconds, and a bare thread's longest late wake-up in them.
    const auto restingBlock = [&](double *floor) {
        double longest = 0;
        *floor = 0;
        int windows = 0;
        QElapsedTimer clock;
        clock.start();
        while (windows < 4 && clock.elapsed() < 10000) {
            receiver.waitForReadyRead(20);
            QCoreApplication::processEvents();
            while (receiver.canReadLine()) {
                const QByteArray line = receiver.readLine().trimmed();
                // The first window may hold the end of the last receive.
                if (line.startsWith("WINDOW") && windows++ > 0) {
                    const QList<QByteArray> figures = line.mid(7).split(' ');
                    longest = std::max(longest, figures.value(0).toDouble());
                    *floor = std::max(*floor, figures.value(1).toDouble());
                }
            }
        }
        return longest;
    };

    const auto sendOnce = [&](double *receiverBlock, double *receiverFloor, double *receiverOwn) {
        QElapsedTimer clock;
        clock.start();
        Vimorella1->SendPicture();
        bool received = false;
        while (!received && clock.elapsed() < 60000) {
            receiver.waitForReadyRead(20);
            QCoreApplication::processEvents();
            while (receiver.canReadLine()) {
                const QByteArray line = receiver.readLine().trimmed();
                if (line.startsWith("RECEIVED")) {
                    received = true;
                    const QList<QByteArray> figures = line.mid(9).split(' ');
                    *receiverBlock = figures.value(0).toDouble();
                    *receiverFloor = figures.value(1).toDouble();
                    *receiverOwn = figures.value(2).toDouble();
                }
            }
        }
        return received ? clock.nsecsElapsed() / 1e6 : -1.0;
    };

    std::printf("Send of a 4000x3000 photograph to another process on loopback (median of 3):\n");
    const Imaging::Picture picture = Vimorella1->LightMaterialSource1->picture();
    for (int burning = 0; burning < 2; ++burning) {
        std::unique_ptr<CpuBurners> burners;
        if (burning)
            burners = std::make_unique<CpuBurners>(2);
        std::vector<double> totals, colds, blocks, floors, owns;
        double restingFloor = 0;
        const double resting = restingBlock(&restingFloor);
        for (int run = 0; run < 6; ++run) {
            const bool cold = run >= 3;
            // A texture set anew is a picture whose PNG nobody has made yet.
            if (cold)
                Vimorella1->LightMaterialSource1->setTexture(picture);
            double block = 0, floor = 0, own = 0;
            const double total = sendOnce(&block, &floor, &own);
            if (total < 0) {
                std::printf("the picture did not arrive\n");
                return 1;
            }
            (cold ? colds : totals).push_back(total);
            blocks.push_back(block);
            floors.push_back(floor);
            owns.push_back(own);
        }
        std::sort(totals.begin(), totals.end());
        std::sort(colds.begin(), colds.end());
        const double total = totals[totals.size() / 2];
        const double coldTotal = colds[colds.size() / 2];
        // The sender's work (the whole picture to PNG) and the receiver's (the PNG to a
        // picture at the drawn size), each alone: on this thread, which holds this side's
        // stage still meanwhile, and on a worker while both stages keep drawing, as during
        // a send.
        QByteArray png;
        const auto encodeWork = [&] { png = Imaging::encodePng(Imaging::wholePicture(picture)); };
        const auto decodeWork = [&] {
            Imaging::Picture received;
            Imaging::preparePictureData(png, &received);
        };
        const double encode = medianMs(3, encodeWork);
        const double decode = medianMs(3, decodeWork);
        const double encodeMoving = medianOnWorkerMs(3, encodeWork);
        const double decodeMoving = medianOnWorkerMs(3, decodeWork);
        std::printf("%s\n", burning ? "With two CPU-burning threads in the sending process:" : "Idle:");
        std::printf("  SendPicture until the receiver's texture is drawn: %.0f ms; "
                    "with the PNG made at the send: %.0f ms\n",
                    total, coldTotal);
        std::printf("  PNG encode %.0f ms (%.2f MB), decode at the drawn size %.0f ms; "
                    "send / (encode + decode) = %.2f, made at the send %.2f (goal <= 1.3)\n",
                    encode, png.size() / 1e6, decode, total / (encode + decode), coldTotal / (encode + decode));
        std::printf("  the same with both stages drawing: encode %.0f ms, decode %.0f ms; "
                    "send / (encode + decode) = %.2f, made at the send %.2f (goal <= 1.3)\n",
                    encodeMoving, decodeMoving, total / (encodeMoving + decodeMoving),
                    coldTotal / (encodeMoving + decodeMoving));
        const double block = *std::max_element(blocks.begin(), blocks.end());
        const double floor = *std::max_element(floors.begin(), floors.end());
        std::printf("  receiver's longest user-interface block during a receive: %.1f ms (goal <= 8 ms); "
                    "at rest, both stages running: %.1f ms; ratio %.2f\n",
                    block, resting, resting > 0 ? block / resting : 0.0);
        std::printf("  a thread of the receiver's that only sleeps 1 ms at a time woke up as much as %.1f ms "
                    "late in the same receives (%.1f ms at rest): the block is %.2f x that floor\n",
                    floor, restingFloor, floor > 0 ? block / floor : 0.0);
        const double own = *std::max_element(owns.begin(), owns.end());
        if (own >= 0)
            std::printf("  the same blocks less the time the receiver's user-interface thread waited for a core in "
                        "them (the scheduler's account): at most %.1f ms (goal <= 8 ms)\n",
                        own);
        QStringList each;
        for (size_t i = 0; i < blocks.size(); ++i)
            each << QStringLiteral("%1/%2/%3").arg(blocks[i], 0, 'f', 1).arg(floors[i], 0, 'f', 1).arg(owns[i], 0, 'f', 1);
        std::printf("  block / that floor / block less the wait for a core, in each receive, in order (the last three "
                    "made at the send): %s ms\n",
                    qPrintable(each.join(QStringLiteral(", "))));
    }

    QByteArray png = Imaging::encodePng(photo);
    const double encode = medianMs(1, [&] { png = Imaging::encodePng(photo); });
    QByteArray qtPng;
    const double qtEncode = medianMs(1, [&] {
        qtPng.clear();
        QBuffer buffer(&qtPng);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "PNG");
    });
    std::printf("  Qt's PNG writer, default settings: %.0f ms (%.2f MB); encode ratio %.2f (goal <= 0.25), "
                "size ratio %.2f (goal <= 1.3)\n",
                qtEncode, qtPng.size() / 1e6, encode / qtEncode, double(png.size()) / qtPng.size());

    receiver.terminate();
    receiver.waitForFinished(5000);
    DestroyWindows();
    return 0;
}
