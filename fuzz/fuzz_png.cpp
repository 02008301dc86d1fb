// The faster reader of the common PNG against libspng on arbitrary bytes: whatever it
// reads itself must be a PNG the general decoder reads to the same picture.

#include "platform/imaging/PngDecoder.h"
#include "platform/imaging/PngRows.h"

#include <cstdint>
#include <cstdlib>

namespace {

class Bytes : public Imaging::ArrivingBytes
{
public:
    Bytes(const uint8_t *data, size_t size) : m_data(reinterpret_cast<const char *>(data)), m_size(qint64(size)) {}
    qint64 size() const override { return m_size; }
    qint64 waitFor(qint64) const override { return m_size; }
    const char *data() const override { return m_data; }
    QByteArray bytes() const override { return QByteArray::fromRawData(m_data, qsizetype(m_size)); }

private:
    const char *m_data;
    qint64 m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace Imaging::Detail;
    Target target;
    target.halve = true;
    target.pixelLimit = 1 << 20; // keeps each run small
    for (int maxSide : {0, 16}) {
        target.maxSide = maxSide;
        QImage fast, general;
        qint64 fastPixels = 0, generalPixels = 0;
        if (decodePlainPng(Bytes(data, size), &fast, target, nullptr, &fastPixels) != PlainPng::Done)
            continue;
        if (!decodePngGeneral(data, size, &general, target, nullptr, &generalPixels) || fast != general
            || fastPixels != generalPixels)
            std::abort();
    }
    return 0;
}
