// Prints encodePng's time and size on a 4000 x 3000 photograph against Qt's
// PNG writer at its default settings, and how long each PNG takes to decode.
// Goals: at most a quarter of the default's time, at most 1.3 x its size.
#include "platform/imaging/Imaging.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "BenchSupport.h"

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    Imaging::keepPictureMemory();   // as the program runs

    // The photograph as a texture holds it: decoded from a quality-90 JPEG,
    // so it carries JPEG's own texture as well as the noise.
    QImage photo;
    if (!Imaging::loadPictureData(jpeg(photograph()), &photo)) {
        std::fprintf(stderr, "cannot make the photograph\n");
        return 1;
    }
    std::printf("Picture %d x %d, format %d\n", photo.width(), photo.height(), int(photo.format()));

    QByteArray ours;
    const double oursMs = medianMs(5, [&] { ours = Imaging::encodePng(photo); });

    QByteArray qtDefault;
    const double qtMs = medianMs(3, [&] {
        qtDefault.clear();
        QBuffer buffer(&qtDefault);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        writer.write(photo);
    });

    QImage decoded;
    const double oursDecodeMs = medianMs(5, [&] { decoded.loadFromData(ours, "png"); });
    const bool same = decoded.convertToFormat(photo.format()) == photo;
    const double qtDecodeMs = medianMs(5, [&] { decoded.loadFromData(qtDefault, "png"); });

    std::printf("encodePng:              %8.1f ms  %6.2f MB\n", oursMs, ours.size() / 1e6);
    std::printf("QImageWriter default:   %8.1f ms  %6.2f MB\n", qtMs, qtDefault.size() / 1e6);
    std::printf("time ratio  %.3f  (goal <= 0.25)\n", oursMs / qtMs);
    std::printf("size ratio  %.3f  (goal <= 1.30)\n", double(ours.size()) / qtDefault.size());
    std::printf("decode (Qt reader): ours %.1f ms, default's %.1f ms\n", oursDecodeMs, qtDecodeMs);
    std::printf("round trip exact: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
