#include <QtTest>

#include <QBuffer>
#include <QtEndian>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/imaging/Imaging.h"
#include "platform/imaging/JxrHelperClient.h"
#include "platform/imaging/PictureHelperClient.h"
#include "platform/imaging/PngDecoder.h"
#ifdef VIMORELLA_HAVE_ISAL
#include "platform/imaging/PngRows.h"
#endif
#include "testpaths.h"
#include "testutils.h"

#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

Q_DECLARE_METATYPE(QImage::Format)

using namespace TestUtils;

namespace {

// Returns an empty array when the fixture cannot be opened. loadsPhoneFormats() checks for that
// first, so an absent fixture shows up there as itself and not as a decoding failure.
QByteArray phoneFixture(const QString &name)
{
    QFile file(QStringLiteral(VIMORELLA_FIXTURE_DIR "/phone/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Four distinct corners, so every orientation can be told apart: red top
// left, green top right, blue bottom left, white bottom right.
QImage cornerPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The split is at half the size, rounded down: 40 x 20 changes colour at x = 20 and y
            // = 10. At 1 x 1 both halves are 0, so the one pixel counts as right and bottom and
            // comes out white.
            const bool right = x >= width / 2, bottom = y >= height / 2;
            QRgb c = !right && !bottom ? qRgb(255, 0, 0)
                   : right && !bottom  ? qRgb(0, 255, 0)
                   : !right && bottom  ? qRgb(0, 0, 255)
                                       : qRgb(255, 255, 255);
            image.setPixel(x, y, c);
        }
    }
    return image;
}

// Noise from a fixed seed, so two calls with the same arguments give identical pixels.
// damagedJpegShowsWhatDecodes() needs this, as it builds the undamaged picture again instead of
// getting it from its table.
QImage noisePicture(int width, int height, bool alpha, quint32 seed = 7)
{
    QRandomGenerator random(seed);
    QImage image(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    for (int y = 0; y < height; ++y) {
        auto *line = image.scanLine(y);
        for (int x = 0; x < width * 4; ++x)
            line[x] = uchar(random.bounded(256));
        // RGBX8888 expects its unused fourth byte to be 255. Leaving noise there would make
        // comparisons and conversions of opaque pictures depend on bytes that are not part of the
        // picture.
        if (!alpha)
            for (int x = 0; x < width; ++x)
                line[x * 4 + 3] = 255;
    }
    return image;
}

// Qt reads GIF but does not write it. This writes the picture's first 100
// colours with a clear code every 100 pixels, so every LZW code stays 8 bits
// wide and the stream is just the palette indices.
QByteArray gifOf(const QImage &image)
{
    QList<QRgb> palette;
    QByteArray indices;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            qsizetype i = palette.indexOf(c);
            if (i < 0) {
                // A picture with a 101st colour gives an empty array instead of a wrong GIF.
                // cornerPicture() has four colours at most, so it stays far below this.
                if (palette.size() == 100)
                    return {};
                i = palette.size();
                palette.append(c);
            }
            indices.append(char(i));
        }
    }
    // GIF stores its 16-bit numbers low byte first, so 300 goes out as 0x2C 0x01.
    auto put16 = [](QByteArray &b, int v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
    QByteArray gif("GIF89a");
    put16(gif, image.width());
    put16(gif, image.height());
    gif.append(char(0xE6)).append('\0').append('\0'); // 128-entry global palette
    // The palette is padded with black to its full 128 entries even when four are used. The
    // decoder skips by the declared size, and gifBomb() counts on the same fixed 384 bytes.
    for (int i = 0; i < 128; ++i) {
        const QRgb c = i < palette.size() ? palette[i] : 0;
        gif.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
    }
    // The image block sits at 0, 0 with the same size as the screen. The zero flag byte after it
    // means no local palette and no interlacing, so the global palette applies and the rows follow
    // in order.
    gif.append(',');
    put16(gif, 0);
    put16(gif, 0);
    put16(gif, image.width());
    put16(gif, image.height());
    gif.append('\0');
    gif.append(char(7)); // minimum code size: clear = 128, end = 129
    QByteArray codes;
    for (qsizetype i = 0; i < indices.size(); ++i) {
        // After a clear the decoder's next free code is 130, and 100 pixels add 99 entries at
        // most, up to 228. Codes grow to 9 bits only once the table reaches 256, so clearing this
        // often keeps a code equal to one byte.
        if (i % 100 == 0)
            codes.append(char(128));
        codes.append(indices[i]);
    }
    codes.append(char(129));
    // GIF carries its codes in sub-blocks with a one-byte length, hence 255 at most. A 40 x 20
    // picture has 800 indices, 8 clears and 1 end code, 809 bytes in all, which go out as 255,
    // 255, 255 and 44. The zero byte after the loop ends the chain.
    for (qsizetype i = 0; i < codes.size(); i += 255) {
        const QByteArray block = codes.mid(i, 255);
        gif.append(char(block.size())).append(block);
    }
    gif.append('\0').append(';');
    return gif;
}

// One entry point for the tests' encodings. GIF goes to gifOf(), since Qt has no writer for it,
// and ignores the quality; other formats go to the shared test helper.
QByteArray encoded(const QImage &image, const char *format, int quality = 95)
{
    if (qstrcmp(format, "gif") == 0)
        return gifOf(image);
    return imageBytes(image, format, quality);
}

// Puts an APP1 segment with a one-entry EXIF block right behind the JPEG's two-byte start marker.
// The input must begin with that marker, so this fits JPEG bytes only. Segments already there,
// such as JFIF, are kept and follow the new one.
QByteArray withExifOrientation(const QByteArray &jpeg, int orientation, bool bigEndian = false)
{
    QByteArray tiff;
    auto put16 = [&](quint16 v) {
        if (bigEndian)
            tiff.append(char(v >> 8)).append(char(v & 0xFF));
        else
            tiff.append(char(v & 0xFF)).append(char(v >> 8));
    };
    // Built from two put16() calls, so the halves must change places with the byte order too: high
    // half first for big-endian, low half first for little-endian.
    auto put32 = [&](quint32 v) {
        if (bigEndian) {
            put16(quint16(v >> 16));
            put16(quint16(v));
        } else {
            put16(quint16(v));
            put16(quint16(v >> 16));
        }
    };
    tiff.append(bigEndian ? "MM" : "II");
    put16(42);
    put32(8);     // IFD0 right after the header
    put16(1);     // one entry
    put16(0x0112); // orientation
    put16(3);     // SHORT
    put32(1);
    // A SHORT fills the first two bytes of the entry's four-byte value field in either byte order.
    // That is why the value comes first and the zero padding second, and why put32(orientation)
    // would be wrong for big-endian.
    put16(quint16(orientation));
    put16(0);
    put32(0);     // no next IFD
    QByteArray segment = QByteArray("Exif\0\0", 6) + tiff;
    // The stored length counts its own two bytes but not the marker. The TIFF part is 8 + 2 + 12 +
    // 4 = 26 bytes and the Exif prefix 6, so the segment is 32 and the length 34. It is written
    // high byte first whatever the byte order inside the EXIF block.
    const int length = segment.size() + 2;
    QByteArray app1("\xFF\xE1", 2);
    app1.append(char(length >> 8)).append(char(length & 0xFF)).append(segment);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// Drops the APP0 (JFIF) segment Qt writes, so the JPEG starts FF D8 FF DB.
QByteArray withoutApp0(const QByteArray &jpeg)
{
    // Bytes that do not have an APP0 marker right after the start marker come back unchanged, so
    // the function can be used on any JPEG.
    if (jpeg.size() < 6 || uchar(jpeg[2]) != 0xFF || uchar(jpeg[3]) != 0xE0)
        return jpeg;
    const int length = (uchar(jpeg[4]) << 8) | uchar(jpeg[5]);
    // The length counts from its own first byte at offset 4, so the next segment starts at 4 +
    // length. With a length of 16 the bytes 2 to 19 go, and the rest resumes at 20.
    return jpeg.left(2) + jpeg.mid(4 + length);
}

// Qt 6.4 cannot write CMYK; TurboJPEG can. Same corners as cornerPicture().
QByteArray cmykJpeg(int width, int height)
{
    const QImage rgb = cornerPicture(width, height);
    std::vector<uchar> cmyk(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb c = rgb.pixel(x, y);
            uchar *p = &cmyk[(std::size_t(y) * width + x) * 4];
            // Inverted, as Adobe's programs store CMYK JPEGs: 255 is no ink.
            p[0] = uchar(qRed(c));
            p[1] = uchar(qGreen(c));
            p[2] = uchar(qBlue(c));
            // Black is left at no ink, so the colour comes from the other three channels alone.
            // Red, stored as 255, 0, 0, 255, has no cyan, full magenta and full yellow.
            p[3] = 255;
        }
    }
    tjhandle handle = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    QByteArray bytes;
    // TurboJPEG allocates the output itself because the pointer starts as null, so the buffer must
    // go back through tjFree(). The bytes are copied out before that. A pitch of 0 means tightly
    // packed rows, and 4:4:4 keeps colour at full resolution so the corners stay distinct. A
    // failed compression leaves the result empty.
    if (tjCompress2(handle, cmyk.data(), width, 0, height, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 95, 0) == 0)
        bytes = QByteArray(reinterpret_cast<const char *>(jpeg), qsizetype(size));
    tjFree(jpeg);
    tjDestroy(handle);
    return bytes;
}

// Small files that declare a huge picture.
QByteArray pngBomb()
{
    // The picture data behind the claim is still 8 x 8. Taken at its word, the header would ask
    // for 10,000,000,000 pixels, or 40 GB at four bytes a pixel.
    return pngClaiming(encoded(cornerPicture(8, 8), "png"), 100000, 100000);
}

QByteArray jpegBomb()
{
    // Qt's baseline JPEG has an SOF0 segment, and patching the size there leaves the rest of the
    // file as it was. JPEG sizes are 16-bit, high byte first, so the claim has to stay below
    // 65536; 60000 is 0xEA60.
    QByteArray jpeg = encoded(cornerPicture(8, 8), "jpeg");
    const int sof = jpeg.indexOf("\xFF\xC0");
    // SOF0: marker, length (2), precision (1), height (2), width (2).
    jpeg[sof + 5] = char(0xEA);
    jpeg[sof + 6] = char(0x60); // 60000
    jpeg[sof + 7] = char(0xEA);
    jpeg[sof + 8] = char(0x60);
    return jpeg;
}

// Width and height are at offsets 18 and 22: 14 bytes of file header and the 4-byte size of the
// info header come before them. The value is copied in the machine's own byte order, which matches
// the file's on little-endian machines.
QByteArray bmpBomb(qint32 side = 100000)
{
    QByteArray bmp = encoded(cornerPicture(8, 8), "bmp");
    std::memcpy(bmp.data() + 18, &side, 4);
    std::memcpy(bmp.data() + 22, &side, 4);
    return bmp;
}

// A GIF of a few bytes whose screen and image both declare side x side pixels.
QByteArray gifBomb(quint16 side)
{
    QByteArray gif = gifOf(cornerPicture(8, 8));
    // The 13 bytes are the 6-byte signature and the 7-byte screen block, so the image block starts
    // at 13 + 384 = 397. Its comma and four position bytes put the width at + 5 and the height at
    // + 7, while the screen's own size is at 6 and 8. All four must agree for the claim to be
    // consistent.
    const int image = 13 + 3 * 128; // after the header and the global palette
    for (int at : {6, 8, image + 5, image + 7}) {
        gif[at] = char(side & 0xFF);
        gif[at + 1] = char(side >> 8);
    }
    return gif;
}

// Peak memory of the process so far, from a count taken as KiB. A peak does not fall again, so
// callers read it before and after a load and look at the growth; memory that stays below an
// earlier peak does not show. Where there is no such count it is 0, and so is the difference.
long maxResidentMiB()
{
#ifdef Q_OS_UNIX
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
#else
    return 0;
#endif
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot with the suffix _data
// fills the table for the slot of the same name, which then runs once per row, with cleanup()
// after each run. The name pairs must therefore stay in step when a test is renamed.
class TestImaging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void loadsEveryFilterFormat_data();
    void loadsEveryFilterFormat();
    void loadsJpegXr_data();
    void loadsJpegXr();
    void appliesExifOrientation_data();
    void appliesExifOrientation();
    void appliesTiffOrientation();
    void scalesDownOnlyWhenTooLarge_data();
    void scalesDownOnlyWhenTooLarge();
    void preparesAtDrawnSize_data();
    void preparesAtDrawnSize();
    void rejectsBadFiles_data();
    void rejectsBadFiles();
    void damagedJpegShowsWhatDecodes_data();
    void damagedJpegShowsWhatDecodes();
    void transparentEdgesKeepTheirColour_data();
    void transparentEdgesKeepTheirColour();
    void rejectsHelperMisbehaviour_data();
    void rejectsHelperMisbehaviour();
    void sniffsPeerData_data();
    void sniffsPeerData();
    void encodePngRoundTrips_data();
    void encodePngRoundTrips();
    void commonPngReadsAsTheGeneralDecoderDoes_data();
    void commonPngReadsAsTheGeneralDecoderDoes();
    void preparesPictureWhileItArrives_data();
    void preparesPictureWhileItArrives();
    void loadsPhoneFormats_data();
    void loadsPhoneFormats();
    void phoneHelperFailureCostsOnePicture_data();
    void phoneHelperFailureCostsOnePicture();

private:
    // Gives the path of the encoded file, or an empty string when the encoder is not installed or
    // fails. Callers take an empty path as a reason to skip, not to fail.
    QString makeWmp(const QImage &image, const QString &name, const QString &quality = QStringLiteral("1"));

    // Holds the files of all tests and is removed with the object. Rows of one test mostly reuse a
    // file name and overwrite the file of the row before, so no test may count on a file left by
    // another.
    QTemporaryDir m_dir;
    // Empty when JxrEncApp is not on the search path, in which case makeWmp() returns at once.
    QString m_jxrEncoder;
};

void TestImaging::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_jxrEncoder = QStandardPaths::findExecutable(QStringLiteral("JxrEncApp"));
}

void TestImaging::cleanup()
{
    Imaging::Detail::setJxrHelper(QString());
    Imaging::Detail::setPictureHelper(QString());
}

// JxrEncApp reads 24-bit BMP, and RGBA from TIFF; a .wmp made from either
// tests the real helper.
QString TestImaging::makeWmp(const QImage &image, const QString &name, const QString &quality)
{
    if (m_jxrEncoder.isEmpty())
        return {};
    const bool alpha = image.hasAlphaChannel();
    const QString input = m_dir.filePath(name + (alpha ? QStringLiteral(".tif") : QStringLiteral(".bmp")));
    const QString wmp = m_dir.filePath(name + QStringLiteral(".wmp"));
    // The two inputs need matching pixel layouts: a 24-bit BMP for opaque pictures and a TIFF with
    // alpha for the others. Saving without the conversion would leave the layout to whatever
    // format the caller's image happens to have.
    if (alpha ? !image.convertToFormat(QImage::Format_ARGB32).save(input, "tiff")
              : !image.convertToFormat(QImage::Format_RGB888).save(input, "bmp"))
        return {};
    QStringList arguments{QStringLiteral("-i"), input, QStringLiteral("-o"), wmp, QStringLiteral("-q"), quality};
    if (alpha)
        arguments << QStringLiteral("-c") << QStringLiteral("22"); // 32bppBGRA
    QProcess encoder;
    encoder.start(m_jxrEncoder, arguments);
    // An encoder that does not start, runs for over 20 seconds or returns an error gives an empty
    // path. waitForFinished() is also false when the process never started, so that needs no check
    // of its own.
    if (!encoder.waitForFinished(20000) || encoder.exitCode() != 0)
        return {};
    return wmp;
}

void TestImaging::loadsEveryFilterFormat_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QByteArray>("writerFormat");
    // How far a colour may be off. Formats that keep pixels exactly get 0, and the JPEG rows get
    // 40 because their compression shifts colours.
    QTest::addColumn<int>("tolerance");

    QTest::newRow("bmp") << "bmp" << QByteArray("bmp") << 0;
    QTest::newRow("ico") << "ico" << QByteArray("ico") << 0;
    QTest::newRow("jpg") << "jpg" << QByteArray("jpeg") << 40;
    QTest::newRow("jpeg") << "jpeg" << QByteArray("jpeg") << 40;
    QTest::newRow("cmyk jpg") << "jpg" << QByteArray("cmyk") << 40; // TurboJPEG hands it to Qt
    QTest::newRow("png") << "png" << QByteArray("png") << 0;
    QTest::newRow("gif") << "gif" << QByteArray("gif") << 0;
    QTest::newRow("tif") << "tif" << QByteArray("tiff") << 0;
    // An empty writer format marks the row that goes through makeWmp() instead of encoded(). Its
    // tolerance of 0 expects the encoder's quality of 1 to be lossless.
    QTest::newRow("wmp") << "wmp" << QByteArray() << 0;
}

void TestImaging::loadsEveryFilterFormat()
{
    QFETCH(QString, extension);
    QFETCH(QByteArray, writerFormat);
    QFETCH(int, tolerance);

    const QImage source = cornerPicture(40, 20);
    QString path = m_dir.filePath(QStringLiteral("picture.") + extension);
    if (writerFormat.isEmpty()) {
        path = makeWmp(source, QStringLiteral("picture"));
        if (path.isEmpty())
            QSKIP("JxrEncApp is not available");
    } else if (writerFormat == "cmyk") {
        QVERIFY(writeFile(path, cmykJpeg(source.width(), source.height())));
    } else {
        QVERIFY(writeFile(path, encoded(source, writerFormat.constData())));
    }

    QImage image;
    QString error;
    QVERIFY2(Imaging::loadPictureFile(path, &image, 16384, &error), qPrintable(error));
    QCOMPARE(image.size(), QSize(40, 20));
    // Loaded pictures come in one of two layouts, whatever the file used, so code that takes them
    // needs to handle just these.
    QVERIFY(image.format() == QImage::Format_RGBX8888 || image.format() == QImage::Format_RGBA8888);
    // The sample points lie two pixels inside the corners, far from the colour changes at x = 20
    // and y = 10. Lossy blur across those edges therefore does not reach them.
    QVERIFY(near(image.pixel(2, 2), qRgb(255, 0, 0), tolerance));
    QVERIFY(near(image.pixel(37, 2), qRgb(0, 255, 0), tolerance));
    QVERIFY(near(image.pixel(2, 17), qRgb(0, 0, 255), tolerance));
    QVERIFY(near(image.pixel(37, 17), qRgb(255, 255, 255), tolerance));
}

void TestImaging::loadsJpegXr_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<QString>("quality");
    QTest::addColumn<int>("tolerance");

    // The top left quarter becomes half-transparent red while the rest stays opaque, so the test
    // sees both a partial and a full alpha value from one picture.
    QImage translucent = cornerPicture(40, 20).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            translucent.setPixel(x, y, qRgba(255, 0, 0, 128));
    QTest::newRow("alpha") << translucent << "1" << 0;
    // Lossy, and large enough to take several reads from the helper.
    QTest::newRow("large lossy") << cornerPicture(2400, 1600) << "0.9" << 24;
}

void TestImaging::loadsJpegXr()
{
    QFETCH(QImage, source);
    QFETCH(QString, quality);
    QFETCH(int, tolerance);

    const QString path = makeWmp(source, QStringLiteral("xr"), quality);
    if (path.isEmpty())
        QSKIP("JxrEncApp is not available");
    QImage image;
    QString error;
    QVERIFY2(Imaging::loadPictureFile(path, &image, 16384, &error), qPrintable(error));
    QCOMPARE(image.size(), source.size());
    QCOMPARE(image.hasAlphaChannel(), source.hasAlphaChannel());
    // The first point lies in the quarter that the alpha row makes translucent, the second in the
    // opaque white one. Both are derived from the source size so they work for 40 x 20 and 2400 x
    // 1600 alike.
    const QPoint inside(2, 2), farCorner(source.width() - 3, source.height() - 3);
    QVERIFY(near(image.pixel(inside), source.pixel(inside), tolerance));
    // Alpha must be exact even in the lossy row, where the colours may be off by 24.
    QCOMPARE(qAlpha(image.pixel(inside)), qAlpha(source.pixel(inside)));
    QVERIFY(near(image.pixel(farCorner), source.pixel(farCorner), tolerance));

    // The same file cut short is refused by the helper, not shown half grey.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    // Cutting the real file to two thirds leaves its headers readable, so the failure must be
    // noticed while the picture data is decoded.
    QVERIFY(writeFile(path, bytes.left(bytes.size() * 2 / 3)));
    QVERIFY(!Imaging::loadPictureFile(path, &image, 16384, &error));
}

void TestImaging::appliesExifOrientation_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("bigEndian");
    QTest::addColumn<QSize>("size");
    // Where the red (top-left) and green (top-right) corners end up.
    QTest::addColumn<QPoint>("red");
    QTest::addColumn<QPoint>("green");

    const QPoint tl(2, 2);
    QTest::newRow("1 none") << 1 << false << QSize(40, 20) << tl << QPoint(37, 2);
    QTest::newRow("2 mirror") << 2 << false << QSize(40, 20) << QPoint(37, 2) << tl;
    QTest::newRow("3 rotate 180") << 3 << false << QSize(40, 20) << QPoint(37, 17) << QPoint(2, 17);
    QTest::newRow("4 flip") << 4 << false << QSize(40, 20) << QPoint(2, 17) << QPoint(37, 17);
    QTest::newRow("5 transpose") << 5 << false << QSize(20, 40) << tl << QPoint(2, 37);
    // A quarter turn clockwise takes x, y of the 40 x 20 picture to 19 - y, x. Red goes from 2, 2
    // to 17, 2, and green from 37, 2 to 17, 37.
    QTest::newRow("6 rotate 90") << 6 << false << QSize(20, 40) << QPoint(17, 2) << QPoint(17, 37);
    QTest::newRow("6 big-endian") << 6 << true << QSize(20, 40) << QPoint(17, 2) << QPoint(17, 37);
    QTest::newRow("7 transverse") << 7 << false << QSize(20, 40) << QPoint(17, 37) << QPoint(17, 2);
    QTest::newRow("8 rotate 270") << 8 << false << QSize(20, 40) << QPoint(2, 37) << QPoint(2, 2);
    // EXIF defines 1 to 8. Any other value must leave the picture as stored, which is why this row
    // expects the same as the first.
    QTest::newRow("9 out of range") << 9 << false << QSize(40, 20) << tl << QPoint(37, 2);
}

// Same answer from a file and from peer data (which takes the APP1 JPEG).
void TestImaging::appliesExifOrientation()
{
    QFETCH(int, orientation);
    QFETCH(bool, bigEndian);
    QFETCH(QSize, size);
    QFETCH(QPoint, red);
    QFETCH(QPoint, green);

    const QByteArray jpeg = withExifOrientation(encoded(cornerPicture(40, 20), "jpeg"), orientation, bigEndian);
    const QString path = m_dir.filePath(QStringLiteral("exif.jpg"));
    QVERIFY(writeFile(path, jpeg));

    QImage fromFile, fromData;
    QString error;
    QVERIFY2(Imaging::loadPictureFile(path, &fromFile, 16384, &error), qPrintable(error));
    QVERIFY2(Imaging::loadPictureData(jpeg, &fromData, 16384, &error), qPrintable(error));
    // Both results go through the same checks, so the file path and the peer path cannot drift
    // apart in how they turn a picture.
    for (const QImage &image : {fromFile, fromData}) {
        QCOMPARE(image.size(), size);
        QCOMPARE(image.format(), QImage::Format_RGBX8888);
        QVERIFY(near(image.pixel(red), qRgb(255, 0, 0), 40));
        QVERIFY(near(image.pixel(green), qRgb(0, 255, 0), 40));
    }
}

// Formats other than JPEG get their orientation through Qt's reader.
void TestImaging::appliesTiffOrientation()
{
    const QString path = m_dir.filePath(QStringLiteral("rotated.tif"));
    QImageWriter writer(path, "tiff");
    // Whether the orientation can be stored depends on the installed TIFF plugin, so its absence
    // skips the test instead of failing it.
    if (!writer.supportsOption(QImageIOHandler::ImageTransformation))
        QSKIP("the TIFF writer cannot store an orientation");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    QVERIFY(writer.write(cornerPicture(40, 20)));

    QImage image;
    QString error;
    QVERIFY2(Imaging::loadPictureFile(path, &image, 16384, &error), qPrintable(error));
    QCOMPARE(image.size(), QSize(20, 40));
    // Red moves from 2, 2 to 20 - 1 - 2 = 17, 2. TIFF keeps the pixels exactly, so no tolerance is
    // needed.
    QVERIFY(near(image.pixel(17, 2), qRgb(255, 0, 0), 0));
}

void TestImaging::scalesDownOnlyWhenTooLarge_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("maxTextureSize");
    QTest::addColumn<QSize>("expected");

    // The JPEG rows take TurboJPEG's reduced decode; 1000 / 8 still covers 100.
    QTest::newRow("jpeg fits") << QByteArray("jpeg") << QSize(400, 200) << 1 << 400 << QSize(400, 200);
    // The longer side comes down to the limit and the other keeps the proportion: 400 x 200 with a
    // limit of 100 becomes 100 x 50. A side equal to the limit, as in the rows named fits, must
    // stay unscaled.
    QTest::newRow("jpeg wide") << QByteArray("jpeg") << QSize(400, 200) << 1 << 100 << QSize(100, 50);
    QTest::newRow("jpeg 1/8 decode") << QByteArray("jpeg") << QSize(1000, 500) << 1 << 100 << QSize(100, 50);
    // The limit applies together with the turn: 400 x 200 shrinks to 100 x 50 and stands upright
    // as 50 x 100.
    QTest::newRow("jpeg rotated") << QByteArray("jpeg") << QSize(400, 200) << 6 << 100 << QSize(50, 100);
    // Large enough for the huge-page buffers and the tiled rotation.
    QTest::newRow("jpeg rotated, large") << QByteArray("jpeg") << QSize(2400, 1200) << 6 << 16384
                                         << QSize(1200, 2400);
    QTest::newRow("png fits") << QByteArray("png") << QSize(64, 64) << 1 << 64 << QSize(64, 64);
    QTest::newRow("png tall") << QByteArray("png") << QSize(100, 400) << 1 << 200 << QSize(50, 200);
}

void TestImaging::scalesDownOnlyWhenTooLarge()
{
    QFETCH(QByteArray, format);
    QFETCH(QSize, source);
    QFETCH(int, orientation);
    QFETCH(int, maxTextureSize);
    QFETCH(QSize, expected);

    QByteArray bytes = encoded(cornerPicture(source.width(), source.height()), format.constData());
    // The EXIF segment can only be put into a JPEG, so a row with an orientation other than 1 has
    // to use that format.
    if (orientation != 1)
        bytes = withExifOrientation(bytes, orientation);
    const QString path = m_dir.filePath(QStringLiteral("scaled.") + format);
    QVERIFY(writeFile(path, bytes));

    QImage image;
    QString error;
    QVERIFY2(Imaging::loadPictureFile(path, &image, maxTextureSize, &error), qPrintable(error));
    QCOMPARE(image.size(), expected);
    // The corners stay where they were: scaled, not cropped.
    const int tolerance = format == "jpeg" ? 40 : 0;
    const QPoint topLeft(1, 1), topRight(image.width() - 2, 1);
    const QPoint bottomLeft(1, image.height() - 2), bottomRight(image.width() - 2, image.height() - 2);
    // The corners for a turned picture are written out for orientation 6 alone. A row with another
    // value would need its own branch here.
    if (orientation == 1) {
        QVERIFY(near(image.pixel(topLeft), qRgb(255, 0, 0), tolerance));
        QVERIFY(near(image.pixel(bottomRight), qRgb(255, 255, 255), tolerance));
    } else { // 6: turned clockwise
        QVERIFY(near(image.pixel(topRight), qRgb(255, 0, 0), tolerance));
        QVERIFY(near(image.pixel(bottomRight), qRgb(0, 255, 0), tolerance));
        QVERIFY(near(image.pixel(topLeft), qRgb(0, 0, 255), tolerance));
        QVERIFY(near(image.pixel(bottomLeft), qRgb(255, 255, 255), tolerance));
    }
}

void TestImaging::preparesAtDrawnSize_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("maxTextureSize");
    QTest::addColumn<QSize>("drawn");

    // Halved until within min(2048, the GL limit): never resampled.
    QTest::newRow("jpeg beyond 2048, EXIF 6") << QByteArray("jpeg") << QSize(4200, 2100) << 6 << 16384
                                             << QSize(525, 1050);
    QTest::newRow("jpeg 1/2 in the decoder") << QByteArray("jpeg") << QSize(1000, 500) << 1 << 600 << QSize(500, 250);
    // Odd sizes round up when halved. The width goes 2000, 1000, 500, 250, 125, 63 and the height
    // 1000, 500, 250, 125, 63, 32, which is five halvings where the decoder's 1/8 covers three.
    QTest::newRow("jpeg past 1/8") << QByteArray("jpeg") << QSize(2000, 1000) << 1 << 100 << QSize(63, 32);
    QTest::newRow("png row by row") << QByteArray("png") << QSize(1000, 500) << 1 << 300 << QSize(250, 125);
    QTest::newRow("gif whole, then reduced") << QByteArray("gif") << QSize(200, 100) << 1 << 60 << QSize(50, 25);
    QTest::newRow("fits: the whole picture") << QByteArray("png") << QSize(64, 32) << 1 << 2048 << QSize(64, 32);
}

// The drawn picture, its mipmap levels, and the whole picture got back from the
// file's bytes for sending.
void TestImaging::preparesAtDrawnSize()
{
    QFETCH(QByteArray, format);
    QFETCH(QSize, source);
    QFETCH(int, orientation);
    QFETCH(int, maxTextureSize);
    QFETCH(QSize, drawn);

    QByteArray bytes = encoded(cornerPicture(source.width(), source.height()), format.constData());
    if (orientation != 1)
        bytes = withExifOrientation(bytes, orientation);
    const QString path = m_dir.filePath(QStringLiteral("drawn.") + format);
    QVERIFY(writeFile(path, bytes));

    Imaging::Picture picture;
    QString error;
    QVERIFY2(Imaging::preparePictureFile(path, &picture, maxTextureSize, &error), qPrintable(error));
    // Orientations 5 to 8 swap width and height, so the whole picture's expected size is the
    // stored one transposed.
    const QSize whole = orientation >= 5 ? source.transposed() : source;
    const int tolerance = format == "jpeg" ? 40 : 0;
    // Looks at three corners, enough to tell a turned or mirrored picture from the right one. It
    // is used for both the drawn and the whole picture, so reducing and restoring must agree on
    // the orientation.
    auto cornersRight = [tolerance, orientation](const QImage &image) {
        const QPoint topLeft(1, 1), topRight(image.width() - 2, 1), bottomRight(image.width() - 2, image.height() - 2);
        if (orientation == 1)
            return near(image.pixel(topLeft), qRgb(255, 0, 0), tolerance)
                && near(image.pixel(topRight), qRgb(0, 255, 0), tolerance)
                && near(image.pixel(bottomRight), qRgb(255, 255, 255), tolerance);
        // 6: turned clockwise
        return near(image.pixel(topRight), qRgb(255, 0, 0), tolerance)
            && near(image.pixel(bottomRight), qRgb(0, 255, 0), tolerance)
            && near(image.pixel(topLeft), qRgb(0, 0, 255), tolerance);
    };
    QCOMPARE(picture.image.size(), drawn);
    QVERIFY(cornersRight(picture.image));
    QVERIFY(!picture.translucent);
    QVERIFY(!picture.levels.isEmpty());
    // Levels start at half the drawn size, not at the drawn picture itself, and round down with a
    // minimum of 1: 63 x 32 is followed by 31 x 16. They end at 1 x 1.
    QCOMPARE(picture.levels.first().size(), QSize(std::max(1, drawn.width() / 2), std::max(1, drawn.height() / 2)));
    QCOMPARE(picture.levels.last().size(), QSize(1, 1));
    // Kept as the file's bytes only when drawn smaller than it is.
    QCOMPARE(picture.original.isEmpty(), drawn == whole);
    // Where the original bytes were kept, the whole picture is decoded from them again, and the
    // orientation has to be applied this second time too. Where they were not, the drawn picture
    // already is the whole one.
    const QImage full = Imaging::wholePicture(picture, &error);
    QCOMPARE(full.size(), whole);
    QVERIFY(cornersRight(full));
}

void TestImaging::rejectsBadFiles_data()
{
    QTest::addColumn<QString>("name");
    // Null and empty differ here: QByteArray() makes no file at all, while QByteArray("") makes a
    // file of zero bytes.
    QTest::addColumn<QByteArray>("bytes"); // null: the file is not created

    const QByteArray jpeg = encoded(noisePicture(200, 200, false), "jpeg", 90);
    const QByteArray png = encoded(noisePicture(200, 200, false), "png");
    // Random bytes from a fixed seed, so a row that fails on one run fails on the next as well.
    QByteArray garbage(4096, Qt::Uninitialized);
    QRandomGenerator random(3);
    for (char &c : garbage)
        c = char(random.bounded(256));

    QTest::newRow("missing") << "missing.jpg" << QByteArray();
    QTest::newRow("empty") << "empty.png" << QByteArray("");
    // FF DA starts the scan header, and the two bytes after it give its length, high byte first,
    // counting themselves. Keeping scan + 2 + length bytes leaves all headers in place with no
    // picture data behind them.
    const qsizetype scan = jpeg.indexOf("\xFF\xDA");
    QTest::newRow("jpeg cut after its scan header")
        << "headers.jpg" << jpeg.left(scan + 2 + ((uchar(jpeg.at(scan + 2)) << 8) | uchar(jpeg.at(scan + 3))));
    QTest::newRow("truncated png") << "truncated.png" << png.left(png.size() / 2);
    const QByteArray tiff = encoded(noisePicture(200, 200, false), "tiff");
    QTest::newRow("truncated tif") << "truncated.tif" << tiff.left(tiff.size() / 2);
    QTest::newRow("jpeg header, garbage scan") << "corrupt.jpg" << jpeg.left(600) + garbage;
    QTest::newRow("jpeg marker then garbage") << "corrupt2.jpg" << QByteArray("\xFF\xD8\xFF\xE0", 4) + garbage;
    QTest::newRow("garbage named png") << "garbage.png" << garbage;
    QTest::newRow("text") << "notes.gif" << QByteArray("just some text, not a picture\n");
    QTest::newRow("png bomb") << "bomb.png" << pngBomb();
    QTest::newRow("jpeg bomb") << "bomb.jpg" << jpegBomb();
    QTest::newRow("bmp bomb") << "bomb.bmp" << bmpBomb();
    QTest::newRow("wmp garbage") << "garbage.wmp" << garbage;
    QTest::newRow("wmp magic then garbage") << "magic.wmp" << QByteArray("II\xBC\x01", 4) + garbage;
    for (const char *name : {"quadrants.heic", "quadrants.avif", "quadrants.webp", "quadrants.jxl"}) {
        const QByteArray whole = phoneFixture(QLatin1String(name));
        QTest::newRow(QByteArray("truncated ") + name) << QString::fromLatin1(name) << whole.left(whole.size() * 2 / 3);
    }
    // The literal is split after \x18 because a hex escape takes in all hex digits that follow,
    // and the f of ftyp would be one. The explicit sizes here are needed because the zero bytes
    // would otherwise end the string.
    QTest::newRow("heif box then garbage") << "garbage.heic" << QByteArray("\0\0\0\x18" "ftypheic", 12) + garbage;
    QTest::newRow("webp header then garbage") << "garbage.webp" << QByteArray("RIFF\x40\0\0\0WEBPVP8 ", 16) + garbage;
    QTest::newRow("jxl signature then garbage") << "garbage.jxl" << QByteArray("\xFF\x0A", 2) + garbage;
}

void TestImaging::rejectsBadFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);

    const QString path = m_dir.filePath(name);
    if (!bytes.isNull())
        QVERIFY(writeFile(path, bytes));

    // The baseline is read before the load, since the check at the end looks at the growth of the
    // peak.
    const long residentBefore = maxResidentMiB();
    QElapsedTimer clock;
    clock.start();
    // A small yellow picture serves as the target, so a load that cleared or partly filled it
    // before failing would be noticed.
    QImage image(4, 4, QImage::Format_RGBX8888);
    image.fill(Qt::yellow);
    QString error;
    QVERIFY(!Imaging::loadPictureFile(path, &image, 16384, &error));
    QVERIFY(!error.isEmpty());
    // Bounds the time as well, so that a claimed huge size or a helper waiting for more data
    // cannot hold the caller for long.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // A failed load leaves the target alone and allocates nothing big.
    QCOMPARE(image.size(), QSize(4, 4));
    QCOMPARE(image.pixel(0, 0), QColor(Qt::yellow).rgb());
    QVERIFY(maxResidentMiB() - residentBefore < 64);
}

// A JPEG that the decoder warns about loads as far as it decodes, as any viewer shows it;
// what a short file lacks is grey.
void TestImaging::damagedJpegShowsWhatDecodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("cutShort");
    const QByteArray jpeg = encoded(noisePicture(200, 200, false), "jpeg", 90);
    QTest::newRow("truncated jpeg") << jpeg.left(jpeg.size() / 2) << true;
    // The three bytes go in front of the two-byte end marker. All picture data is still there, so
    // this row must come out identical to the undamaged picture.
    QTest::newRow("stray bytes before the end marker") << QByteArray(jpeg).insert(jpeg.size() - 2, "abc") << false;
}

void TestImaging::damagedJpegShowsWhatDecodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, cutShort);
    QImage whole;
    const QString wholePath = m_dir.filePath(QStringLiteral("whole.jpg"));
    // Encodes the same seeded noise at the same quality as the table did, which gives the JPEG the
    // damaged bytes were made from.
    QVERIFY(writeFile(wholePath, encoded(noisePicture(200, 200, false), "jpeg", 90)));
    QVERIFY(Imaging::loadPictureFile(wholePath, &whole, 16384));
    const QString path = m_dir.filePath(QStringLiteral("damaged.jpg"));
    QVERIFY(writeFile(path, bytes));

    QImage image;
    QString error;
    QVERIFY2(Imaging::loadPictureFile(path, &image, 16384, &error), qPrintable(error));
    QCOMPARE(image.size(), whole.size());
    QCOMPARE(image.format(), whole.format());
    // Compares the raw bytes of the top row. The cut is at half the file, so that row was decoded
    // before the data ran out and must match exactly.
    QVERIFY(std::equal(image.constScanLine(0), image.constScanLine(0) + 4 * image.width(), whole.constScanLine(0)));
    if (!cutShort) {
        QVERIFY(image == whole);
        return;
    }
    // The bottom row lies beyond the cut and has to be the even mid-grey, not black or leftover
    // memory.
    for (int x = 0; x < image.width(); ++x)
        QCOMPARE(image.pixel(x, image.height() - 1), qRgb(128, 128, 128));
}

// A picture whose transparent pixels are stored black: scaled to its drawn size and in its
// mipmap levels, what shows of its edge keeps the opaque part's colour, not a grey mix.
void TestImaging::transparentEdgesKeepTheirColour_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("width");
    // Wider than the drawn size: reduced by four, a block straddles the edge at 2050.
    QTest::newRow("png, reduced while read") << "edge.png" << QByteArray("png") << 4100;
    // Same size as the PNG row, but through another format's decoder, so the reduction is checked
    // apart from the one done while PNG rows are read.
    QTest::newRow("tiff, reduced") << "edge.tif" << QByteArray("tiff") << 4100;
    QTest::newRow("png, levels only") << "small.png" << QByteArray("png") << 301;
}

void TestImaging::transparentEdgesKeepTheirColour()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QFETCH(int, width);
    QImage source(width, 8, QImage::Format_ARGB32);
    // Black under full transparency is the hard case. A plain average of one such pixel and a
    // white one would give a grey of about 128 at half alpha, which shows as a dark fringe.
    source.fill(QColor(0, 0, 0, 0));
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < width / 2; ++x)
            source.setPixelColor(x, y, Qt::white);
    const QString path = m_dir.filePath(name);
    QVERIFY(source.save(path, format.constData()));

    Imaging::Picture picture;
    QString error;
    QVERIFY2(Imaging::preparePictureFile(path, &picture, 16384, &error), qPrintable(error));
    QVERIFY(picture.translucent);
    // Holds both ways: a picture wider than the drawn side must come out narrower, and one that
    // fits must keep its width. The second case checks the levels on their own.
    QCOMPARE(picture.image.width() < width, width > Imaging::drawnSide());
    for (const QImage &level : QList<QImage>{picture.image} + picture.levels) {
        // Back to plain alpha first. In a premultiplied layout a half-transparent white is stored
        // as about 128, which would look like the fault this test is after.
        const QImage straight = level.convertToFormat(QImage::Format_RGBA8888);
        for (int y = 0; y < straight.height(); ++y)
            for (int x = 0; x < straight.width(); ++x) {
                const QColor c = straight.pixelColor(x, y);
                // Pixels with no alpha do not show, so their colour does not matter. The bound of
                // 250 instead of 255 leaves room for rounding when colours are multiplied and
                // divided by alpha.
                if (c.alpha() > 0)
                    QVERIFY2(std::min({c.red(), c.green(), c.blue()}) >= 250,
                             qPrintable(QStringLiteral("%1 x %2 at %3: %4").arg(straight.width()).arg(straight.height()).arg(x).arg(c.name(QColor::HexArgb))));
            }
    }
}

void TestImaging::rejectsHelperMisbehaviour_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("loads");

    // printf octal escapes: header "VJXR", width 2, height 1, alpha 1
    // (little-endian).
    const QString header =
        QStringLiteral("printf 'VJXR\\002\\000\\000\\000\\001\\000\\000\\000\\001\\000\\000\\000'; ");
    QTest::newRow("honest 2x1") << header + QStringLiteral("printf 'abcdefgh'") << true;
    QTest::newRow("hangs") << QStringLiteral("sleep 20") << false;
    QTest::newRow("hangs after header") << header + QStringLiteral("sleep 20") << false;
    QTest::newRow("crashes") << QStringLiteral("kill -SEGV $$") << false;
    QTest::newRow("crashes mid-picture") << header + QStringLiteral("printf 'abcd'; kill -SEGV $$") << false;
    // All the data is there, yet the exit code reports a failure. The picture must be refused, as
    // complete output alone does not prove that the helper succeeded.
    QTest::newRow("fails after data") << header + QStringLiteral("printf 'abcdefgh'; exit 3") << false;
    QTest::newRow("short data") << header + QStringLiteral("printf 'abc'") << false;
    QTest::newRow("extra data") << header + QStringLiteral("printf 'abcdefghijkl'") << false;
    QTest::newRow("wrong magic")
        << QStringLiteral("printf 'XXXX\\002\\000\\000\\000\\001\\000\\000\\000\\001\\000\\000\\000abcdefgh'")
        << false;
    // Claims 65535 x 65535, about 17 GB, and then sends zeros without end. The claim has to be
    // turned down from the header, before memory is set aside or the stream is followed.
    QTest::newRow("huge header") << QStringLiteral("printf 'VJXR\\377\\377\\000\\000\\377\\377\\000\\000\\001\\000\\000\\000'; "
                                                   "cat /dev/zero")
                                 << false;
    QTest::newRow("nothing") << QStringLiteral("exit 0") << false;
}

// The parent's side of the helper protocol, with a shell standing in for the
// helper so it can hang, crash or lie on purpose.
void TestImaging::rejectsHelperMisbehaviour()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a POSIX shell");
#endif
    QFETCH(QString, script);
    QFETCH(bool, loads);

    const QString path = m_dir.filePath(QStringLiteral("any.wmp"));
    // Four bytes are enough, since they only have to lead the loader to the JPEG XR helper. The
    // script decides what comes back and does not look at the file.
    QVERIFY(writeFile(path, "II\xBC\x01"));
    // With sh -c, the word after the script becomes $0. Arguments that follow it are then plain
    // parameters, which the scripts do not use.
    Imaging::Detail::setJxrHelper(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh")},
                                  1000);

    QElapsedTimer clock;
    clock.start();
    QImage image;
    QString error;
    QCOMPARE(Imaging::loadPictureFile(path, &image, 16384, &error), loads);
    // The sleeping scripts run for 20 seconds, so staying under 4 shows that the load gives up on
    // the helper instead of waiting for it to end.
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    if (loads) {
        QCOMPARE(image.size(), QSize(2, 1));
        QCOMPARE(image.format(), QImage::Format_RGBA8888);
        // The second pixel is made of bytes 5 to 8 of the data, in the order red, green, blue,
        // alpha. Checking this one shows that both the offset and the channel order are right.
        QCOMPARE(image.pixel(1, 0), qRgba('e', 'f', 'g', 'h'));
    } else {
        QVERIFY(image.isNull());
        QVERIFY(!error.isEmpty());
    }
}

void TestImaging::sniffsPeerData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("loads");
    QTest::addColumn<bool>("empty");

    const QImage picture = cornerPicture(40, 20);
    const QByteArray jpeg = encoded(picture, "jpeg");
    QTest::newRow("gif") << encoded(picture, "gif") << true << false;
    QTest::newRow("bmp") << encoded(picture, "bmp") << true << false;
    QTest::newRow("png") << encoded(picture, "png") << true << false;
    QTest::newRow("tiff") << encoded(picture, "tiff") << true << false;
    QTest::newRow("jpeg E0") << jpeg << true << false;
    // The JFIF segment is taken out before the EXIF one goes in, so the bytes start FF D8 FF E1
    // with no APP0 after it.
    QTest::newRow("jpeg E1") << withExifOrientation(withoutApp0(jpeg), 1) << true << false;
    QTest::newRow("jpeg DB") << withoutApp0(jpeg) << false << false;
    // Peer data accepts fewer formats than the user's own files: ICO, JPEG XR and a JPEG without
    // APP0 or APP1 load from a file but are refused here.
    QTest::newRow("ico") << encoded(picture, "ico") << false << false;
    QTest::newRow("jpeg xr") << QByteArray("II\xBC\x01", 4) + QByteArray(64, 'x') << false << false;
    QTest::newRow("webp") << encoded(picture, "webp") << true << false;
    QTest::newRow("text") << QByteArray("hello, this is no picture") << false << false;
    QTest::newRow("gif magic, garbage") << QByteArray("GIF89a") + QByteArray(64, '\x7f') << false << false;
    QTest::newRow("png bomb") << pngBomb() << false << false;
    // Within the limit for the user's own files, far beyond the one for peers.
    QTest::newRow("gif claiming 11585 x 11585") << gifBomb(11585) << false << false;
    QTest::newRow("bmp claiming 11585 x 11585") << bmpBomb(11585) << false << false;
    QTest::newRow("one byte") << QByteArray("\xFF", 1) << false << false;
    QTest::newRow("empty") << QByteArray() << false << true;
}

void TestImaging::sniffsPeerData()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, loads);
    QFETCH(bool, empty);

    const long residentBefore = maxResidentMiB();
    QImage image;
    QString error;
    // Starts as the opposite of what is expected, so the check also fails if the call never writes
    // the flag.
    bool wasEmpty = !empty;
    QCOMPARE(Imaging::loadPictureData(data, &image, 16384, &error, &wasEmpty), loads);
    QCOMPARE(wasEmpty, empty);
    QVERIFY(maxResidentMiB() - residentBefore < 64);
    if (loads) {
        QCOMPARE(image.size(), QSize(40, 20));
        QVERIFY(near(image.pixel(2, 2), qRgb(255, 0, 0), 40));
    } else {
        QVERIFY(!error.isEmpty());
    }
}

void TestImaging::encodePngRoundTrips_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("rgbx noise") << noisePicture(123, 77, false);
    QTest::newRow("rgba noise") << noisePicture(64, 33, true);
    QTest::newRow("argb32 premultiplied")
        << noisePicture(31, 17, true).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("corners rgb32") << cornerPicture(40, 20);
    QTest::newRow("1x1") << cornerPicture(1, 1);
    QTest::newRow("large rgbx") << noisePicture(2000, 1500, false); // mapped scratch buffer
    QTest::newRow("1 row") << noisePicture(300, 1, false);
    QTest::newRow("1 column") << noisePicture(1, 300, true);
}

void TestImaging::encodePngRoundTrips()
{
    QFETCH(QImage, image);

    const QByteArray png = Imaging::encodePng(image);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QImage decoded;
    // Qt's own reader takes the file first. This keeps a mistake shared by our writer and our
    // loader from passing unnoticed.
    QVERIFY(decoded.loadFromData(png, "png"));
    QCOMPARE(decoded.size(), image.size());
    // An opaque picture has to be written without an alpha channel, and one with alpha has to keep
    // it.
    QCOMPARE(decoded.hasAlphaChannel(), image.hasAlphaChannel());
    const auto format = image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888;
    // Premultiplied input comes back unpremultiplied; compare like with like.
    const QImage expected = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : format);
    QCOMPARE(decoded.convertToFormat(format), expected);
    // And our own loader reads it back as a peer would.
    QImage loaded;
    QVERIFY(Imaging::loadPictureData(png, &loaded));
    QCOMPARE(loaded.convertToFormat(format), expected);

    // A null image gives no bytes at all, not a PNG without pixels.
    QVERIFY(Imaging::encodePng(QImage()).isEmpty());
}

namespace {

// Bytes that a thread of the test hands over piece by piece, as a peer's stream comes.
class FedBytes : public Imaging::ArrivingBytes
{
public:
    explicit FedBytes(const QByteArray &bytes) : m_bytes(bytes) {}
    qint64 size() const override { return m_bytes.size(); }
    // Blocks until `count` bytes are in, the whole is in, or the stream has stopped. The result
    // can be less than asked for, which is how a reader learns that no more will come. Without the
    // stop condition a reader waiting for the second half of a cut stream would hang.
    qint64 waitFor(qint64 count) const override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_count >= count || m_count == size() || m_stopped; });
        return m_count;
    }
    // Needs no lock because the array never changes. The whole content is there from the start, so
    // it is up to the reader to stay within the count that waitFor() returned.
    const char *data() const override { return m_bytes.constData(); }
    QByteArray bytes() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The full array is handed out once all of it has arrived, and an empty one before that,
        // so a caller cannot take a partial stream for a complete one.
        return m_count == size() ? m_bytes : QByteArray();
    }
    // Hands over `upTo` bytes a piece at a time, then stops there.
    void feed(qint64 upTo)
    {
        while (true) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Pieces are 64 KiB, so 150000 bytes arrive as 65536, 131072 and 150000 in total.
                // The count and the stop flag change under one lock; a waiting reader thus never
                // sees the last piece without knowing that it is the last.
                m_count = std::min(upTo, m_count + 64 * 1024);
                m_stopped = m_count == upTo;
            }
            m_changed.notify_all();
            // Read without the lock, which is fine as long as one thread feeds, since feed() alone
            // writes the flag. feed() never waits for the reader, so it also finishes when nobody
            // reads.
            if (m_stopped)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    qint64 fed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    const QByteArray m_bytes;
    // Mutable, like the condition, because the reading functions are const and still have to lock
    // and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    qint64 m_count = 0;
    bool m_stopped = false;
};

QImage noisyPicture(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        // On a little-endian machine the top byte of the number is the alpha byte. The mask sets
        // it to 255 for an opaque picture, and otherwise sets one bit so that alpha is at least 64
        // and no pixel is wholly transparent.
        for (int x = 0; x < width; ++x)
            line[x] = random.generate() | (alpha ? 0x40000000u : 0xff000000u);
    }
    return image;
}

} // namespace

namespace {

QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian(quint32(data.size()), chunk.data());
    // The checksum covers the type and the data but not the length, so these two are joined first
    // and the length is put in front afterwards.
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    qToBigEndian(TestUtils::crc32(body), crc.data());
    return chunk + body + crc;
}

// A PNG of 8-bit rows as given: each row's filter byte is row % 5 (every filter, over
// noise, which any filter turns into some picture), its IDAT split into `pieces`
// chunks, with `before` and `after` the image data.
QByteArray pngOfRows(int width, int height, int colour, int depth = 8, int interlace = 0, int pieces = 3,
                     const QByteArray &before = {}, const QByteArray &after = {}, int filters = 5)
{
    // RGBA has four channels, RGB three, and the remaining case, grey, one. The row size then
    // rounds up to whole bytes: 97 RGB pixels at 8 bits take 291, and 30 at 16 bits take 180.
    const int channels = colour == 6 ? 4 : colour == 2 ? 3 : 1;
    const int rowBytes = (width * channels * depth + 7) / 8;
    QByteArray raw;
    QRandomGenerator random(11);
    for (int y = 0; y < height; ++y) {
        // PNG defines filters 0 to 4. With `filters` at 6, row 5 gets filter 5, which does not
        // exist; that is how the unknown filter row is made.
        raw.append(char(y % filters));
        for (int i = 0; i < rowBytes; ++i)
            raw.append(char(random.bounded(256)));
    }
    const QByteArray zlib = qCompress(raw, 6).mid(4); // less Qt's length prefix
    QByteArray ihdr(13, '\0');
    qToBigEndian(quint32(width), ihdr.data());
    qToBigEndian(quint32(height), ihdr.data() + 4);
    ihdr[8] = char(depth);
    ihdr[9] = char(colour);
    // The interlace value goes into the header alone, and the rows are laid out the same either
    // way. That is enough here, where two readers' verdicts on the same bytes are compared.
    ihdr[12] = char(interlace);
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + before;
    // Rounds up so the data never needs more than `pieces` chunks: 100 bytes in 3 pieces go out as
    // 34, 34 and 32.
    const int step = int(zlib.size() + pieces - 1) / pieces;
    for (int i = 0; i < zlib.size(); i += step)
        png += pngChunk("IDAT", zlib.mid(i, step));
    return png + after + pngChunk("IEND", {});
}

QByteArray exifOrientation(int orientation)
{
    // A little-endian TIFF header and one IFD entry: Orientation, SHORT, 1.
    QByteArray tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
    tiff += char(orientation);
    // Three of the seven zeros fill up the entry's four-byte value, and the other four say that no
    // further directory follows.
    tiff += QByteArray(7, '\0');
    return pngChunk("eXIf", tiff);
}

} // namespace

void TestImaging::commonPngReadsAsTheGeneralDecoderDoes_data()
{
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<int>("maxSide");
    QTest::addColumn<bool>("common"); // read by the faster reader itself
    // Wide enough that the reader must halve the picture while it reads, for whatever drawn size
    // is set.
    const int big = Imaging::drawnSide() + 300;
    QTest::newRow("RGB, every filter") << pngOfRows(97, 61, 2) << 0 << true;
    QTest::newRow("RGBA, every filter") << pngOfRows(97, 61, 6) << 0 << true;
    QTest::newRow("one column") << pngOfRows(1, 9, 2) << 0 << true;
    QTest::newRow("one IDAT") << pngOfRows(50, 40, 6, 8, 0, 1) << 0 << true;
    QTest::newRow("reduced while read") << pngOfRows(big, 40, 2) << Imaging::drawnSide() << true;
    QTest::newRow("eXIf before the image") << pngOfRows(40, 20, 2, 8, 0, 2, exifOrientation(6)) << 0 << true;
    QTest::newRow("eXIf after the image") << pngOfRows(40, 20, 6, 8, 0, 2, {}, exifOrientation(8)) << 0 << true;
    QTest::newRow("text chunks") << pngOfRows(40, 20, 2, 8, 0, 2, pngChunk("tEXt", "a\0b"), pngChunk("zTXt", "x"))
                                 << 0 << true;
    QTest::newRow("our own writer") << Imaging::encodePng(noisyPicture(300, 200, false)) << 0 << true;
    const QByteArray fine = pngOfRows(60, 30, 2);
    // Left to the general decoder, whose verdict stands.
    QTest::newRow("16-bit") << pngOfRows(30, 20, 2, 16) << 0 << false;
    QTest::newRow("grey") << pngOfRows(30, 20, 0) << 0 << false;
    QTest::newRow("interlaced") << pngOfRows(30, 20, 6, 8, 1) << 0 << false;
    QTest::newRow("colour key") << pngOfRows(30, 20, 2, 8, 0, 2, pngChunk("tRNS", QByteArray(6, '\1'))) << 0 << false;
    QTest::newRow("unknown filter") << pngOfRows(30, 20, 2, 8, 0, 2, {}, {}, 6) << 0 << false;
    // The closing chunk is 12 bytes, so taking off 40 also removes the checksum and the last 24
    // data bytes of the final IDAT.
    QTest::newRow("truncated") << fine.left(fine.size() - 40) << 0 << false;
    QByteArray badCrc = fine;
    // From the end, 12 bytes are the closing chunk and 4 the checksum, so 20 back is inside the
    // last IDAT's data. One bit is turned while the checksum stays, and the two no longer agree.
    badCrc[badCrc.size() - 20] = char(badCrc.at(badCrc.size() - 20) ^ 1); // in the last IDAT
    QTest::newRow("damaged image data") << badCrc << 0 << false;
    // A capital first letter marks a chunk as critical: a reader that does not know it may not
    // simply skip it, unlike the text chunks above.
    QTest::newRow("unknown critical chunk") << pngOfRows(30, 20, 2, 8, 0, 2, pngChunk("ABCD", "x")) << 0 << false;
    const QByteArray extra = pngChunk("IDAT", "more");
    QTest::newRow("data after the image") << pngOfRows(30, 20, 2, 8, 0, 2, {}, extra) << 0 << false;
}

void TestImaging::commonPngReadsAsTheGeneralDecoderDoes()
{
#ifndef VIMORELLA_HAVE_ISAL
    QSKIP("built without the faster PNG reader");
#else
    QFETCH(QByteArray, png);
    QFETCH(int, maxSide);
    QFETCH(bool, common);
    Imaging::Detail::Target target;
    target.maxSide = maxSide;
    target.halve = true;
    target.pixelLimit = qint64(1) << 30;
    const auto *data = reinterpret_cast<const uchar *>(png.constData());
    QImage general, decoded, fast;
    QString generalError, error;
    qint64 generalPixels = 0, pixels = 0;
    // The general decoder runs first and sets the standard. The other two calls get the same bytes
    // and the same target, so any difference comes from the reader.
    const bool generalOk = Imaging::Detail::decodePngGeneral(data, std::size_t(png.size()), &general, target,
                                                            &generalError, &generalPixels);
    const bool ok = Imaging::Detail::decodePng(Imaging::Detail::WholeBytes(png), &decoded, target, &error, &pixels);
    // The same verdict and the same picture, whichever reader took it.
    QCOMPARE(ok, generalOk);
    QCOMPARE(error, generalError);
    QCOMPARE(decoded, general);
    QCOMPARE(pixels, generalPixels);
    qint64 fastPixels = 0;
    const auto outcome =
        Imaging::Detail::decodePlainPng(Imaging::Detail::WholeBytes(png), &fast, target, nullptr, &fastPixels);
    // Calls the faster reader directly, as decodePng() does not tell which reader it used. A
    // common row that quietly fell back would still give the right picture, and this is what
    // catches it.
    QCOMPARE(outcome == Imaging::Detail::PlainPng::Done, common);
    if (common) {
        QVERIFY(generalOk);
        QCOMPARE(fast, general);
        QCOMPARE(fast.format(), general.format());
        QCOMPARE(fastPixels, generalPixels);
    }
#endif
}

void TestImaging::preparesPictureWhileItArrives_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("arriving"); // how many come before the stream stops
    const QByteArray large = Imaging::encodePng(noisyPicture(Imaging::drawnSide() + 500, 900, false));
    const QByteArray translucent = Imaging::encodePng(noisyPicture(300, 200, true));
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(noisyPicture(600, 400, false).save(&buffer, "JPEG"));
    }
    QTest::newRow("PNG larger than drawn") << large << qint64(large.size());
    QTest::newRow("PNG with alpha") << translucent << qint64(translucent.size());
    QTest::newRow("JPEG, decoded once whole") << jpeg << qint64(jpeg.size());
    QTest::newRow("PNG stopped mid-way") << large << qint64(large.size() / 2);
    // Lacks a single byte of the closing chunk, after all picture data. It must still fail,
    // because the stream did not come in whole.
    QTest::newRow("PNG stopped before its last byte") << large << qint64(large.size() - 1);
    QTest::newRow("JPEG stopped mid-way") << jpeg << qint64(jpeg.size() / 2);
    QTest::newRow("stopped in the signature") << large << qint64(4);
}

void TestImaging::preparesPictureWhileItArrives()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, arriving);
    const bool whole = arriving == bytes.size();

    FedBytes source(bytes);
    // The feeder hands over bytes while this thread decodes them, so the two really overlap. Small
    // streams may be complete before the decoder first looks, and the result has to be the same.
    std::thread feeder([&] { source.feed(arriving); });
    Imaging::Picture picture;
    QString error;
    const bool prepared = Imaging::preparePictureArriving(source, &picture, 16384, &error);
    // Joined before the first check, because a failing check returns from the function, and
    // destroying a thread that has not been joined ends the program.
    feeder.join();
    QCOMPARE(prepared, whole);
    if (!whole) {
        QVERIFY(!error.isEmpty());
        return;
    }
    // The same picture as from the whole bytes at once, levels and original included.
    Imaging::Picture expected;
    // The reference takes the same bytes in one go. Comparing against it, and not against fixed
    // values, covers the reduced size, the levels and the kept original together.
    QVERIFY(Imaging::preparePictureData(bytes, &expected));
    QCOMPARE(picture.image, expected.image);
    QCOMPARE(picture.levels.size(), expected.levels.size());
    QCOMPARE(picture.translucent, expected.translucent);
    QCOMPARE(picture.original, expected.original);
    QCOMPARE(picture.originalFormat, expected.originalFormat);
}

void TestImaging::loadsPhoneFormats_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("way");
    // 64 x 48: red, green over blue, white; the EXIF one is stored turned a quarter left.
    for (const char *name : {"quadrants.heic", "quadrants.avif", "quadrants.webp", "quadrants.jxl",
                             "quadrants_exif_orientation_6.webp"})
        for (const char *way : {"file", "peer", "web", "arriving"})
            QTest::newRow(QByteArray(name) + ", " + way) << QString::fromLatin1(name) << QString::fromLatin1(way);
}

// Every way a picture comes in takes the phone and web formats, upright and in their colours.
void TestImaging::loadsPhoneFormats()
{
    QFETCH(QString, name);
    QFETCH(QString, way);
    const QByteArray bytes = phoneFixture(name);
    QVERIFY(!bytes.isEmpty());
    Imaging::Picture picture;
    QString error;
    bool done = false;
    if (way == QLatin1String("file")) {
        // The name does not say what the file is; its bytes do.
        const QString path = fileIn(m_dir, QStringLiteral("from a phone"), bytes);
        done = Imaging::preparePictureFile(path, &picture, 16384, &error);
    } else if (way == QLatin1String("peer")) {
        done = Imaging::preparePictureData(bytes, &picture, 16384, &error);
    } else if (way == QLatin1String("web")) {
        // The given extension is wrong on purpose: none of these fixtures is a JPEG, so the format
        // has to be found from the bytes.
        done = Imaging::prepareWebPicture(bytes, QStringLiteral("jpg"), &picture, 16384, &error);
    } else {
        FedBytes arriving(bytes);
        // Feeds everything on this thread before the decoder starts, so no second thread is
        // needed. Arrival during decoding is covered by preparesPictureWhileItArrives().
        arriving.feed(bytes.size());
        done = Imaging::preparePictureArriving(arriving, &picture, 16384, &error);
    }
    QVERIFY2(done, qPrintable(error));
    QCOMPARE(picture.size(), QSize(64, 48));
    QVERIFY(!picture.translucent);
    QVERIFY(!picture.levels.isEmpty());
    const QImage &image = picture.image;
    QVERIFY2(quadrantsDiffer(image).isEmpty(), qPrintable(quadrantsDiffer(image)));
}

void TestImaging::phoneHelperFailureCostsOnePicture_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("message");
    // Takes in 24 bytes before it dies, so the process ends while the exchange is under way and
    // not before it began. The message must then speak of a crash, unlike the orderly exit two
    // rows down.
    QTest::newRow("killed while decoding") << QStringLiteral("head -c 24 >/dev/null; kill -9 $$") << "crashed";
    QTest::newRow("refuses the picture") << QStringLiteral("printf 'VERR\\003\\0\\0\\0'; sleep 5") << "damaged";
    QTest::newRow("leaves at once") << QStringLiteral("exit 3") << "damaged";
    // printf octal escapes: "VPIC", 2 x 1, no alpha, whole 2 x 1, format 1, then 4 of 8 bytes.
    QTest::newRow("pictures cut short")
        << QStringLiteral("printf 'VPIC\\002\\0\\0\\0\\001\\0\\0\\0\\0\\0\\0\\0"
                          "\\002\\0\\0\\0\\001\\0\\0\\0\\001\\0\\0\\0abcd'")
        << "truncated";
    // The part sent claims 65535 x 65535 although the whole is given as 2 x 1. The contradiction
    // is visible in the header, so the endless zeros after it should never be read as a picture.
    QTest::newRow("claims more than the whole")
        << QStringLiteral("printf 'VPIC\\377\\377\\0\\0\\377\\377\\0\\0\\0\\0\\0\\0"
                          "\\002\\0\\0\\0\\001\\0\\0\\0\\001\\0\\0\\0'; cat /dev/zero")
        << "exceeds";
}

// A decoder that crashes, refuses or lies inside the helper costs that picture only: a
// message comes, and the next picture decodes.
void TestImaging::phoneHelperFailureCostsOnePicture()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a POSIX shell");
#endif
    QFETCH(QString, script);
    QFETCH(QString, message);
    const QByteArray heic = phoneFixture(QStringLiteral("quadrants.heic"));
    Imaging::Detail::setPictureHelper(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh")});
    Imaging::Picture picture;
    QString error;
    QVERIFY(!Imaging::preparePictureData(heic, &picture, 16384, &error));
    // The target stays null after a failure, so a caller cannot draw a half-filled picture.
    QVERIFY(picture.isNull());
    QVERIFY2(error.contains(message), qPrintable(error));

    // Takes the script away before the second attempt, which uses the same bytes and the same
    // Picture object. Success there shows that the failure left nothing behind that stops the next
    // decoding.
    Imaging::Detail::setPictureHelper(QString());
    QVERIFY2(Imaging::preparePictureData(heic, &picture, 16384, &error), qPrintable(error));
    QCOMPARE(picture.size(), QSize(64, 48));
}

QTEST_MAIN(TestImaging)
#include "tst_imaging.moc"
