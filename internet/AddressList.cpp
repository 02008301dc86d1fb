#include "internet/AddressList.h"

namespace AddressList {

namespace {

#ifdef Q_OS_WIN
const char kLineBreak[] = "\r\n";
#else
const char kLineBreak[] = "\n";
#endif

const char kBom[] = "\xEF\xBB\xBF";

} // namespace

QList<QByteArray> split(const QByteArray &data)
{
    // Bytes \r and \n never occur inside a UTF-8 sequence, so splitting the bytes splits
    // the text the same way, whatever the rest of a line holds.
    const qsizetype start = data.startsWith(kBom) ? 3 : 0;
    QList<QByteArray> lines;
    qsizetype lineStart = start;
    for (qsizetype i = start; i < data.size(); ++i) {
        const char c = data.at(i);
        if (c != '\r' && c != '\n')
            continue;
        lines << data.mid(lineStart, i - lineStart);
        if (c == '\r' && i + 1 < data.size() && data.at(i + 1) == '\n')
            ++i;
        lineStart = i + 1;
    }
    if (lineStart < data.size())
        lines << data.mid(lineStart);
    return lines;
}

QByteArray join(const QList<QByteArray> &lines)
{
    QByteArray data;
    // The reader drops one leading mark; a first line that begins with one of its own
    // keeps it behind a mark written for the reader to drop.
    if (!lines.isEmpty() && lines.first().startsWith(kBom))
        data += kBom;
    for (const QByteArray &line : lines) {
        data += line;
        data += kLineBreak;
    }
    return data;
}

QString text(const QByteArray &line)
{
    return QString::fromUtf8(line);
}

bool isUtf8(const QByteArray &line)
{
    return text(line).toUtf8() == line;
}

} // namespace AddressList
