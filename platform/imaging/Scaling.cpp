/*
 * Shrinks 32-bit pictures by averaging square blocks whose side is a power of two, and builds
 * mipmap levels. reductionFor() picks the block side; RowReducer then takes source rows from top
 * to bottom, sums them into one band of blocks and writes an output row when the band is full, so
 * a decoder needs no whole picture in memory. boxReduced() runs a finished image through the same
 * reducer, and finishScaling() covers what is still too large afterwards. mipLevels() works apart
 * from these, with its own halving and rounding of sizes.
 */
#include "Scaling.h"

#include "ImageBuffer.h"

#include <algorithm>

namespace Imaging::Detail {

namespace {

// The smallest shift whose power of two reaches `factor`; a factor between powers is rounded up,
// so 3 gives shift 2, blocks of 4.
int shiftOf(int factor)
{
    int shift = 0;
    while ((1 << shift) < factor)
        ++shift;
    return shift;
}

int reducedSide(int side, int factor)
{
    // Rounded up, so a partial block at the edge still gets a pixel: side 5 at factor 2 gives 3.
    return (side + factor - 1) / factor;
}

// One output row from sums of `rows` source rows.
void writeAverages(uchar *out, const quint32 *sums, int outWidth, int sourceWidth, int shift, int rows)
{
    const int factor = 1 << shift;
    const quint32 fullCount = quint32(rows) << shift;
    for (int x = 0; x < outWidth; ++x) {
        // The last block may be narrower: with 5 source columns and factor 2, block 2 has min(2, 5
        // - 4) = 1 column. Dividing by the full count would darken the edge.
        const int columns = std::min(factor, sourceWidth - (x << shift));
        const quint32 count = columns == factor ? fullCount : quint32(rows * columns);
        for (int c = 0; c < 4; ++c)
            out[4 * x + c] = uchar((sums[4 * x + c] + count / 2) / count);
    }
}

// The same from sums weighted by alpha: colour sums of colour x alpha, then the alpha sum.
// Transparent pixels then lend nothing of their stored colour (often black) to a block.
void writeWeightedAverages(uchar *out, const quint64 *sums, int outWidth, int sourceWidth, int shift, int rows)
{
    const int factor = 1 << shift;
    for (int x = 0; x < outWidth; ++x) {
        const int columns = std::min(factor, sourceWidth - (x << shift));
        const quint64 count = quint64(rows) * quint64(columns);
        const quint64 *s = sums + 4 * x;
        const quint64 alpha = s[3];
        // An opaque 200 beside a fully transparent 0 gives (200 x 255 + 127) / 255 = 200, where a
        // plain mean would give 100. A block with no alpha at all has nothing to divide by and
        // becomes 0.
        for (int c = 0; c < 3; ++c)
            out[4 * x + c] = alpha == 0 ? 0 : uchar((s[c] + alpha / 2) / alpha);
        out[4 * x + 3] = uchar((alpha + count / 2) / count);
    }
}

// Formats whose colours are stored apart from their alpha (alpha in the fourth byte).
bool storesStraightAlpha(QImage::Format format)
{
    // Premultiplied formats stay out: their colours carry the alpha already, so plain averages are
    // right for them.
    return format == QImage::Format_RGBA8888 || format == QImage::Format_ARGB32;
}

} // namespace

bool fitsPixelLimit(qint64 width, qint64 height, qint64 pixelLimit)
{
    // Dividing the limit avoids a product that could overflow, and testing height first avoids
    // division by zero. With limit 100 and height 30, width may be 3 (90 pixels) but not 4 (120).
    return width > 0 && height > 0 && width <= pixelLimit / height;
}

int reductionFor(int width, int height, const Target &target, int largest)
{
    if (target.maxSide <= 0)
        return 1;
    int factor = 1;
    // Halving must end within maxSide: 5000 x 3000 for 2048 goes 5000, 2500, 1250 and gives factor
    // 4.
    if (target.halve) {
        while (factor < largest
               && (reducedSide(width, factor) > target.maxSide || reducedSide(height, factor) > target.maxSide))
            factor *= 2;
        return factor;
    }
    const int longest = std::max(width, height);
    if (longest <= target.maxSide)
        return 1;
    // Here the result stays at or above maxSide, leaving finishScaling() to shrink it smoothly to
    // the exact size: 5000 for 2048 gives factor 2, as 2500 is enough and 1250 too small.
    while (factor < largest && reducedSide(longest, factor * 2) >= target.maxSide)
        factor *= 2;
    return factor;
}

QImage boxReduced(const QImage &image, int factor)
{
    if (factor <= 1 || image.isNull())
        return image;
    QImage out;
    // The reducer steps 4 bytes per pixel, so the image must have a 32-bit format.
    RowReducer reducer(image.width(), image.height(), factor, image.format(), &out);
    if (!reducer.isValid())
        return {};
    for (int y = 0; y < image.height(); ++y)
        reducer.addRow(image.constScanLine(y));
    return out;
}

QImage finishScaling(const QImage &image, const Target &target)
{
    // Null images pass straight through, so callers can test once, after this call, for failures
    // of earlier steps too.
    if (target.maxSide <= 0 || image.isNull()
        || (image.width() <= target.maxSide && image.height() <= target.maxSide))
        return image;
    if (!target.halve)
        return image.scaled(target.maxSide, target.maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const int factor = reductionFor(image.width(), image.height(), target, 1 << 20);
    if (image.depth() != 32)
        return boxReduced(image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888
                                                                        : QImage::Format_RGBX8888),
                          factor);
    return boxReduced(image, factor);
}

// Keeps `out` and writes into it with each finished band; the image must outlive the reducer.
// Sizes come from the shift, not from `factor`, because shiftOf() may have rounded it up.
RowReducer::RowReducer(int width, int height, int factor, QImage::Format format, QImage *out)
    : m_out(out), m_width(width), m_height(height), m_shift(shiftOf(factor))
{
    *out = allocateImage(reducedSide(width, 1 << m_shift), reducedSide(height, 1 << m_shift), format);
    if (out->isNull())
        return;
    // Only one of the two sum arrays is given a size, and addRow() and flush() tell the mode by
    // whether m_weightedSums is empty. The weighted sums are 64-bit since one pixel can add 255 x
    // 255: an opaque white block of 512 x 512 would pass 32 bits.
    if (storesStraightAlpha(format)) {
        m_weightedSums.resize(qsizetype(out->width()) * 4);
        m_valid = !m_weightedSums.isEmpty() || out->width() == 0;
        return;
    }
    m_sums.resize(qsizetype(out->width()) * 4);
    m_valid = !m_sums.isEmpty() || out->width() == 0;
}

void RowReducer::addRow(const uchar *row)
{
    if (!m_weightedSums.isEmpty()) {
        quint64 *sums = m_weightedSums.data();
        for (int x = 0; x < m_width; ++x) {
            quint64 *s = sums + 4 * (x >> m_shift);
            const quint32 alpha = row[4 * x + 3];
            for (int c = 0; c < 3; ++c)
                s[c] += quint32(row[4 * x + c]) * alpha;
            s[3] += alpha;
        }
    } else {
        addPlainRow(row);
    }
    // The second test closes a short last band: with height 5 and factor 2, the fifth row gives 2
    // x 2 + 1 = 5 and flushes a band of one row.
    if (++m_rowsInBand == (1 << m_shift) || m_outRow * (1 << m_shift) + m_rowsInBand == m_height)
        flush();
}

void RowReducer::addPlainRow(const uchar *row)
{
    quint32 *sums = m_sums.data();
    if (m_shift == 1) {
        // The common case, halving: two pixels into each sum.
        const int pairs = m_width / 2;
        for (int x = 0; x < pairs; ++x)
            for (int c = 0; c < 4; ++c)
                sums[4 * x + c] += quint32(row[8 * x + c]) + row[8 * x + 4 + c];
        // An odd last column goes alone into the final sum; writeAverages() divides it by one
        // column to match.
        if (m_width & 1)
            for (int c = 0; c < 4; ++c)
                sums[4 * pairs + c] += row[8 * pairs + c];
    } else {
        for (int x = 0; x < m_width; ++x) {
            quint32 *s = sums + 4 * (x >> m_shift);
            for (int c = 0; c < 4; ++c)
                s[c] += row[4 * x + c];
        }
    }
}

void RowReducer::flush()
{
    // Surplus rows write nothing instead of running past the image.
    if (m_outRow < m_out->height()) {
        if (!m_weightedSums.isEmpty())
            writeWeightedAverages(m_out->scanLine(m_outRow), m_weightedSums.constData(), m_out->width(), m_width,
                                  m_shift, m_rowsInBand);
        else
            writeAverages(m_out->scanLine(m_outRow), m_sums.constData(), m_out->width(), m_width, m_shift,
                          m_rowsInBand);
    }
    ++m_outRow;
    m_rowsInBand = 0;
    // The sums must be zero before the next band starts; for the array not in use this does
    // nothing.
    std::fill(m_sums.begin(), m_sums.end(), 0u);
    std::fill(m_weightedSums.begin(), m_weightedSums.end(), quint64(0));
}

} // namespace Imaging::Detail

namespace Imaging {

namespace {

// The rounded mean of four 4-byte pixels, all channels at once: two channels at a time in
// 16-bit lanes, where four bytes and the rounding fit.
inline quint32 mean4(quint32 a, quint32 b, quint32 c, quint32 d)
{
    constexpr quint32 kLanes = 0x00FF00FF;
    // A lane reaches at most 4 x 255 + 2 = 1022, so nothing carries into its neighbour. The added
    // 2 rounds: 1, 2, 2, 2 gives 9 / 4 = 2, not 1.
    const quint32 even = (a & kLanes) + (b & kLanes) + (c & kLanes) + (d & kLanes) + 0x00020002;
    const quint32 odd = ((a >> 8) & kLanes) + ((b >> 8) & kLanes) + ((c >> 8) & kLanes) + ((d >> 8) & kLanes)
                      + 0x00020002;
    // The shift pushes the upper lane's low bits into the lower lane; the mask clears them.
    return ((even >> 2) & kLanes) | (((odd >> 2) & kLanes) << 8);
}

// One mipmap step with GL's sizes (half, rounded down, at least 1).
QImage mipHalved(const QImage &image)
{
    const int w = image.width(), h = image.height();
    // Unlike reducedSide() this rounds down, so a width of 5 gives 2 and the fifth column is left
    // out.
    const int outW = std::max(1, w / 2), outH = std::max(1, h / 2);
    QImage out(outW, outH, image.format());
    if (out.isNull())
        return out;
    for (int y = 0; y < outH; ++y) {
        // Clamping matters for a height of 1, where both rows are row 0.
        const auto *a = reinterpret_cast<const quint32 *>(image.constScanLine(std::min(2 * y, h - 1)));
        const auto *b = reinterpret_cast<const quint32 *>(image.constScanLine(std::min(2 * y + 1, h - 1)));
        auto *o = reinterpret_cast<quint32 *>(out.scanLine(y));
        if (w >= 2) {
            for (int x = 0; x < outW; ++x)
                o[x] = mean4(a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1]);
        } else {
            // A single column is counted twice, which leaves the mean of the two rows.
            o[0] = mean4(a[0], a[0], b[0], b[0]);
        }
    }
    return out;
}

} // namespace

QList<QImage> mipLevels(const QImage &image)
{
    QList<QImage> levels;
    // mean4() reads each pixel as one 32-bit value, so other depths get no levels.
    if (image.isNull() || image.depth() != 32)
        return levels;
    // Averaged premultiplied, so a transparent pixel's stored colour (often black) leaves
    // no dark rim round what is drawn; the levels stay premultiplied for GL.
    QImage level = image.format() == QImage::Format_RGBA8888
                       ? image.convertToFormat(QImage::Format_RGBA8888_Premultiplied)
                       : image;
    if (level.isNull())
        return levels;
    // Each level is made from the one before, down to 1 x 1, and the full-size image is not in the
    // list: 5 x 3 gives 2 x 1 and 1 x 1. An image of 1 x 1 gives an empty list, as does running
    // out of memory.
    while (level.width() > 1 || level.height() > 1) {
        level = mipHalved(level);
        if (level.isNull())
            return {};
        levels.append(level);
    }
    return levels;
}

} // namespace Imaging
