#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

class QThreadPool;

// Picture loading for textures and PNG encoding for peers.
//
// Every loader is bounded: a picture whose declared size needs more than
// allocationLimitMiB() of memory is refused before anything is allocated, so a
// small file declaring 100000 x 100000 pixels (a picture bomb) fails quickly.
// None of these functions throws; failures are reported by the return value
// and a readable message in *error. A loaded picture is always
// QImage::Format_RGBX8888, or Format_RGBA8888 when it has an alpha channel,
// so textures upload it without conversion.
namespace Imaging {

// Loads a whole picture file. False (and *error) on any failure:
// missing, unreadable, truncated, corrupt, unknown format, a declared size
// beyond the limits, a .wmp the helper rejects or that crashes or times out.
// EXIF orientation is applied; the result is scaled down (aspect kept) only
// when a side exceeds maxTextureSize.
// JPEG is decoded with TurboJPEG straight into QImage::Format_RGBX8888 (what
// textures upload without conversion); other formats go through QImageReader;
// .wmp (by extension or by content) is decoded by the vimorella-jxr-decode
// helper process next to the executable; HEIF/HEIC, AVIF, WebP and JPEG XL (by
// content) by the vimorella-picture-decode helper. PNG is decoded with libspng.
bool loadPictureFile(const QString &path, QImage *out, int maxTextureSize = 16384,
                     QString *error = nullptr);

// A picture received from a peer: sniffed by its first bytes and read only as
// GIF (47 49 46), BMP (42 4D), PNG (89 50 4E 47), TIFF (49 49 2A / 4D 4D 2A),
// JPEG (FF D8 FF E0 / FF D8 FF E1), or HEIF/HEIC, AVIF, WebP or JPEG XL (in the
// picture helper), held to the limits for outside pictures below. Empty data is reported separately (*wasEmpty = true) and
// returns false.
bool loadPictureData(const QByteArray &data, QImage *out, int maxTextureSize = 16384,
                     QString *error = nullptr, bool *wasEmpty = nullptr);

// True when the first bytes (64, or all there are) begin a picture that
// preparePictureData() decodes: PNG, JPEG, GIF, BMP, TIFF as loadPictureData() sniffs
// them, or HEIF/HEIC, AVIF, WebP or JPEG XL. The decoder still has the last word.
bool isPictureSignature(const QByteArray &head);

// PNG for sending to peers, tuned for speed: libdeflate at its fastest level
// after the Up filter. On a 12-megapixel photograph it takes well under a
// quarter of the time of Qt's default PNG settings at about the same size.
// 8-bit RGB, or RGBA when the image has an alpha channel (unpremultiplied).
// Returns an empty array for a null image or when memory runs out.
QByteArray encodePng(const QImage &image);

// The memory bound for one decoded picture, in MiB (PictureLimits.h).
qint64 allocationLimitMiB();

// Pictures from peers and the web are bounded far lower than the user's own
// files. Formats decoded a row at a time (PNG, JPEG) never hold the whole
// picture, so their bound is only one of decoding time; the others (GIF, BMP,
// TIFF, JPEG XR) are decoded whole before they are scaled.
qint64 outsidePixelLimit();          // PNG and JPEG: 64 Mi pixels
qint64 outsideWholePixelLimit();     // every other format: 16 Mi pixels (64 MiB)

// The largest side a picture is drawn from (2048). The views are at most a
// screen wide, so more would only cost time and memory.
int drawnSide();

// The size a picture of `full` pixels is drawn at: halved until neither side
// exceeds min(drawnSide(), maxTextureSize), as mipmapping would.
QSize drawnSize(QSize full, int maxTextureSize = 16384);

// A picture made ready for drawing: decoded at the drawn size, oriented, with
// its mipmap levels built, and with what it takes to get the whole picture
// back when it is sent. Made on a worker thread; the user-interface thread
// only uploads it.
struct Picture
{
    QImage image;             // level 0, as drawn (at most drawnSide() a side)
    QList<QImage> levels;     // levels 1 … n: each half the one before, down to 1 x 1 (premultiplied)
    bool translucent = false; // some pixel is not fully opaque
    // The encoded bytes of the whole picture when `image` was scaled from
    // them; empty when `image` is the whole picture.
    QByteArray original;
    QByteArray originalFormat; // "jpeg", "png", "jxr" or a Qt reader format
    // A whole picture given as pixels that was larger than the drawn size.
    QImage full;

    bool isNull() const { return image.isNull(); }
    QSize size() const { return image.size(); }
};

// Scales `image` to its drawn size and builds its levels, on the calling
// thread. The image keeps its format when it is not scaled.
Picture preparedPicture(const QImage &image, int maxTextureSize = 16384);

// Mipmap levels below `image` (RGBA or RGBX, 32 bits), 2 x 2 box averages; those of a
// picture with alpha are premultiplied (RGBA8888_Premultiplied), as GL draws them.
QList<QImage> mipLevels(const QImage &image);

// The loaders above, at the drawn size: a picture file of the user's, a
// stream from a peer (sniffed as loadPictureData() does), or a body fetched
// from the web (any format the file loader reads, JPEG XR included; `hint` is
// the address's file name extension, used only when the content does not
// tell). Same failures as the loaders, *error set; pictures from peers and the
// web are held to outsidePixelLimit() / outsideWholePixelLimit().
bool preparePictureFile(const QString &path, Picture *out, int maxTextureSize = 16384, QString *error = nullptr);
bool preparePictureData(const QByteArray &data, Picture *out, int maxTextureSize = 16384, QString *error = nullptr,
                        bool *wasEmpty = nullptr);
bool prepareWebPicture(const QByteArray &data, const QString &hint, Picture *out, int maxTextureSize = 16384,
                       QString *error = nullptr);

// Encoded bytes of known size that are still arriving (a peer's stream).
class ArrivingBytes
{
public:
    virtual ~ArrivingBytes() = default;
    virtual qint64 size() const = 0;
    // Blocks until at least `count` bytes are there or no more will come; returns how
    // many are there.
    virtual qint64 waitFor(qint64 count) const = 0;
    // Bytes below what waitFor() returned; they never change.
    virtual const char *data() const = 0;
    // All of them, once they have all come.
    virtual QByteArray bytes() const = 0;
};

// preparePictureData() of a peer's stream while it arrives: a PNG decodes as its bytes
// come, other formats once they are all there. Blocks the calling thread (a worker)
// until then; fails when the bytes stop short.
bool preparePictureArriving(const ArrivingBytes &data, Picture *out, int maxTextureSize = 16384,
                            QString *error = nullptr);

// The whole picture behind a prepared one, decoded from its original bytes
// when it has them; falls back to the drawn image when they no longer decode.
QImage wholePicture(const Picture &picture, QString *error = nullptr);

// The threads that decode, scale and encode pictures, off the user-interface
// thread: the pool the program set, which it owns and shuts down, else Qt's own.
QThreadPool *picturePool();
void setPicturePool(QThreadPool *pool);

// A picture's buffers (tens of MB) would otherwise be mapped fresh for every picture and
// given back when it goes; the first touch of each new page then costs a sixth of a
// decode, and the rasteriser's copy of a texture more than the copy itself. Kept in the
// heap, the next picture reuses them. A process-wide setting of the C library, so the
// program makes it once, at start (glibc only).
void keepPictureMemory();

} // namespace Imaging
