#pragma once

#include <QImage>
#include <QList>

namespace Imaging::Detail {

// What a decoder is asked to make of a picture.
struct Target
{
    // Largest side wanted; 0 or less: the whole picture.
    int maxSide = 0;
    // True: halve (power-of-two reductions) until within maxSide, which never
    // resamples. False: fit exactly within maxSide, keeping the aspect.
    bool halve = false;
    // Most pixels a declared size may have.
    qint64 pixelLimit = 0;
};

bool fitsPixelLimit(qint64 width, qint64 height, qint64 pixelLimit);

// The power-of-two reduction, at most `largest`, a decoder that can shrink
// while decoding should use for a width x height picture: for halving, the
// smallest that brings both sides within maxSide; for fitting, the largest
// that still covers the fitted size.
int reductionFor(int width, int height, const Target &target, int largest);

// Averages factor x factor blocks (a power of two; blocks cut off at the
// right and bottom edges average what they hold). 32-bit formats only; colours
// stored apart from their alpha (RGBA8888, ARGB32) are averaged weighted by it.
QImage boxReduced(const QImage &image, int factor);

// What is left to do after a decoder's own reduction: box halving or an
// exact fit. Null when memory runs out.
QImage finishScaling(const QImage &image, const Target &target);

// Sums rows of 4-byte pixels into factor x factor blocks, one row at a time,
// for decoders that hand out rows (PNG): never more than one output row of
// sums in memory besides the output.
class RowReducer
{
public:
    // Makes *out, reduced from width x height, in `format` (32 bits a pixel).
    RowReducer(int width, int height, int factor, QImage::Format format, QImage *out);
    bool isValid() const { return m_valid; }
    void addRow(const uchar *row);

private:
    void addPlainRow(const uchar *row);
    void flush();

    QImage *m_out;
    int m_width, m_height, m_shift;
    int m_rowsInBand = 0, m_outRow = 0;
    QList<quint32> m_sums;
    QList<quint64> m_weightedSums;   // for colours stored apart from their alpha
    bool m_valid = false;
};

} // namespace Imaging::Detail
