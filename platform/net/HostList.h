#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// Lists of host addresses as people and scripts write them.
namespace HostList {

// The addresses in text separated by commas, semicolons or white space, each once;
// words that are not addresses are skipped.
QList<QHostAddress> parse(const QString &text);

} // namespace HostList
