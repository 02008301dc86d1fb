#pragma once
// Where this program and vimorella-send look for peers and phones: the hosts that
// VIMORELLA_DISCOVERY_HOSTS names, read once by the program and handed to the toolkit.

#include <QHostAddress>
#include <QList>

struct DiscoveryHosts
{
    // The variable is set: discovery asks these addresses only (none, when it names
    // no address), never the broadcast or multicast addresses.
    bool named = false;
    QList<QHostAddress> addresses;

    static DiscoveryHosts fromEnvironment();
};
