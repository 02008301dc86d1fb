#include "TTetheringManager.h"

#include "TTetheringAppProfile.h"
#include "TetheringConnection.h"
#include "TetheringCrypto.h"
#include "TetheringPayload.h"
#include "TetheringProtocol.h"

#include "platform/net/HostList.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>

using namespace TetheringProtocol;

struct TTetheringManager::Peer
{
    TTetheringManagerInfo info;
    TetheringConnection *connection = nullptr;
    QList<TTetheringProfileInfo> profiles;
};

namespace {

// Probes go out again a little later in case one was lost; offsets from the start.
constexpr int ProbeRoundsMs[] = {0, 250, 1000};

QByteArray datagramHeader(quint8 kind)
{
    QByteArray header(DatagramMagic, sizeof DatagramMagic);
    header.append(char(Version));
    header.append(char(kind));
    return header;
}

QList<QHostAddress> broadcastAddresses()
{
    QList<QHostAddress> addresses;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning)
            || !(flags & QNetworkInterface::CanBroadcast) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.broadcast().isNull()
                && !addresses.contains(entry.broadcast()))
                addresses.append(entry.broadcast());
        }
    }
    return addresses;
}

} // namespace

TTetheringManager::TTetheringManager(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<TTetheringManagerInfo>();
    qRegisterMetaType<TTetheringProfileInfo>();
    qRegisterMetaType<TRemoteResource>();
    qRegisterMetaType<QList<TTetheringManagerInfo>>();
    qRegisterMetaType<QList<TTetheringProfileInfo>>();
    m_elapsed.start();
    m_clock = [this] { return m_elapsed.elapsed(); };
    if (!TetheringCrypto::init())
        throw ETetheringException("Tethering cannot start its cryptography library");
}

TTetheringManager::~TTetheringManager()
{
    shutDown(true);
    for (const QPointer<TTetheringAppProfile> &profile : std::as_const(m_profiles)) {
        if (profile)
            profile->m_manager = nullptr;
    }
}

QString TTetheringManager::Text() const
{
    return m_text;
}

void TTetheringManager::setText(const QString &text)
{
    m_text = text;
}

bool TTetheringManager::Enabled() const
{
    return m_enabled;
}

QString TTetheringManager::Identifier() const
{
    return m_identifier;
}

quint16 TTetheringManager::udpPort() const
{
    return m_udp ? m_udp->localPort() : 0;
}

quint16 TTetheringManager::tcpPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

void TTetheringManager::setPortRange(quint16 first, int count)
{
    m_firstPort = first;
    m_portCount = qBound(1, count, 65536 - int(first));
}

void TTetheringManager::setDiscoveryTargets(const QList<QHostAddress> &targets)
{
    m_targets = targets;
}

QList<QHostAddress> TTetheringManager::discoveryTargets() const
{
    if (!m_targets.isEmpty())
        return m_targets;
    if (!qgetenv("VIMORELLA_DISCOVERY_HOSTS").trimmed().isEmpty())
        return HostList::fromEnvironment();
    return broadcastAddresses();
}

void TTetheringManager::setPassword(const QString &password)
{
    m_password = password;
}

void TTetheringManager::setStreamLimit(qint64 bytes)
{
    // A stream's size travels as 32 bits.
    m_streamLimit = qBound<qint64>(0, bytes, qint64(0xFFFFFFFFu));
}

void TTetheringManager::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    if (!enabled) {
        shutDown(true);
        return;
    }

    auto *udp = new QUdpSocket(this);
    bool bound = false;
    if (m_discoverable) {
        // Never share a port: on some systems the default would let a second
        // instance bind the same one, and probes would reach only one of them.
        for (int i = 0; i < m_portCount && !bound; ++i)
            bound = udp->bind(QHostAddress::AnyIPv4, quint16(m_firstPort + i), QAbstractSocket::DontShareAddress);
    }
    if (!bound)
        bound = udp->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    auto *server = new QTcpServer(this);
    bool listening = false;
    for (int i = 0; m_discoverable && i < m_portCount && !listening; ++i)
        listening = server->listen(QHostAddress::AnyIPv4, quint16(m_firstPort + i));
    if (!listening)
        listening = server->listen(QHostAddress::AnyIPv4, 0);
    if (!bound || !listening) {
        const QString reason = !bound ? udp->errorString() : server->errorString();
        delete udp;
        delete server;
        throw ETetheringException("Tethering cannot open its sockets: " + reason.toStdString());
    }
    m_udp = udp;
    m_server = server;
    connect(m_udp, &QUdpSocket::readyRead, this, &TTetheringManager::readDatagrams);
    connect(m_server, &QTcpServer::newConnection, this, &TTetheringManager::acceptConnections);
    m_identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_enabled = true;
}

void TTetheringManager::shutDown(bool notifyPeers)
{
    if (!m_enabled)
        return;
    m_enabled = false;
    if (m_discoveryTimer)
        m_discoveryTimer->stop();
    if (m_probeTimer)
        m_probeTimer->stop();
    m_probeId.clear();
    m_found.clear();

    const QList<Peer *> peers = m_peers;
    m_peers.clear();
    for (Peer *peer : peers) {
        if (notifyPeers)
            peer->connection->sendBye(ByeShutdown);
        peer->connection->closeQuietly();
        peer->connection->deleteLater();
        delete peer;
    }
    const QList<TetheringConnection *> pending = m_pending;
    m_pending.clear();
    for (TetheringConnection *connection : pending) {
        connection->closeQuietly();
        connection->deleteLater();
    }
    for (const QPointer<TTetheringAppProfile> &profile : std::as_const(m_profiles)) {
        if (profile)
            profile->forgetManager(QString());
    }
    delete m_udp;
    m_udp = nullptr;
    delete m_server;
    m_server = nullptr;
}

// ---- discovery ---------------------------------------------------------------

void TTetheringManager::DiscoverManagers(int timeoutMs, const QString &target)
{
    if (!m_discoveryTimer) {
        m_discoveryTimer = new QTimer(this);
        m_discoveryTimer->setSingleShot(true);
        connect(m_discoveryTimer, &QTimer::timeout, this, &TTetheringManager::finishDiscovery);
        m_probeTimer = new QTimer(this);
        m_probeTimer->setSingleShot(true);
        connect(m_probeTimer, &QTimer::timeout, this, &TTetheringManager::sendProbes);
    }
    m_found.clear();
    quint32 words[ProbeIdSize / 4];
    QRandomGenerator::global()->fillRange(words);
    m_probeId = QByteArray(reinterpret_cast<const char *>(words), ProbeIdSize);
    m_probeTargets = target.trimmed().isEmpty() ? discoveryTargets() : HostList::parse(target);
    m_probesSent = 0;
    m_discoveryTimer->start(timeoutMs < 0 ? m_discoveryTimeMs : timeoutMs);
    // A disabled manager has no socket: it finds nobody, but still ends on time.
    if (m_enabled)
        sendProbes();
}

void TTetheringManager::sendProbes()
{
    if (!m_enabled || m_probeId.isEmpty())
        return;
    TetheringPayload probe;
    probe.addRaw(datagramHeader(DatagramProbe));
    probe.addRaw(m_probeId);
    probe.addString(m_identifier, MaxIdentifierBytes);
    for (const QHostAddress &address : std::as_const(m_probeTargets)) {
        for (int i = 0; i < m_portCount; ++i)
            m_udp->writeDatagram(probe.data(), address, quint16(m_firstPort + i));
    }
    ++m_probesSent;
    constexpr int rounds = int(sizeof ProbeRoundsMs / sizeof ProbeRoundsMs[0]);
    if (m_probesSent < rounds)
        m_probeTimer->start(ProbeRoundsMs[m_probesSent] - ProbeRoundsMs[m_probesSent - 1]);
}

void TTetheringManager::FinishManagersDiscovery()
{
    if (m_discoveryTimer && m_discoveryTimer->isActive()) {
        m_discoveryTimer->stop();
        finishDiscovery();
    }
}

void TTetheringManager::finishDiscovery()
{
    m_probeTimer->stop();
    m_probeId.clear();
    const QList<TTetheringManagerInfo> found = m_found;
    m_found.clear();
    post([this, found] { emit OnEndManagersDiscovery(found); });
}

namespace {

// The network a probe came from: /24 for IPv4 (IPv4-mapped IPv6 included), /64
// for IPv6. A family byte keeps the two kinds of key apart.
QByteArray sourceNetwork(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    if (v4)
        return QByteArray("4") + char(ip >> 24) + char(ip >> 16) + char(ip >> 8);
    const Q_IPV6ADDR ip6 = address.toIPv6Address();
    return QByteArray("6") + QByteArray(reinterpret_cast<const char *>(ip6.c), 8);
}

} // namespace

bool TTetheringManager::allowAnswer(const QHostAddress &sender)
{
    const qint64 now = m_clock();
    auto roll = [now](Bucket &bucket) {
        if (now - bucket.windowStart >= 1000) {
            bucket.windowStart = now;
            bucket.count = 0;
        }
    };
    roll(m_answersOpen);
    roll(m_answersReserved);

    const QByteArray key = sourceNetwork(sender);
    if (!m_answerNetworks.contains(key) && m_answerNetworks.size() >= MaxAnswerNetworks) {
        // Networks silent for two windows carry nothing worth keeping.
        for (auto it = m_answerNetworks.begin(); it != m_answerNetworks.end();)
            it = now - it->windowStart >= 2000 ? m_answerNetworks.erase(it) : std::next(it);
    }
    NetworkBucket *network = nullptr;
    if (m_answerNetworks.contains(key) || m_answerNetworks.size() < MaxAnswerNetworks)
        network = &m_answerNetworks[key];

    if (network) {
        if (now - network->windowStart >= 1000) {
            network->overBefore = network->overNow && now - network->windowStart < 2000;
            network->overNow = false;
            network->windowStart = now;
            network->count = 0;
        }
        if (network->count >= AnswersPerNetworkPerSecond) {
            network->overNow = true;
            return false;
        }
    }
    if (m_answersOpen.count < OpenAnswersPerSecond) {
        ++m_answersOpen.count;
    } else if (network && !network->overBefore && network->count < QuietNetworkAnswers
               && m_answersReserved.count < ReservedAnswersPerSecond) {
        ++m_answersReserved.count;
    } else {
        return false;
    }
    if (network)
        ++network->count;
    return true;
}

void TTetheringManager::readDatagrams()
{
    while (m_udp && m_udp->hasPendingDatagrams()) {
        const qint64 size = m_udp->pendingDatagramSize();
        const QNetworkDatagram datagram = m_udp->receiveDatagram(MaxDatagram);
        if (size > MaxDatagram || size < 6)
            continue;
        TetheringPayload p(datagram.data());
        if (p.takeRaw(4) != QByteArray(DatagramMagic, sizeof DatagramMagic) || p.takeU8() != Version)
            continue;
        const quint8 kind = p.takeU8();
        const QByteArray probeId = p.takeRaw(ProbeIdSize);
        const QString id = p.takeString(MaxIdentifierBytes);
        if (!p.ok() || id.isEmpty() || id == m_identifier)
            continue;

        if (kind == DatagramProbe) {
            if (!p.atEnd() || !allowAnswer(datagram.senderAddress()))
                continue;
            TetheringPayload answer;
            answer.addRaw(datagramHeader(DatagramAnswer));
            answer.addRaw(probeId);
            answer.addString(m_identifier, MaxIdentifierBytes);
            answer.addString(m_text, MaxTextBytes);
            answer.addString(objectName(), 128);
            answer.addU16(tcpPort());
            m_udp->writeDatagram(answer.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
        } else if (kind == DatagramAnswer) {
            const QString text = p.takeString(MaxTextBytes);
            const QString name = p.takeString(128);
            const quint16 port = p.takeU16();
            if (!p.ok() || !p.atEnd() || port == 0 || m_probeId.isEmpty() || probeId != m_probeId
                || m_found.size() >= MaxDiscoveredManagers || !TetheringCrypto::isUuidText(id))
                continue;
            bool known = false;
            for (const TTetheringManagerInfo &info : std::as_const(m_found))
                known = known || info.ManagerIdentifier == id;
            if (known)
                continue;
            TTetheringManagerInfo info;
            info.ManagerIdentifier = id;
            info.ManagerName = name;
            info.ManagerText = text;
            // The address is where the answer came from, never one that the answer
            // names, so an answer cannot send our pairing to a third host.
            QHostAddress from = datagram.senderAddress();
            bool isV4 = false;
            const quint32 v4 = from.toIPv4Address(&isV4);
            if (isV4)
                from = QHostAddress(v4);
            info.ConnectionString = QStringLiteral("%1:%2").arg(from.toString()).arg(port);
            info.ManagerAdapters = QStringLiteral("Network");
            info.Adapter = QStringLiteral("Network");
            info.Version = QString::number(Version);
            m_found.append(info);
            post([this, info] { emit OnManagerAnswered(info); });
        }
    }
}

// ---- pairing -----------------------------------------------------------------

QList<TTetheringManagerInfo> TTetheringManager::PairedManagers() const
{
    QList<TTetheringManagerInfo> list;
    for (const Peer *peer : m_peers)
        list.append(peer->info);
    return list;
}

QList<TTetheringProfileInfo> TTetheringManager::RemoteProfiles() const
{
    QList<TTetheringProfileInfo> list;
    for (const Peer *peer : m_peers)
        list.append(peer->profiles);
    return list;
}

TTetheringManager::Peer *TTetheringManager::peerFor(const QString &managerIdentifier) const
{
    for (Peer *peer : m_peers) {
        if (peer->info.ManagerIdentifier == managerIdentifier)
            return peer;
    }
    return nullptr;
}

qint64 TTetheringManager::unsentBytes() const
{
    qint64 total = 0;
    for (const Peer *peer : m_peers)
        total += peer->connection->socketBytesToWrite();
    return total;
}

TetheringConnection *TTetheringManager::connectionFor(const QString &managerIdentifier) const
{
    const Peer *peer = peerFor(managerIdentifier);
    return peer ? peer->connection : nullptr;
}

TTetheringProfileInfo TTetheringManager::remoteProfile(const QString &managerIdentifier,
                                                       const QString &profileIdentifier) const
{
    if (const Peer *peer = peerFor(managerIdentifier)) {
        for (const TTetheringProfileInfo &info : peer->profiles) {
            if (info.ProfileIdentifier == profileIdentifier)
                return info;
        }
    }
    TTetheringProfileInfo info;
    info.ManagerIdentifier = managerIdentifier;
    info.ProfileIdentifier = profileIdentifier;
    return info;
}

void TTetheringManager::PairManager(const TTetheringManagerInfo &manager)
{
    const QString id = manager.ManagerIdentifier;
    auto failLater = [this, id] { post([this, id] { emit OnPairingFailed(id); }); };
    if (!m_enabled || id == m_identifier) {
        failLater();
        return;
    }
    if (Peer *peer = peerFor(id)) {
        peer->connection->requestProfiles();
        return;
    }
    for (const TetheringConnection *connection : std::as_const(m_pending)) {
        if (connection->role() == TetheringConnection::Role::Initiator && connection->remoteIdentifier() == id)
            return; // already on its way
    }
    const QString text = manager.ConnectionString;
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const uint port = colon > 0 ? text.mid(colon + 1).toUInt(&portOk) : 0;
    QString hostText = text.left(colon);
    if (hostText.startsWith(QLatin1Char('[')) && hostText.endsWith(QLatin1Char(']')))
        hostText = hostText.mid(1, hostText.size() - 2);
    QHostAddress host;
    if (!portOk || port == 0 || port > 0xFFFF || !host.setAddress(hostText)) {
        failLater();
        return;
    }
    m_pending.append(new TetheringConnection(this, manager, host, quint16(port)));
}

void TTetheringManager::acceptConnections()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        const QHostAddress address = socket->peerAddress();
        if (backingOff(address)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Full: the oldest waiting handshake goes, from this address first, so slow
        // or silent clients cannot keep a real pairing out.
        evictPending(address);
        m_pending.append(new TetheringConnection(this, socket));
    }
}

void TTetheringManager::evictPending(const QHostAddress &address)
{
    auto oldest = [this](const QHostAddress *from) -> TetheringConnection * {
        TetheringConnection *found = nullptr;
        int count = 0;
        for (TetheringConnection *c : std::as_const(m_pending)) {
            if (c->role() != TetheringConnection::Role::Acceptor || (from && c->peerAddress() != *from))
                continue;
            ++count;
            if (!found || c->startedAt() < found->startedAt())
                found = c;
        }
        const int cap = from ? m_limits.maxPendingPerAddress : m_limits.maxPendingHandshakes;
        return count >= cap ? found : nullptr;
    };
    for (const QHostAddress *from : {&address, static_cast<const QHostAddress *>(nullptr)}) {
        while (TetheringConnection *victim = oldest(from)) {
            m_pending.removeAll(victim);
            victim->closeQuietly();
            victim->deleteLater();
        }
    }
}

void TTetheringManager::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

bool TTetheringManager::backingOff(const QHostAddress &address) const
{
    const auto it = m_backoff.constFind(address.toString());
    return it != m_backoff.constEnd() && m_clock() < it->until;
}

void TTetheringManager::pairingFailedFrom(const QHostAddress &address)
{
    if (m_backoff.size() > 4096) { // forget the stale ones rather than grow
        const qint64 now = m_clock();
        for (auto it = m_backoff.begin(); it != m_backoff.end();)
            it = now - it->until > m_limits.backoffMaxMs ? m_backoff.erase(it) : std::next(it);
    }
    Backoff &b = m_backoff[address.toString()];
    b.delayMs = b.delayMs == 0 ? m_limits.backoffStartMs : qMin(m_limits.backoffMaxMs, b.delayMs * 2);
    b.until = m_clock() + b.delayMs;
}

void TTetheringManager::pairingSucceededFrom(const QHostAddress &address)
{
    m_backoff.remove(address.toString());
}

bool TTetheringManager::reserveStreamBytes(TetheringConnection *connection, qint64 bytes)
{
    // One stream always fits when nothing else is in flight, whatever the bound.
    if (m_roomWaiters.isEmpty() && (m_inFlight == 0 || m_inFlight + bytes <= m_limits.maxStreamBytesInFlight)) {
        m_inFlight += bytes;
        return true;
    }
    m_roomWaiters.append({connection, bytes});
    return false;
}

void TTetheringManager::cancelStreamWait(TetheringConnection *connection)
{
    for (qsizetype i = m_roomWaiters.size() - 1; i >= 0; --i) {
        if (m_roomWaiters.at(i).first == connection || !m_roomWaiters.at(i).first)
            m_roomWaiters.removeAt(i);
    }
}

void TTetheringManager::releaseStreamBytes(qint64 bytes)
{
    m_inFlight = qMax<qint64>(0, m_inFlight - bytes);
    // First come, first served, so a large stream is not passed over for ever.
    while (!m_roomWaiters.isEmpty()) {
        const auto [connection, wanted] = m_roomWaiters.first();
        if (!connection) {
            m_roomWaiters.removeFirst();
            continue;
        }
        if (m_inFlight != 0 && m_inFlight + wanted > m_limits.maxStreamBytesInFlight)
            break;
        m_roomWaiters.removeFirst();
        m_inFlight += wanted;
        connection->resumeReading();
    }
}

QString TTetheringManager::requestPassword(const QString &remoteIdentifier)
{
    QString password;
    emit OnRequestManagerPassword(remoteIdentifier, password);
    return password;
}

void TTetheringManager::connectionPaired(TetheringConnection *connection)
{
    m_pending.removeAll(connection);
    const QString id = connection->remoteIdentifier();
    if (Peer *peer = peerFor(id)) {
        // Both sides paired at once: two connections for one pair. Both managers keep
        // the one that the smaller identifier started, so they agree without talking.
        TetheringConnection *old = peer->connection;
        if (connection->initiatorIdentifier() < old->initiatorIdentifier()) {
            peer->connection = connection;
            peer->info = connection->remoteInfo();
            old->closeQuietly();
            old->deleteLater();
            connection->requestProfiles();
        } else {
            connection->closeQuietly();
            connection->deleteLater();
            old->requestProfiles();
        }
        return;
    }
    int fromAddress = 0;
    for (const Peer *peer : std::as_const(m_peers))
        fromAddress += peer->connection->peerAddress() == connection->peerAddress() ? 1 : 0;
    if (m_peers.size() >= m_limits.maxPaired || fromAddress >= m_limits.maxPairedPerAddress) {
        if (connection->role() == TetheringConnection::Role::Initiator) {
            const QString failed = connection->remoteIdentifier();
            post([this, failed] { emit OnPairingFailed(failed); });
        }
        connection->closeQuietly();
        connection->deleteLater();
        return;
    }
    auto *peer = new Peer;
    peer->info = connection->remoteInfo();
    peer->connection = connection;
    m_peers.append(peer);
    connection->requestProfiles();
}

void TTetheringManager::connectionClosed(TetheringConnection *connection)
{
    connection->deleteLater();
    if (m_pending.removeAll(connection) > 0) {
        if (connection->role() == TetheringConnection::Role::Initiator) {
            const QString id = connection->remoteIdentifier();
            post([this, id] { emit OnPairingFailed(id); });
        }
        return;
    }
    for (Peer *peer : std::as_const(m_peers)) {
        if (peer->connection == connection) {
            dropPeer(peer, true);
            return;
        }
    }
}

void TTetheringManager::dropPeer(Peer *peer, bool raiseShutdown)
{
    const QString id = peer->info.ManagerIdentifier;
    m_peers.removeAll(peer);
    peer->connection->closeQuietly();
    peer->connection->deleteLater();
    delete peer;
    for (const QPointer<TTetheringAppProfile> &profile : std::as_const(m_profiles)) {
        if (profile)
            profile->forgetManager(id);
    }
    if (raiseShutdown)
        post([this, id] { emit OnRemoteManagerShutdown(id); });
}

void TTetheringManager::UnPairManager(const TTetheringManagerInfo &manager)
{
    Peer *peer = peerFor(manager.ManagerIdentifier);
    if (!peer)
        return;
    peer->connection->sendBye(ByeUnpair);
    // Writing may have found the connection gone, which already dropped the peer.
    if ((peer = peerFor(manager.ManagerIdentifier)))
        dropPeer(peer, false);
}

void TTetheringManager::profilesReceived(TetheringConnection *connection,
                                         const QList<TTetheringProfileInfo> &profiles)
{
    for (Peer *peer : std::as_const(m_peers)) {
        if (peer->connection == connection) {
            peer->profiles = profiles;
            post([this, profiles] { emit OnEndProfilesDiscovery(profiles); });
            return;
        }
    }
}

void TTetheringManager::profilesTimedOut(TetheringConnection *connection)
{
    for (Peer *peer : std::as_const(m_peers)) {
        if (peer->connection == connection) {
            const QList<TTetheringProfileInfo> profiles = peer->profiles;
            post([this, profiles] { emit OnEndProfilesDiscovery(profiles); });
            return;
        }
    }
}

// ---- event delivery ----------------------------------------------------------

void TTetheringManager::post(std::function<void()> event)
{
    m_events.append(std::move(event));
    if (!m_flushScheduled && m_waitDepth == 0) {
        m_flushScheduled = true;
        QMetaObject::invokeMethod(this, &TTetheringManager::flushEvents, Qt::QueuedConnection);
    }
}

void TTetheringManager::flushEvents()
{
    m_flushScheduled = false;
    // A handler may wait (Connect) or post more; take one at a time so order holds.
    while (m_waitDepth == 0 && !m_events.isEmpty()) {
        const std::function<void()> event = m_events.takeFirst();
        event();
    }
}

void TTetheringManager::beginWait()
{
    ++m_waitDepth;
}

void TTetheringManager::endWait()
{
    if (--m_waitDepth == 0 && !m_events.isEmpty() && !m_flushScheduled) {
        m_flushScheduled = true;
        QMetaObject::invokeMethod(this, &TTetheringManager::flushEvents, Qt::QueuedConnection);
    }
}

// ---- local profiles ----------------------------------------------------------

void TTetheringManager::registerProfile(TTetheringAppProfile *profile)
{
    m_profiles.append(profile);
}

void TTetheringManager::unregisterProfile(TTetheringAppProfile *profile)
{
    m_profiles.removeAll(profile);
    m_profiles.removeAll(nullptr);
    localProfilesChanged();
}

TTetheringAppProfile *TTetheringManager::localProfile(const QString &profileIdentifier) const
{
    for (const QPointer<TTetheringAppProfile> &profile : m_profiles) {
        if (profile && !profileIdentifier.isEmpty() && profile->Identifier() == profileIdentifier)
            return profile;
    }
    return nullptr;
}

QList<TTetheringProfileInfo> TTetheringManager::localProfiles() const
{
    QList<TTetheringProfileInfo> list;
    for (const QPointer<TTetheringAppProfile> &profile : m_profiles) {
        if (profile && profile->Enabled())
            list.append(profile->info());
    }
    return list;
}

void TTetheringManager::localProfilesChanged()
{
    // Paired managers learn of the change as of a new profile discovery.
    const QList<TTetheringProfileInfo> profiles = localProfiles();
    for (Peer *peer : std::as_const(m_peers))
        peer->connection->sendProfiles(profiles);
}
