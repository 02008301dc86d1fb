#pragma once
// The address file's lines, as bytes: a line that is not UTF-8 goes back to the file
// exactly as it came. Nothing here touches a window or a file, so it can be fed any bytes.

#include <QByteArray>
#include <QList>
#include <QString>

namespace AddressList {

// One line per address; \r\n, \r and \n all end a line. A break at the very end closes
// the last line rather than opening an empty one, and a leading UTF-8 byte-order mark is
// dropped, so split(join(lines)) == lines for lines that hold no line break.
QList<QByteArray> split(const QByteArray &data);
// The file's bytes for lines, each followed by the platform's line break.
QByteArray join(const QList<QByteArray> &lines);

// The text shown for a line; bytes that are not UTF-8 show as U+FFFD.
QString text(const QByteArray &line);
// True when text(line) encodes back to exactly line.
bool isUtf8(const QByteArray &line);

} // namespace AddressList
