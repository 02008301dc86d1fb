/*
 * Splits text on runs of separators and lets QHostAddress judge each piece; the first of equal
 * addresses stays, so the result follows the text's order.
 */
#include "platform/net/HostList.h"

#include <QRegularExpression>

namespace HostList {

QList<QHostAddress> parse(const QString &text)
{
    QList<QHostAddress> addresses;
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    for (const QString &part : text.split(separators, Qt::SkipEmptyParts)) {
        QHostAddress address;
        if (address.setAddress(part) && !addresses.contains(address))
            addresses.append(address);
    }
    return addresses;
}

} // namespace HostList
