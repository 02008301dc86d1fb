/*
 * Builds pictures, PNG and WAV bytes and temporary files for tests, and checks what a program drew
 * by sampling pixels. The makers are layered: a filled image is encoded to bytes, those bytes can
 * be patched to claim another size, and samples are wrapped into a WAV. Failures come back as
 * empty bytes, an empty path or port 0 rather than as exceptions, so a test must check for them.
 * Two helpers serve network tests: a POST that waits for its reply and a search for an unused
 * port.
 */
#include "testutils.h"

#include <QPoint>

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPixmap>
#include <QScreen>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtMath>

namespace TestUtils {

QImage filledPicture(QSize size, QColor colour, QImage::Format format)
{
    QImage image(size, format);
    image.fill(colour);
    return image;
}

QByteArray imageBytes(const QImage &image, const char *format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        qWarning() << "cannot encode" << format << writer.errorString();
        return {};
    }
    return bytes;
}

QByteArray pngOf(QSize size, QColor colour, QImage::Format format)
{
    return imageBytes(filledPicture(size, colour, format), "png");
}

// Only the header changes; the compressed pixels stay those of the original picture, so a decoder
// learns of the mismatch after it has accepted the claimed size. In an ordinary PNG "IHDR" sits at
// offset 12, which puts width at 16, height at 20 and the CRC at 29.
QByteArray pngClaiming(const QByteArray &png, quint32 width, quint32 height)
{
    QByteArray out = png;
    // The IHDR chunk comes first: its type, then width and height, 13 bytes of data and
    // the CRC of type and data.
    const qsizetype ihdr = out.indexOf("IHDR");
    if (ihdr < 0 || out.size() < ihdr + 4 + 13 + 4)
        return {};
    qToBigEndian(width, out.data() + ihdr + 4);
    qToBigEndian(height, out.data() + ihdr + 8);
    // Must follow both size writes, since the CRC covers them; with a stale one a decoder would
    // reject the chunk before looking at the size.
    qToBigEndian(crc32(out.mid(ihdr, 4 + 13)), out.data() + ihdr + 4 + 13);
    return out;
}

// Works bit by bit, low bit first: 0u - (crc & 1u) is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied without a branch. Empty input gives 0.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Samples every third pixel both ways, so a 30 by 30 area costs 100 reads. The area must lie
// inside the image; an empty one gives 0.0.
double greenShare(const QImage &screen, const QRect &area)
{
    int green = 0;
    int all = 0;
    for (int y = area.top(); y <= area.bottom(); y += 3)
        for (int x = area.left(); x <= area.right(); x += 3) {
            const QRgb p = screen.pixel(x, y);
            ++all;
            if (qGreen(p) > 90 && qGreen(p) > qRed(p) + 50 && qGreen(p) > qBlue(p) + 50)
                ++green;
        }
    return all ? double(green) / all : 0.0;
}

QImage grabScreen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

QByteArray wavTone(int milliseconds, int rate)
{
    // Widened before multiplying, so a long tone at a high rate does not overflow int.
    std::vector<qint16> samples(size_t(rate) * size_t(milliseconds) / 1000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = qint16(3000 * qSin(2 * M_PI * 440 * double(i) / rate));
    return wavFile(samples, rate);
}

QByteArray wavFile(const std::vector<qint16> &samples, int rate)
{
    QByteArray data(int(samples.size() * 2), Qt::Uninitialized);
    for (size_t i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(samples[i], data.data() + 2 * i);
    QByteArray wav;
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    // 36 is the 44-byte header less the 8 bytes that the RIFF size leaves out: 100 samples make
    // 200 data bytes, a size field of 236 and a file of 244.
    wav += "RIFF"; u32(36 + quint32(data.size())); wav += "WAVE";
    wav += "fmt "; u32(16); u16(1); u16(1); u32(quint32(rate)); u32(quint32(rate) * 2); u16(2); u16(16);
    wav += "data"; u32(quint32(data.size())); wav += data;
    return wav;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString fileIn(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    return writeFile(path, bytes) ? path : QString();
}

bool near(const QColor &a, const QColor &b, int tolerance, Alpha alpha)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance
        && (alpha == Alpha::Ignored || qAbs(a.alpha() - b.alpha()) <= tolerance);
}

// An empty result means a match. An 80 by 60 image is read at (10, 10), (70, 10), (10, 50) and
// (70, 50), away from the seams where scaling blends colours.
QString quadrantsDiffer(const QImage &image)
{
    const int w = image.width(), h = image.height();
    const struct { QPoint at; QColor colour; } expected[] = {
        {{w / 8, h / 6}, QColor(255, 0, 0)},
        {{w - w / 8, h / 6}, QColor(0, 255, 0)},
        {{w / 8, h - h / 6}, QColor(0, 0, 255)},
        {{w - w / 8, h - h / 6}, QColor(255, 255, 255)},
    };
    QString differs;
    for (const auto &e : expected) {
        const QColor actual = image.pixelColor(e.at);
        if (!near(actual, e.colour))
            differs += QStringLiteral("(%1, %2): %3 expected %4; ").arg(e.at.x()).arg(e.at.y())
                           .arg(describe(actual), describe(e.colour));
    }
    return differs;
}

QString describe(const QColor &c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

QNetworkReply *postToLocalSend(QNetworkAccessManager &net, const QUrl &url, const QByteArray &body,
                               const QString &contentType)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Lets a server with a self-signed certificate be reached.
    ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(ssl);
    QNetworkReply *reply = net.post(request, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    // Runs a local event loop for up to 20 seconds. The reply is returned even when that time runs
    // out, so the caller checks whether it finished.
    done.wait(20000);
    return reply;
}

} // namespace TestUtils

namespace TestPorts {

// Port 0 makes the system choose. The probe closes on return, so the number is not reserved and
// should be used soon.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace TestPorts
