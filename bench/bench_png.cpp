// Prints encodePng's time and size on a 4000 x 3000 photograph against Qt's
// PNG writer at its default settings, and how long each PNG takes to decode.
// Goals: at most a quarter of the default's time, at most 1.3 x its size.
#include "Imaging.h"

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

namespace {

// Something that compresses like a photograph: smooth gradients with sensor
// noise on top, never flat, never pure noise.
inline QImage photograph(int width = 4000, int height = 3000)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(12345);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(random.bounded(25)) - 12;
            const int r = x * 255 / width + n;
            const int g = y * 255 / height + n / 2;
            const int b = ((x / 7 + y / 5) % 256 + 255 - x * 255 / width) / 2 - n;
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    return image;
}

inline QByteArray jpeg(const QImage &image, int quality = 90)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

// Median wall time in milliseconds of `runs` calls, after one warm-up call.
inline double medianMs(int runs, const std::function<void()> &work)
{
    work();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);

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
