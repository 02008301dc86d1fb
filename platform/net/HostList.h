#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// Lists of host addresses as people and scripts write them; shared by peer discovery
// and LocalSend, which both read VIMORELLA_DISCOVERY_HOSTS.
namespace HostList {

// The addresses in text separated by commas, semicolons or white space, each once;
// words that are not addresses are skipped.
QList<QHostAddress> parse(const QString &text);

// The addresses VIMORELLA_DISCOVERY_HOSTS names (empty when it is unset or names none).
QList<QHostAddress> fromEnvironment();

} // namespace HostList
