/*
 * Finds other managers by UDP probes, pairs with them over TCP, and keeps for each paired one its
 * connection and latest profile list. Enabling opens both sockets, and the other operations depend
 * on that. A connection, accepted or started by PairManager, waits in m_pending until
 * connectionPaired moves it to m_peers or refuses it, or connectionClosed drops it. The
 * connections share this object's budgets: password guesses, back-offs, and room for stream bytes
 * in flight. Apart from the password request, the signals raised here go through post and
 * flushEvents, so handlers run from the event loop, in the order the events arose.
 */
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

#include <tuple>

using namespace TetheringProtocol;

// One paired manager. The struct cleans up nothing by itself: whoever deletes a Peer must also
// close its connection and hand it to deleteLater, as shutDown and dropPeer do. The profile list
// stays empty until the first one arrives over the connection.
struct TTetheringManager::Peer
{
    TTetheringManagerInfo info;
    TetheringConnection *connection = nullptr;
    QList<TTetheringProfileInfo> profiles;
};

namespace {

// Probes go out again a little later in case one was lost; offsets from the start.
constexpr int ProbeRoundsMs[] = {0, 250, 1000};

// Gives the magic, one version byte and one kind byte. With the four magic bytes that
// readDatagrams takes, that makes six, which is why anything shorter is dropped there.
QByteArray datagramHeader(quint8 kind)
{
    QByteArray header(DatagramMagic, sizeof DatagramMagic);
    header.append(char(Version));
    header.append(char(kind));
    return header;
}

// Reads the interfaces anew on each call, so a discovery uses the networks that are up when it
// starts. Two interfaces on one subnet have the same broadcast address, and listing it twice would
// send each probe there twice.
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

namespace {
// Bounds the list of addresses that have proved the password. The one whose latest proof is oldest
// is forgotten first, and from then on it is subject to the shared guess budget again.
constexpr int MaxProvenAddresses = 256;
}

// Both budgets are built from m_limits, so m_limits must be declared ahead of them in the class:
// members are initialised in order of declaration, not in the order written here.
TTetheringManager::TTetheringManager(QObject *parent)
    : QObject(parent)
    , m_acceptGuesses(m_limits.guessBurst, m_limits.guessIntervalMs, m_limits.guessIntervalMaxMs)
    , m_initiateGuesses(m_limits.guessBurst, m_limits.guessIntervalMs, m_limits.guessIntervalMaxMs)
{
    // Qt needs these types registered by name before it can carry them in queued signal
    // connections.
    qRegisterMetaType<TTetheringManagerInfo>();
    qRegisterMetaType<TTetheringProfileInfo>();
    qRegisterMetaType<TRemoteResource>();
    qRegisterMetaType<QList<TTetheringManagerInfo>>();
    qRegisterMetaType<QList<TTetheringProfileInfo>>();
    m_elapsed.start();
    // Time is in milliseconds since construction and does not jump when the system clock is set.
    // Back-offs, budgets and answer windows read it through now(), so setClock replaces it for all
    // of them together.
    m_clock = [this] { return m_elapsed.elapsed(); };
    if (!TetheringCrypto::init())
        throw ETetheringException("Tethering cannot start its cryptography library");
}

// The peers are told and dropped first, while the profiles can still reach a whole manager.
// Clearing m_manager by hand matters because QPointer would do so only in the QObject destructor,
// when this class's own members are already gone.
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

// Keeps the range inside the 16-bit ports: first 65530 with count 10 is cut to 65536 - 65530 = 6
// ports, 65530 to 65535. Sockets already open stay where they are until the next enabling, whereas
// probes use the new range from the next round.
void TTetheringManager::setPortRange(quint16 first, int count)
{
    m_firstPort = first;
    m_portCount = qBound(1, count, 65536 - int(first));
}

void TTetheringManager::setDiscoveryTargets(const QList<QHostAddress> &targets)
{
    m_targets = targets;
}

void TTetheringManager::setBroadcastAllowed(bool allowed)
{
    m_broadcastAllowed = allowed;
}

// Targets that were set win over broadcast. With none set and broadcast not allowed the list is
// empty: a discovery then sends nothing and ends at its timeout with nobody found.
QList<QHostAddress> TTetheringManager::discoveryTargets() const
{
    if (!m_targets.isEmpty() || !m_broadcastAllowed)
        return m_targets;
    return broadcastAddresses();
}

void TTetheringManager::setPassword(const QString &password)
{
    m_password = password;
}

// Both budgets start afresh, so guesses already spent are forgotten. Back-offs that are running
// and stream bytes already counted stay as they are and are judged by the new limits from here on.
void TTetheringManager::setLimits(const TTetheringLimits &limits)
{
    m_limits = limits;
    m_acceptGuesses = GuessBudget(limits.guessBurst, limits.guessIntervalMs, limits.guessIntervalMaxMs);
    m_initiateGuesses = GuessBudget(limits.guessBurst, limits.guessIntervalMs, limits.guessIntervalMaxMs);
}

qint64 TTetheringManager::now() const
{
    return m_clock();
}

int TTetheringManager::guessesLeft(bool accepting)
{
    return (accepting ? m_acceptGuesses : m_initiateGuesses).left(now());
}

void TTetheringManager::setStreamLimit(qint64 bytes)
{
    // A stream's size travels as 32 bits.
    m_streamLimit = qBound<qint64>(0, bytes, qint64(0xFFFFFFFFu));
}

// Members change only once both sockets are open. If either fails, both are deleted and the
// exception leaves the manager disabled, as it was, so the call can be made again.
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
    // Port 0 lets the system choose. This serves a manager that is not discoverable, or one that
    // finds the whole range taken. Probes go only to the range, so such a manager is not reached
    // by them, but it can still discover others, because answers return to the port its probe came
    // from.
    if (!bound)
        bound = udp->bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    auto *server = new QTcpServer(this);
    bool listening = false;
    // The TCP port is searched separately and may differ from the UDP one, so a discovery answer
    // has to name it.
    for (int i = 0; m_discoverable && i < m_portCount && !listening; ++i)
        listening = server->listen(QHostAddress::AnyIPv4, quint16(m_firstPort + i));
    if (!listening)
        listening = server->listen(QHostAddress::AnyIPv4, 0);
    if (!bound || !listening) {
        // The error text belongs to the socket, so it is copied out before the sockets are
        // deleted.
        const QString reason = !bound ? udp->errorString() : server->errorString();
        delete udp;
        delete server;
        throw ETetheringException("Tethering cannot open its sockets: " + reason.toStdString());
    }
    m_udp = udp;
    m_server = server;
    connect(m_udp, &QUdpSocket::readyRead, this, &TTetheringManager::readDatagrams);
    connect(m_server, &QTcpServer::newConnection, this, &TTetheringManager::acceptConnections);
    // A new identifier for each enabling means that peers see a manager enabled again as a
    // different one. It also lets readDatagrams drop our own probes when broadcast brings them
    // back.
    m_identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_enabled = true;
}

// m_enabled goes false before anything else, so a nested call returns at once and PairManager or
// sendProbes, if reached from here, start nothing new. Events already queued by post are left in
// the queue and are still delivered.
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

    // The list is copied and emptied before any connection is touched. If sending the bye reveals
    // a dead connection, connectionClosed then finds no peer for it: it neither raises
    // OnRemoteManagerShutdown nor deletes the Peer a second time.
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
    // The two timers are made together on first use, which is why finishDiscovery can use
    // m_probeTimer without a check. A call during a running discovery starts over: the found list
    // is emptied, the timer restarts, and the new probe id makes answers to the earlier probes
    // count for nothing.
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
    // The targets are settled once, here, and serve all rounds of this discovery. A target given
    // by the caller replaces the configured ones and broadcast.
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
    // Instances on one host take successive ports of the range, so each target gets a probe on
    // each of them: 2 targets and 10 ports make 20 datagrams a round.
    for (const QHostAddress &address : std::as_const(m_probeTargets)) {
        for (int i = 0; i < m_portCount; ++i)
            m_udp->writeDatagram(probe.data(), address, quint16(m_firstPort + i));
    }
    ++m_probesSent;
    constexpr int rounds = int(sizeof ProbeRoundsMs / sizeof ProbeRoundsMs[0]);
    // The table holds offsets from the start, the timer needs the gap. After the first round it
    // waits 250 - 0 = 250 ms, after the second 1000 - 250 = 750 ms, and after the third no further
    // round is scheduled. All rounds carry the same probe id, so an answer to any of them counts.
    if (m_probesSent < rounds)
        m_probeTimer->start(ProbeRoundsMs[m_probesSent] - ProbeRoundsMs[m_probesSent - 1]);
}

// Does something only while the timer runs, so a discovery that has already ended does not raise
// its end a second time.
void TTetheringManager::FinishManagersDiscovery()
{
    if (m_discoveryTimer && m_discoveryTimer->isActive()) {
        m_discoveryTimer->stop();
        finishDiscovery();
    }
}

// Clearing the probe id is what closes the discovery: readDatagrams drops answers while it is
// empty. The list is copied into the event because m_found may already serve a new discovery when
// the event runs.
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

// Decides whether a probe gets an answer, by three one-second counts. The sender's network must be
// under its own limit; then the answer comes from the open pool that all share, or, once that is
// spent, from a reserve for networks that have been quiet. Only granted answers are counted, so
// refused probes use up neither pool.
bool TTetheringManager::allowAnswer(const QHostAddress &sender)
{
    const qint64 now = this->now();
    // A window does not slide: it lasts until the first probe that comes a second or more after
    // its start, and that probe opens the next one.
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
    // Stays null when the table is full even after the sweep. Such a sender is not counted by
    // network and can draw on the open pool only, not on the reserve.
    NetworkBucket *network = nullptr;
    if (m_answerNetworks.contains(key) || m_answerNetworks.size() < MaxAnswerNetworks)
        network = &m_answerNetworks[key];

    if (network) {
        if (now - network->windowStart >= 1000) {
            // Remembers whether the network was over its limit in the window just before. With a
            // window begun at 5000 and exceeded, a probe at 6400 opens a new one with overBefore
            // true; one at 7200 is 2200 ms on, past the 2000, so the network counts as quiet
            // again. It must be worked out before overNow and windowStart are overwritten below.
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
        // receiveDatagram cuts a longer datagram to MaxDatagram, so the full size has to be asked
        // first to recognise one that was cut. The datagram is taken out even when it is refused,
        // or the loop would meet it again.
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
            // The form is checked before allowAnswer, so a malformed probe does not use up any of
            // the answers allowed.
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
            // An answer counts only while a discovery runs and only with that discovery's probe
            // id. The identifier must have UUID form, as those made in setEnabled do.
            if (!p.ok() || !p.atEnd() || port == 0 || m_probeId.isEmpty() || probeId != m_probeId
                || m_found.size() >= MaxDiscoveredManagers || !TetheringCrypto::isUuidText(id))
                continue;
            // One manager may answer each probe round, and on several addresses. The first answer
            // is kept and raised, the later ones are ignored.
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
            // An IPv4 sender may be given in IPv6-mapped form. Turned into a plain IPv4 address,
            // its text is the usual dotted one, and PairManager can split off the port at the last
            // colon.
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

// Null when that manager is not paired. The pointer holds only until the peer is dropped, so look
// it up again after any call that may close a connection, as UnPairManager does.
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

// When the manager is not paired or its list does not name the profile, the result still carries
// both identifiers, with the other fields left at their defaults, so a caller can tell which
// profile is meant.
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

// Starts a pairing and returns without waiting. Failures found here are posted rather than
// emitted, so OnPairingFailed does not arrive inside the call. For a manager already paired, the
// call asks for its profiles again; for one being paired by us it does nothing, as that attempt
// reports its own outcome.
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
    // Each pairing we start lets the other side test one password: none while our
    // budget of them is spent, none with a manager whose Welcome failed lately. Keyed by
    // manager, not address: several instances may share one host.
    if (!m_initiateGuesses.available(now()) || inBackoff(m_initiateBackoff, id, now())) {
        failLater();
        return;
    }
    const QString text = manager.ConnectionString;
    // The last colon separates the port, so an IPv6 address keeps its own colons; square brackets
    // around it are taken off below. The port is read as a wider number on purpose: 70000 is then
    // refused as over 0xFFFF, where 16 bits would have turned it into 4464. The host must be a
    // numeric address, since setAddress looks up no names.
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
        // The socket is taken from the queue before it is judged: one left there would keep
        // hasPendingConnections true and the loop running.
        QTcpSocket *socket = m_server->nextPendingConnection();
        const QHostAddress address = socket->peerAddress();
        // While the budget of guesses is spent, only addresses that have proved the
        // password before start a pairing.
        if (backingOff(address)
            || (!m_acceptGuesses.available(now()) && !m_provenAddresses.contains(address.toString()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Full: a waiting handshake goes (evictPending), so slow or silent clients
        // cannot keep a real pairing out; when none may go, the newcomer is refused.
        if (!evictPending(address)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_pending.append(new TetheringConnection(this, socket));
    }
}

// Makes room for one more handshake from this address; false means that there is none and the
// newcomer has to go. Only accepted connections are counted and evicted, so pairings started here
// are not lost to incoming ones. The list and the counts per address are kept in step with each
// eviction, as both loops rely on them.
bool TTetheringManager::evictPending(const QHostAddress &address)
{
    auto evict = [this](TetheringConnection *victim) {
        m_pending.removeAll(victim);
        victim->closeQuietly();
        victim->deleteLater();
    };
    QHash<QString, int> perAddress;
    QList<TetheringConnection *> accepted;
    for (TetheringConnection *c : std::as_const(m_pending)) {
        if (c->role() == TetheringConnection::Role::Acceptor) {
            accepted.append(c);
            ++perAddress[c->peerAddress().toString()];
        }
    }
    // Its own address full: its oldest goes, whatever its step (a failed guess counts).
    const QString own = address.toString();
    // With a limit of 4 and 4 waiting, the oldest goes and 3 stay, so the newcomer becomes the
    // fourth.
    while (perAddress.value(own) >= m_limits.maxPendingPerAddress) {
        TetheringConnection *oldest = nullptr;
        for (TetheringConnection *c : std::as_const(accepted)) {
            if (c->peerAddress() == address && (!oldest || c->startedAt() < oldest->startedAt()))
                oldest = c;
        }
        accepted.removeAll(oldest);
        --perAddress[own];
        evict(oldest);
    }
    // All full: room is made from handshakes that have come least far, from the address
    // with the most of them, the oldest first, so a flood from many addresses evicts its
    // own. One whose Welcome went out is not taken: its guess is spent, and ending it
    // would back its address off.
    auto rank = [](const TetheringConnection *c) { return c->state() == TetheringConnection::State::AwaitHello ? 0 : 1; };
    while (accepted.size() >= m_limits.maxPendingHandshakes) {
        TetheringConnection *victim = nullptr;
        for (TetheringConnection *c : std::as_const(accepted)) {
            if (c->state() == TetheringConnection::State::AwaitConfirm)
                continue;
            if (!victim) {
                victim = c;
                continue;
            }
            // The tuples compare step first, then the address's count, then age. The count is
            // negated so that the larger sorts first: of two connections awaiting Hello, (0, -3,
            // ...) from an address with three goes before (0, -1, ...) from one with a single
            // handshake. One further along has rank 1 and goes only when none of rank 0 is left.
            const int cCount = perAddress.value(c->peerAddress().toString());
            const int vCount = perAddress.value(victim->peerAddress().toString());
            if (std::make_tuple(rank(c), -cCount, c->startedAt()) < std::make_tuple(rank(victim), -vCount, victim->startedAt()))
                victim = c;
        }
        if (!victim)
            return false;
        accepted.removeAll(victim);
        --perAddress[victim->peerAddress().toString()];
        evict(victim);
    }
    return true;
}

// Looks up without creating an entry. An entry whose time has passed no longer holds anyone back,
// but it stays in the table, so the next failure doubles from its last delay.
bool TTetheringManager::inBackoff(const QHash<QString, Backoff> &table, const QString &key, qint64 now)
{
    const auto it = table.constFind(key);
    return it != table.constEnd() && now < it->until;
}

void TTetheringManager::backOff(QHash<QString, Backoff> &table, const QString &key, const TTetheringLimits &limits,
                                qint64 now)
{
    if (table.size() > 4096) { // forget the stale ones rather than grow
        for (auto it = table.begin(); it != table.end();)
            it = now - it->until > limits.backoffMaxMs ? table.erase(it) : std::next(it);
    }
    Backoff &b = table[key];
    // With a start of 1000 and a maximum of 5000, successive failures wait 1000, 2000, 4000, 5000
    // and 5000 ms. The delay does not shrink with time; the entry has to be removed, as
    // pairingSucceededFrom does, for the next failure to start from the beginning.
    b.delayMs = b.delayMs == 0 ? limits.backoffStartMs : qMin(limits.backoffMaxMs, b.delayMs * 2);
    b.until = now + b.delayMs;
}

// Times already stored are compared with what the new clock returns, so it should be set before
// any pairing or discovery, count milliseconds, and not run backwards.
void TTetheringManager::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

bool TTetheringManager::backingOff(const QHostAddress &address) const
{
    return inBackoff(m_backoff, address.toString(), now());
}

void TTetheringManager::pairingFailedFrom(const QHostAddress &address)
{
    backOff(m_backoff, address.toString(), m_limits, now());
}

// Success ends the address's back-off and moves it to the end of the proven list. Removing it
// first keeps it there once, so the list stays ordered by latest proof.
void TTetheringManager::pairingSucceededFrom(const QHostAddress &address)
{
    const QString key = address.toString();
    m_backoff.remove(key);
    m_provenAddresses.removeAll(key);
    m_provenAddresses.append(key);
    while (m_provenAddresses.size() > MaxProvenAddresses)
        m_provenAddresses.removeFirst();
}

// Takes the guess itself, where PairManager and acceptConnections only ask whether one is left.
// The result tells the connection whether the guess cost anything: Free for an accepted connection
// from a proven address, FromBudget when one was taken, Refused when none was left.
TTetheringManager::Guess TTetheringManager::takeGuess(const TetheringConnection *connection)
{
    const bool initiator = connection->role() == TetheringConnection::Role::Initiator;
    // One that paired here before is held to its own back-off only.
    if (!initiator && m_provenAddresses.contains(connection->peerAddress().toString()))
        return Guess::Free;
    return (initiator ? m_initiateGuesses : m_acceptGuesses).take(now()) ? Guess::FromBudget : Guess::Refused;
}

// Adds to the budget without checking that anything was taken, so it is meant for a guess that
// takeGuess reported as FromBudget, not for a Free one.
void TTetheringManager::giveGuessBack(const TetheringConnection *connection)
{
    const bool initiator = connection->role() == TetheringConnection::Role::Initiator;
    (initiator ? m_initiateGuesses : m_acceptGuesses).giveBack(now());
}

void TTetheringManager::guessFailedWith(const QString &managerIdentifier)
{
    backOff(m_initiateBackoff, managerIdentifier, m_limits, now());
}

bool TTetheringManager::fitsRoom(const QString &address, qint64 bytes) const
{
    // One stream always fits when nothing else is in flight (in all, and from its
    // address), whatever the bounds.
    const qint64 held = m_inFlightByAddress.value(address);
    // With a total bound of 100 and 80 in flight, 30 more do not fit, as 110 is over. With nothing
    // in flight even 150 fits; otherwise a stream larger than the bound would wait for ever. The
    // same holds for the address's share, and both must agree.
    return (m_inFlight == 0 || m_inFlight + bytes <= m_limits.maxStreamBytesInFlight)
           && (held == 0 || held + bytes <= m_limits.maxStreamBytesPerAddress);
}

// Even a request that would fit goes through the queue, so it cannot overtake one that waits for
// room in all. True means that the bytes are counted already, and resumeReading has then been
// called before this returns. On false the connection has to wait for resumeReading. The check
// below goes by connection, so each should have one request open at a time.
bool TTetheringManager::reserveStreamBytes(TetheringConnection *connection, qint64 bytes)
{
    m_roomWaiters.append({connection, bytes});
    grantRoom();
    for (const auto &waiter : std::as_const(m_roomWaiters)) {
        if (waiter.first == connection) {
            // Someone waits: the streams that hold the room must come at their pace.
            if (!m_roomTimer) {
                m_roomTimer = new QTimer(this);
                m_roomTimer->setInterval(500);
                connect(m_roomTimer, &QTimer::timeout, this, &TTetheringManager::judgeStreamPace);
            }
            m_roomTimer->start();
            // Judges the pace at the next turn of the event loop instead of after the first 500
            // ms. It is queued because judging may close connections, which should not happen
            // while one of them is still inside this call.
            QMetaObject::invokeMethod(this, &TTetheringManager::judgeStreamPace, Qt::QueuedConnection);
            return false;
        }
    }
    return true;
}

void TTetheringManager::grantRoom()
{
    // Say the total bound is 100 and 70 are in flight. A first waiter wanting 50 would make 120,
    // so the loop stops, and a later one wanting 10 waits behind it. Had the first wanted 20 and
    // only its address's share been full, the loop would have stepped over it to the next.
    for (qsizetype i = 0; i < m_roomWaiters.size();) {
        const auto [connection, wanted] = m_roomWaiters.at(i);
        if (!connection) {
            m_roomWaiters.removeAt(i);
            continue;
        }
        const QString address = connection->peerAddress().toString();
        if (fitsRoom(address, wanted)) {
            // The waiter leaves the list and its bytes are counted before resumeReading, so
            // whatever that call sets off sees the room as taken.
            m_roomWaiters.removeAt(i);
            m_inFlight += wanted;
            m_inFlightByAddress[address] += wanted;
            connection->resumeReading();
            continue;
        }
        // Over the room in all: first come, first served, so a large stream is not
        // passed over for ever. Over its address's share only: others may go first.
        if (m_inFlight != 0 && m_inFlight + wanted > m_limits.maxStreamBytesInFlight)
            break;
        ++i;
    }
    if (m_roomWaiters.isEmpty() && m_roomTimer)
        m_roomTimer->stop();
}

void TTetheringManager::judgeStreamPace()
{
    if (m_roomWaiters.isEmpty())
        return;
    // Judging may close a connection and so remove its peer from m_peers. The loop therefore runs
    // over a copy, whose guarded pointers become null if a connection is deleted on the way.
    QList<QPointer<TetheringConnection>> holders;
    for (const Peer *peer : std::as_const(m_peers))
        holders.append(peer->connection);
    const qint64 t = now();
    for (const QPointer<TetheringConnection> &connection : std::as_const(holders)) {
        if (connection)
            connection->judgeStreamPace(t);
    }
}

// Also clears out waiters whose connection is gone; running backwards keeps the remaining indexes
// right. grantRoom follows because the one removed may have been holding up those behind it, and
// because it stops the timer when nobody waits any more.
void TTetheringManager::cancelStreamWait(TetheringConnection *connection)
{
    for (qsizetype i = m_roomWaiters.size() - 1; i >= 0; --i) {
        if (m_roomWaiters.at(i).first == connection || !m_roomWaiters.at(i).first)
            m_roomWaiters.removeAt(i);
    }
    grantRoom();
}

// The address must be the same text under which grantRoom counted the bytes. Of 50 held, releasing
// 20 leaves 30, and releasing those removes the entry, so the table holds only addresses with
// bytes in flight. Each release may let waiters in, hence grantRoom.
void TTetheringManager::releaseStreamBytes(qint64 bytes, const QString &address)
{
    m_inFlight = qMax<qint64>(0, m_inFlight - bytes);
    auto it = m_inFlightByAddress.find(address);
    if (it != m_inFlightByAddress.end() && (*it -= bytes) <= 0)
        m_inFlightByAddress.erase(it);
    grantRoom();
}

QString TTetheringManager::requestPassword(const QString &remoteIdentifier)
{
    QString password;
    // Emitted directly and not through post, because the answer is needed on return: the handler
    // writes it into password by reference. A handler connected by a queued connection could not
    // do that.
    emit OnRequestManagerPassword(remoteIdentifier, password);
    return password;
}

void TTetheringManager::connectionPaired(TetheringConnection *connection)
{
    // Taken off the pending list first: if the connection is refused below and its end is reported
    // later, connectionClosed finds it nowhere and raises no second failure.
    m_pending.removeAll(connection);
    const QString id = connection->remoteIdentifier();
    if (Peer *peer = peerFor(id)) {
        TetheringConnection *old = peer->connection;
        // An identifier is anyone's to claim, the password everyone's who uses the
        // default: a second pairing under an identifier already paired is not
        // preferred to the first. Only the two connections of a simultaneous pairing
        // (one started by each side, from the same address) are told apart below.
        if (connection->peerAddress() != old->peerAddress() || connection->role() == old->role()) {
            if (connection->role() == TetheringConnection::Role::Initiator)
                post([this, id] { emit OnPairingFailed(id); });
            connection->closeQuietly();
            connection->deleteLater();
            return;
        }
        // Both sides paired at once: two connections for one pair. Both managers keep
        // the one that the smaller identifier started, so they agree without talking.
        if (connection->initiatorIdentifier() < old->initiatorIdentifier()) {
            // The Peer stays and only its connection is exchanged, so its profiles are kept and
            // the program hears of no shutdown. The exchange comes before the old connection is
            // closed: by then no peer refers to that one.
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
    QHash<QString, int> perAddress;
    for (const Peer *peer : std::as_const(m_peers))
        ++perAddress[peer->connection->peerAddress().toString()];
    const QString address = connection->peerAddress().toString();
    if (m_peers.size() >= m_limits.maxPaired && perAddress.value(address) < m_limits.maxPairedPerAddress) {
        // Full: an address holding more than its share of the slots gives up the
        // pairing it has heard least from lately, so idle pairings from a few
        // addresses cannot keep everyone else out.
        const int addresses = int(perAddress.size()) + (perAddress.contains(address) ? 0 : 1);
        // An even split of the slots, the newcomer's address included. With 8 slots held 6 and 2
        // by two addresses, a third makes 8 / 3 = 2: the address with 6 is over its share and
        // gives up the pairing it has heard least from. qMax keeps the share at 1 when there are
        // more addresses than slots.
        const int share = qMax(1, m_limits.maxPaired / addresses);
        Peer *victim = nullptr;
        for (Peer *peer : std::as_const(m_peers)) {
            const QString from = peer->connection->peerAddress().toString();
            if (from == address || perAddress.value(from) <= share)
                continue;
            if (!victim) {
                victim = peer;
                continue;
            }
            const int count = perAddress.value(from);
            const int victimCount = perAddress.value(victim->connection->peerAddress().toString());
            if (count > victimCount
                || (count == victimCount && peer->connection->lastHeard() < victim->connection->lastHeard()))
                victim = peer;
        }
        // The newcomer's address must itself be below the share, so it cannot grow past it at
        // another's cost. The victim is from a different address, so the newcomer's count used
        // below still holds after the drop.
        if (victim && perAddress.value(address) < share)
            dropPeer(victim, true);
    }
    if (m_peers.size() >= m_limits.maxPaired || perAddress.value(address) >= m_limits.maxPairedPerAddress) {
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
    // The peer must be in the list before its profiles are asked for, because profilesReceived
    // finds it there by its connection.
    m_peers.append(peer);
    connection->requestProfiles();
}

// Tells three cases apart. A pending connection failed to pair, which is raised only if we started
// it; a paired one takes its peer with it. One in neither list was already replaced or refused,
// and nothing is raised for it.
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

// Takes the peer out of the list, closes its connection and lets the local profiles forget the
// manager. The identifier is copied first because the Peer that holds it is deleted midway.
// raiseShutdown is false when the program itself unpaired, as it needs no news of that.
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

// The peer is found by connection, not by identifier, so a list from a connection that has since
// been replaced is ignored. The local profiles are told before the event is queued, so they
// already know the new list when the program's handler runs.
void TTetheringManager::profilesReceived(TetheringConnection *connection,
                                         const QList<TTetheringProfileInfo> &profiles)
{
    for (Peer *peer : std::as_const(m_peers)) {
        if (peer->connection == connection) {
            peer->profiles = profiles;
            for (const QPointer<TTetheringAppProfile> &profile : std::as_const(m_profiles)) {
                if (profile)
                    profile->remoteProfilesReplaced(peer->info.ManagerIdentifier, profiles);
            }
            postProfiles(connection, profiles);
            return;
        }
    }
}

// Raises the list known so far, which may be empty, so a request for profiles ends with an event
// even when the remote did not answer.
void TTetheringManager::profilesTimedOut(TetheringConnection *connection)
{
    for (Peer *peer : std::as_const(m_peers)) {
        if (peer->connection == connection) {
            postProfiles(connection, peer->profiles);
            return;
        }
    }
}

void TTetheringManager::postProfiles(TetheringConnection *connection, const QList<TTetheringProfileInfo> &profiles)
{
    // A peer that sends lists faster than the program takes them gets its latest one
    // raised, once.
    const quint64 serial = connection->serial();
    if (const auto waiting = m_profilesWaiting.value(serial)) {
        *waiting = profiles;
        return;
    }
    auto list = std::make_shared<QList<TTetheringProfileInfo>>(profiles);
    m_profilesWaiting.insert(serial, list);
    post([this, serial, list] {
        // Map and event share one list, so a later one overwrites what this event will raise:
        // three lists before the flush give a single event with the third. The entry goes before
        // the signal is emitted, so a list that comes while the handler runs gets an event of its
        // own.
        m_profilesWaiting.remove(serial);
        emit OnEndProfilesDiscovery(*list);
    }, connection);
}

// ---- event delivery ----------------------------------------------------------

void TTetheringManager::post(std::function<void()> event, const TetheringConnection *origin)
{
    // Events without a connection carry 0 and are not counted, so a connection's serial must not
    // be 0. The serial also outlives the connection: its count can still be brought down when the
    // guarded pointer is already null.
    const quint64 serial = origin ? origin->serial() : 0;
    if (serial)
        ++m_eventsFrom[serial];
    m_events.append({serial, const_cast<TetheringConnection *>(origin), std::move(event)});
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        QMetaObject::invokeMethod(this, &TTetheringManager::flushEvents, Qt::QueuedConnection);
    }
}

// True from the bound on, while flushEvents resumes the connection only at half of it. With a
// bound of 8 a peer is held at 8 waiting events and read again at 4, which avoids stopping and
// starting at each event.
bool TTetheringManager::holdsEventsFrom(const TetheringConnection *connection) const
{
    return m_eventsFrom.value(connection->serial()) >= m_limits.maxEventsPerPeer;
}

void TTetheringManager::flushEvents()
{
    // Cleared before any handler runs: if one runs an event loop of its own, events posted there
    // get a new flush and do not wait for this one to return.
    m_flushScheduled = false;
    // A handler may post more; take one at a time so order holds.
    while (!m_events.isEmpty()) {
        const QueuedEvent event = m_events.takeFirst();
        if (event.origin) {
            auto it = m_eventsFrom.find(event.origin);
            if (it != m_eventsFrom.end()) {
                const int left = --*it;
                if (left <= 0)
                    m_eventsFrom.erase(it);
                // Down to half the bound: a peer held for its events is read again.
                if (left <= m_limits.maxEventsPerPeer / 2 && event.connection)
                    event.connection->resumeAfterEvents();
            }
        }
        event.run();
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
