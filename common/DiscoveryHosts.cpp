/*
 * Turns the environment variable into a host list; unset, empty or only blanks leaves named false.
 */
#include "common/DiscoveryHosts.h"

#include "platform/net/HostList.h"

DiscoveryHosts DiscoveryHosts::fromEnvironment()
{
    DiscoveryHosts hosts;
    const QString text = QString::fromLocal8Bit(qgetenv("VIMORELLA_DISCOVERY_HOSTS")).trimmed();
    hosts.named = !text.isEmpty();
    hosts.addresses = HostList::parse(text);
    return hosts;
}
