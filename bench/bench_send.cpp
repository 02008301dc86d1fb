// Sends a 4000 x 3000 photograph from this process to another instance on loopback and
// prints the time from SendPicture until the receiver has replaced its texture, beside the
// PNG encode and decode times and Qt's PNG writer at its default settings.
// Goals: the whole send at most 1.3 x (encode + decode); the encode at most a quarter of
// the default writer's time, its PNG at most 1.3 x the default's size.
// Run under a virtual display; `bench_send --receive` is the other process.
#include "BenchSupport.h"

#include "app/Application.h"
#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/imaging/Imaging.h"
#include "platform/scene/TLightMaterialSource.h"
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
    idleFor(500);
    QObject::connect(Vimorella1->LightMaterialSource1, &TMaterialSource::changed, [] {
        std::printf("RECEIVED\n");
        std::fflush(stdout);
    });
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

    std::vector<double> totals;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer clock;
        clock.start();
        Vimorella1->SendPicture();
        bool received = false;
        while (!received && clock.elapsed() < 60000) {
            receiver.waitForReadyRead(20);
            QCoreApplication::processEvents();
            while (receiver.canReadLine())
                received = received || receiver.readLine().startsWith("RECEIVED");
        }
        if (!received) {
            std::printf("the picture did not arrive\n");
            return 1;
        }
        totals.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(totals.begin(), totals.end());
    const double total = totals[totals.size() / 2];

    QByteArray png;
    const double encode = medianMs(3, [&] { png = Imaging::encodePng(photo); });
    const double decode = medianMs(3, [&] {
        QImage image;
        Imaging::loadPictureData(png, &image);
    });
    QByteArray qtPng;
    const double qtEncode = medianMs(1, [&] {
        qtPng.clear();
        QBuffer buffer(&qtPng);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "PNG");
    });

    std::printf("Send of a 4000x3000 photograph to another process on loopback (median of 3):\n");
    std::printf("  SendPicture until the receiver's texture is replaced: %.0f ms\n", total);
    std::printf("  PNG encode %.0f ms (%.2f MB), PNG decode %.0f ms; send / (encode + decode) = %.2f (goal <= 1.3)\n",
                encode, png.size() / 1e6, decode, total / (encode + decode));
    std::printf("  Qt's PNG writer, default settings: %.0f ms (%.2f MB); encode ratio %.2f (goal <= 0.25), "
                "size ratio %.2f (goal <= 1.3)\n",
                qtEncode, qtPng.size() / 1e6, encode / qtEncode, double(png.size()) / qtPng.size());

    receiver.terminate();
    receiver.waitForFinished(5000);
    DestroyWindows();
    return 0;
}
