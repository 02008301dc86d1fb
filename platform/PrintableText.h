#pragma once
// Text that another device chose (a peer's profile text, a phone's alias, a picture's
// name) shown to the user, in a window or on a terminal: control characters, terminal
// escapes among them, become visible \xNN or \uNNNN escapes, and a backslash is doubled
// so an escape cannot be faked.

#include <QString>

inline QString printableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else if (c.category() == QChar::Other_Format || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
