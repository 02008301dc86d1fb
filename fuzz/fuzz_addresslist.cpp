// The address file's reader and writer on arbitrary file contents: no line holds a line
// break, and what is read writes back to bytes that read as the same lines.

#include "internet/AddressList.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> lines = AddressList::split(bytes);
    for (const QByteArray &line : lines) {
        if (line.contains('\r') || line.contains('\n'))
            std::abort();
        // A line shown as text and written back from the text stays the same only when
        // it is UTF-8; otherwise its bytes are what goes back.
        if (AddressList::isUtf8(line) && AddressList::text(line).toUtf8() != line)
            std::abort();
    }
    if (AddressList::split(AddressList::join(lines)) != lines)
        std::abort();
    return 0;
}
