#include "TetheringConnection.h"

#include "TTetheringAppProfile.h"
#include "TTetheringManager.h"
#include "TetheringPayload.h"
#include "TetheringProtocol.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QtEndian>

using namespace TetheringProtocol;
namespace Crypto = TetheringCrypto;

namespace {

QByteArray freshNonce()
{
    // The system generator: nonces must not be predictable.
    quint32 words[NonceSize / 4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), NonceSize);
}

// What the socket may buffer beyond the frame being read, also while a stream comes in:
// a larger read from the system is no faster on loopback and holds the thread longer.
constexpr qint64 ReadBufferBytes = 256 * 1024;
// One call of onReadyRead or pump stops after this long and goes on in the next round
// of the event loop, so a stream at full speed, in or out, never holds up the thread;
// the stream takes no longer for it. Short rounds also finish within the turn the
// system gives the thread, which it does not get back at once on a busy machine.
constexpr qint64 SliceNs = 250 * 1000;

quint64 nextSerial()
{
    static quint64 serial = 0;
    return ++serial; // connections live on the manager's thread only
}

QByteArray frameHeader(quint8 type, qint64 length)
{
    QByteArray header(FrameHeaderSize, '\0');
    qToBigEndian(quint32(length), header.data());
    header[4] = char(type);
    return header;
}

} // namespace

TetheringConnection::TetheringConnection(TTetheringManager *manager, QTcpSocket *socket)
    : QObject(manager)
    , m_manager(manager)
    , m_socket(socket)
    , m_role(Role::Acceptor)
    , m_state(State::AwaitHello)
    , m_serial(nextSerial())
{
    m_socket->setParent(this);
    m_address = m_socket->peerAddress();
    setUp();
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &TetheringConnection::onReadyRead, Qt::QueuedConnection);
}

TetheringConnection::TetheringConnection(TTetheringManager *manager, const TTetheringManagerInfo &target,
                                         const QHostAddress &host, quint16 port)
    : QObject(manager)
    , m_manager(manager)
    , m_socket(new QTcpSocket(this))
    , m_role(Role::Initiator)
    , m_state(State::Connecting)
    , m_address(host)
    , m_remote(target)
    , m_serial(nextSerial())
{
    setUp();
    connect(m_socket, &QTcpSocket::connected, this, &TetheringConnection::onConnected);
    m_socket->connectToHost(host, port);
}

TetheringConnection::~TetheringConnection()
{
    m_quiet = true;
    close();
}

void TetheringConnection::setUp()
{
    const TTetheringLimits &limits = m_manager->limits();
    m_startedAt = QDateTime::currentMSecsSinceEpoch();
    m_reader.setLimit([this](quint8 type) { return limitFor(type); });
    m_stepTimer.setSingleShot(true);
    m_stepTimer.setInterval(limits.handshakeStepMs);
    connect(&m_stepTimer, &QTimer::timeout, this, &TetheringConnection::onStepTimeout);
    m_totalTimer.setSingleShot(true);
    m_totalTimer.setInterval(limits.handshakeTotalMs);
    connect(&m_totalTimer, &QTimer::timeout, this, [this] {
        // Whatever already arrived is served first; only a handshake still open fails.
        onReadyRead();
        if (m_state != State::Paired)
            close();
    });
    m_progressTimer.setInterval(limits.progressWindowMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &TetheringConnection::onProgressCheck);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(limits.pairedIdleMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &TetheringConnection::onIdleTimeout);
    m_pingTimer.setSingleShot(true);
    m_pingTimer.setInterval(qMax(1, limits.pairedIdleMs / 3));
    connect(&m_pingTimer, &QTimer::timeout, this, [this] { writeFrame(Ping, QByteArray()); });
    m_profilesTimer.setSingleShot(true);
    m_profilesTimer.setInterval(TetheringProfileDiscoveryTimeoutMs);
    connect(&m_profilesTimer, &QTimer::timeout, this, [this] { m_manager->profilesTimedOut(this); });
    m_stepTimer.start();
    m_totalTimer.start();

    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Bounds what a peer can make us hold beyond the frame being read; while we do
    // not read, the peer's sending stops at TCP's window.
    m_socket->setReadBufferSize(ReadBufferBytes);
    connect(m_socket, &QTcpSocket::readyRead, this, &TetheringConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &TetheringConnection::close);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TetheringConnection::close);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &TetheringConnection::onBytesWritten);
}

QString TetheringConnection::initiatorIdentifier() const
{
    return m_role == Role::Initiator ? m_manager->Identifier() : m_remote.ManagerIdentifier;
}

QByteArray TetheringConnection::announcement(quint8 type)
{
    // Hello and Challenge: who we are and our half of the session identifier. The
    // pairing side also names whom it means to pair with.
    TetheringPayload p;
    p.addU8(Version);
    p.addString(m_manager->Identifier(), MaxIdentifierBytes);
    if (type == Hello)
        p.addString(m_remote.ManagerIdentifier, MaxIdentifierBytes);
    p.addString(m_manager->Text(), MaxTextBytes);
    p.addString(m_manager->objectName(), MaxTextBytes);
    p.addU16(m_manager->tcpPort());
    p.addRaw(type == Hello ? m_nonceInitiator : m_nonceAcceptor);
    return p.data();
}

void TetheringConnection::onConnected()
{
    if (m_state != State::Connecting)
        return;
    m_nonceInitiator = freshNonce();
    m_hello = announcement(Hello);
    m_state = State::AwaitChallenge;
    m_stepTimer.start();
    writeFrame(Hello, m_hello);
}

qint64 TetheringConnection::limitFor(quint8 type) const
{
    switch (m_state) {
    case State::AwaitHello:
        return type == Hello ? MaxControlPayload : -1;
    case State::AwaitChallenge:
        return type == Challenge ? MaxControlPayload : -1;
    case State::AwaitShare:
        return type == Share ? MaxControlPayload : -1;
    case State::AwaitWelcome:
        return type == Welcome ? MaxControlPayload : -1;
    case State::AwaitConfirm:
        return type == Confirm ? MaxControlPayload : -1;
    case State::Paired:
        switch (type) {
        case ProfilesRequest:
        case Profiles:
        case ConnectRequest:
        case ConnectReply:
        case StreamBegin:
        case StreamReply:
        case Bye:
        case Ping:
        case Message:
            return MaxControlPayload + SealTagSize;
        case StreamChunk:
            // Only inside a stream, and never past its announced end.
            if (!m_in.active)
                return -1;
            return qMin(MaxChunkBytes, m_in.size - m_in.received) + SealTagSize;
        default:
            return -1;
        }
    case State::Connecting:
    case State::Closed:
        return -1;
    }
    return -1;
}

bool TetheringConnection::backlogged() const
{
    // Our own streams keep at most maxUnsentBytes queued (pump); more than that plus
    // a chunk means the peer asks for answers that it does not read.
    return m_socket->bytesToWrite() > m_manager->limits().maxUnsentBytes + MaxChunkBytes + 4096;
}

void TetheringConnection::onReadyRead()
{
    QPointer<TetheringConnection> self(this);
    if (m_state == State::Closed || m_waitingForRoom)
        return;
    const qint64 before = m_socket->bytesAvailable();
    bool framed = false;
    QElapsedTimer slice;
    slice.start();
    while (self && m_state != State::Closed && !m_waitingForRoom) {
        if (framed && slice.nsecsElapsed() > SliceNs && m_socket->bytesAvailable() > 0) {
            if (!m_readQueued) {
                m_readQueued = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        m_readQueued = false;
                        onReadyRead();
                    },
                    Qt::QueuedConnection);
            }
            break;
        }
        if (backlogged()) {
            m_readingPaused = true;
            break;
        }
        if (m_state == State::Paired && m_manager->holdsEventsFrom(this)) {
            m_eventsPaused = true;
            break;
        }
        const TetheringFrameReader::Status status = m_reader.read(m_socket);
        if (status == TetheringFrameReader::Status::NeedMore)
            break;
        if (status == TetheringFrameReader::Status::Error) {
            close();
            return;
        }
        framed = true;
        const quint8 type = m_reader.type();
        if (!handleFrame(type, m_reader.takePayload())) {
            if (self)
                close();
            return;
        }
    }
    if (!self || m_state == State::Closed)
        return;
    m_windowBytes += before - m_socket->bytesAvailable();
    if (m_state == State::Paired) {
        if (framed) {
            m_idleTimer.start();
            m_lastHeard = m_manager->now();
        }
        updateProgressTimer();
    }
}

void TetheringConnection::updateProgressTimer()
{
    const bool inProgress = m_reader.inFrame() || m_in.active;
    if (inProgress && !m_waitingForRoom && !m_readingPaused && !m_eventsPaused) {
        if (!m_progressTimer.isActive()) {
            m_windowBytes = 0;
            m_progressTimer.start();
        }
    } else {
        m_progressTimer.stop();
    }
}

void TetheringConnection::onProgressCheck()
{
    onReadyRead(); // what already waits in the socket counts as progress
    if (m_state != State::Paired || !m_progressTimer.isActive())
        return;
    if (m_windowBytes < m_manager->limits().minProgressBytes) {
        close();
        return;
    }
    m_windowBytes = 0;
}

void TetheringConnection::judgeStreamPace(qint64 now)
{
    // Only a stream that holds room and that we read as fast as it comes: one held
    // back by us is not behind by its own doing.
    if (m_state != State::Paired || !m_in.active || !m_in.accepted || m_in.size == 0 || m_waitingForRoom
        || m_readingPaused || m_eventsPaused)
        return;
    const TTetheringLimits &limits = m_manager->limits();
    const qint64 elapsed = now - m_in.startedAt - limits.streamGraceMs;
    if (elapsed <= 0)
        return;
    onReadyRead(); // what already waits in the socket counts
    if (m_state != State::Paired || !m_in.active)
        return;
    const qint64 due = qMin(m_in.size, m_in.size * elapsed / qMax(1, limits.contendedStreamMs));
    if (m_in.received < due)
        close();
}

void TetheringConnection::onIdleTimeout()
{
    onReadyRead();
    if (m_state == State::Paired && !m_idleTimer.isActive())
        close();
}

void TetheringConnection::onStepTimeout()
{
    if (m_state == State::Paired || m_state == State::Closed)
        return;
    // A busy event loop may have left the answer unread: that is not the peer's fault.
    if (m_socket->bytesAvailable() > 0) {
        m_stepTimer.start();
        onReadyRead();
        return;
    }
    close();
}

void TetheringConnection::onBytesWritten()
{
    if (m_state == State::Paired)
        pump();
    if (m_readingPaused && !backlogged()) {
        m_readingPaused = false;
        QMetaObject::invokeMethod(this, &TetheringConnection::onReadyRead, Qt::QueuedConnection);
    }
}

void TetheringConnection::resumeReading()
{
    if (!m_waitingForRoom)
        return;
    m_waitingForRoom = false;
    m_in.startedAt = m_manager->now(); // its pace counts from when it had room
    QMetaObject::invokeMethod(this, &TetheringConnection::onReadyRead, Qt::QueuedConnection);
}

void TetheringConnection::resumeAfterEvents()
{
    if (!m_eventsPaused)
        return;
    m_eventsPaused = false;
    QMetaObject::invokeMethod(this, &TetheringConnection::onReadyRead, Qt::QueuedConnection);
}

void TetheringConnection::forgetSecrets()
{
    Crypto::wipe(m_scalar);
    Crypto::wipe(m_isk);
    Crypto::wipe(m_expectedConfirm);
}

bool TetheringConnection::handleHelloOrChallenge(quint8 type, const QByteArray &payload)
{
    TetheringPayload p(payload);
    const quint8 version = p.takeU8();
    const QString id = p.takeString(MaxIdentifierBytes);
    const QString meant = type == Hello ? p.takeString(MaxIdentifierBytes) : QString();
    const QString text = p.takeString(MaxTextBytes);
    const QString name = p.takeString(MaxTextBytes);
    const quint16 port = p.takeU16();
    const QByteArray nonce = p.takeRaw(NonceSize);
    if (!p.ok() || !p.atEnd() || version != Version || !Crypto::isUuidText(id) || id == m_manager->Identifier())
        return false;
    if (type == Hello && meant != m_manager->Identifier())
        return false; // meant for an earlier identity of ours, or for someone else
    if (type == Challenge && id != m_remote.ManagerIdentifier)
        return false; // something else answers at that port now
    m_remote.ManagerIdentifier = id;
    m_remote.ManagerText = text;
    m_remote.ManagerName = name;
    m_remote.ConnectionString = QStringLiteral("%1:%2").arg(m_address.toString()).arg(port);
    m_remote.ManagerAdapters = QStringLiteral("Network");
    m_remote.Adapter = QStringLiteral("Network");
    m_remote.Version = QString::number(version);
    m_remotePort = port;

    if (type == Hello) {
        m_hello = payload;
        m_nonceInitiator = nonce;
        m_nonceAcceptor = freshNonce();
        m_challenge = announcement(Challenge);
        m_state = State::AwaitShare;
        writeFrame(Challenge, m_challenge);
        return true;
    }

    m_challenge = payload;
    m_nonceAcceptor = nonce;
    QPointer<TetheringConnection> self(this);
    QString password = m_manager->requestPassword(id);
    if (!self || m_state != State::AwaitChallenge)
        return true; // the password handler closed us; nothing more to do
    QByteArray prs = password.toUtf8();
    password.fill(QLatin1Char(' '));
    const QByteArray sid = m_nonceInitiator + m_nonceAcceptor;
    const QByteArray g = Crypto::calculateGenerator(prs, Crypto::channelIdentifier(m_manager->Identifier(), id), sid);
    Crypto::wipe(prs);
    m_scalar = Crypto::sampleScalar();
    m_ownShare = Crypto::scalarMultVfy(m_scalar, g);
    if (m_ownShare.isEmpty())
        return false;
    m_state = State::AwaitWelcome;
    writeFrame(Share, m_ownShare);
    return true;
}

bool TetheringConnection::handleHandshake(quint8 type, const QByteArray &payload)
{
    m_stepTimer.start();
    if (type == Hello || type == Challenge)
        return handleHelloOrChallenge(type, payload);

    const QByteArray sid = m_nonceInitiator + m_nonceAcceptor;
    TetheringPayload p(payload);
    if (type == Share) {
        // Accepting side: answer with our share and our confirmation at once.
        const QByteArray ya = p.takeRaw(PointSize);
        if (!p.ok() || !p.atEnd())
            return false;
        // Our Welcome lets the other side test one password: not while the budget of
        // guesses is spent.
        const TTetheringManager::Guess guess = m_manager->takeGuess(this);
        if (guess == TTetheringManager::Guess::Refused)
            return false;
        m_guessFromBudget = guess == TTetheringManager::Guess::FromBudget;
        QByteArray prs = m_manager->password().toUtf8();
        const QByteArray g = Crypto::calculateGenerator(
            prs, Crypto::channelIdentifier(m_remote.ManagerIdentifier, m_manager->Identifier()), sid);
        Crypto::wipe(prs);
        m_scalar = Crypto::sampleScalar();
        m_ownShare = Crypto::scalarMultVfy(m_scalar, g);
        QByteArray k = Crypto::scalarMultVfy(m_scalar, ya);
        if (m_ownShare.isEmpty() || k.isEmpty())
            return false; // an invalid or neutral element: abandoned
        m_isk = Crypto::intermediateKey(sid, k, ya, m_hello, m_ownShare, m_challenge);
        Crypto::wipe(k);
        m_expectedConfirm = Crypto::confirmationTag(m_isk, sid, ya, m_hello);
        const QByteArray tb = Crypto::confirmationTag(m_isk, sid, m_ownShare, m_challenge);
        m_state = State::AwaitConfirm;
        writeFrame(Welcome, m_ownShare + tb);
        return true;
    }
    if (type == Welcome) {
        const QByteArray yb = p.takeRaw(PointSize);
        const QByteArray tb = p.takeRaw(ConfirmSize);
        if (!p.ok() || !p.atEnd())
            return false;
        QByteArray k = Crypto::scalarMultVfy(m_scalar, yb);
        if (k.isEmpty())
            return false;
        // How we answer this Welcome tells the other side whether its password was
        // ours: one guess, from the budget.
        const TTetheringManager::Guess guess = m_manager->takeGuess(this);
        if (guess == TTetheringManager::Guess::Refused) {
            Crypto::wipe(k);
            return false;
        }
        m_guessFromBudget = guess == TTetheringManager::Guess::FromBudget;
        m_isk = Crypto::intermediateKey(sid, k, m_ownShare, m_hello, yb, m_challenge);
        Crypto::wipe(k);
        if (!Crypto::sameBytes(tb, Crypto::confirmationTag(m_isk, sid, yb, m_challenge))) {
            m_manager->guessFailedWith(m_remote.ManagerIdentifier);
            return false; // the other side does not know our password: no word back
        }
        writeFrame(Confirm, Crypto::confirmationTag(m_isk, sid, m_ownShare, m_hello));
        becomePaired();
        return true;
    }
    // Confirm, accepting side.
    const QByteArray ta = p.takeRaw(ConfirmSize);
    if (!p.ok() || !p.atEnd() || !Crypto::sameBytes(ta, m_expectedConfirm))
        return false;
    becomePaired();
    return true;
}

void TetheringConnection::becomePaired()
{
    const bool initiator = m_role == Role::Initiator;
    m_sealOut = Crypto::Sealer(Crypto::directionKey(m_isk, initiator));
    m_sealIn = Crypto::Sealer(Crypto::directionKey(m_isk, !initiator));
    forgetSecrets();
    m_hello.clear();
    m_challenge.clear();
    m_state = State::Paired;
    m_lastHeard = m_manager->now();
    m_stepTimer.stop();
    m_totalTimer.stop();
    m_idleTimer.start();
    m_pingTimer.start();
    if (m_guessFromBudget)
        m_manager->giveGuessBack(this);
    if (m_role == Role::Acceptor)
        m_manager->pairingSucceededFrom(m_address);
    m_manager->connectionPaired(this);
}

bool TetheringConnection::finishIncoming()
{
    TRemoteResource resource;
    resource.Hint = m_in.hint;
    if (m_in.stream) {
        resource.Value = m_in.stream->bytes();
        resource.Arrival = m_in.stream;
    }
    resource.ResType = QStringLiteral("Stream");
    resource.From = m_manager->remoteProfile(m_remote.ManagerIdentifier, m_in.from);
    const bool accepted = m_in.accepted;
    const qint64 reserved = m_in.reserved;
    const QString to = m_in.to;
    const quint32 id = m_in.id;
    m_in = Incoming();
    if (!accepted)
        return true; // refused when it began; its bytes were only counted
    TTetheringAppProfile *profile = m_manager->localProfile(to);
    const bool stillAccepted = profile && profile->Enabled()
                               && profile->acceptsFrom(m_remote.ManagerIdentifier, resource.From.ProfileIdentifier);
    TetheringPayload reply;
    reply.addU32(id);
    reply.addU8(stillAccepted ? 1 : 0);
    // Acknowledge first: the sender should not wait for our handler.
    writeFrame(StreamReply, reply.data());
    if (stillAccepted)
        profile->deliver(resource, reserved, this); // the room is given back once handed on
    else
        m_manager->releaseStreamBytes(reserved, m_address.toString());
    return true;
}

bool TetheringConnection::handleFrame(quint8 type, QByteArray payload)
{
    if (m_state != State::Paired)
        return handleHandshake(type, payload);

    if (!m_sealIn.open(frameHeader(type, payload.size()), payload))
        return false; // changed, replayed or reordered on the way: nothing after it counts
    const bool empty = payload.isEmpty();
    TetheringPayload p(std::move(payload));
    switch (type) {
    case Ping:
        return empty;

    case ProfilesRequest:
        if (!empty)
            return false;
        sendProfiles(m_manager->localProfiles());
        return true;

    case Profiles: {
        const int count = p.takeU8();
        if (count > MaxProfilesPerManager)
            return false;
        QList<TTetheringProfileInfo> profiles;
        for (int i = 0; i < count && p.ok(); ++i) {
            TTetheringProfileInfo info;
            info.ManagerIdentifier = m_remote.ManagerIdentifier;
            info.ProfileIdentifier = p.takeString(MaxIdentifierBytes);
            info.ProfileText = p.takeString(MaxTextBytes);
            info.ProfileGroup = p.takeString(MaxTextBytes);
            info.ProfileType = p.takeString(MaxTextBytes);
            info.ProfileVersion = p.takeU16();
            info.AllowedConnections = p.takeU16();
            profiles.append(info);
        }
        if (!p.ok() || !p.atEnd())
            return false;
        m_profilesTimer.stop();
        m_manager->profilesReceived(this, profiles);
        return true;
    }

    case ConnectRequest: {
        const quint32 id = p.takeU32();
        const QString from = p.takeString(MaxIdentifierBytes);
        const QString to = p.takeString(MaxIdentifierBytes);
        if (!p.ok() || !p.atEnd() || from.isEmpty())
            return false;
        TTetheringAppProfile *profile = m_manager->localProfile(to);
        const bool accepted = profile && profile->Enabled();
        if (accepted)
            profile->markConnectedFrom(m_remote.ManagerIdentifier, from);
        TetheringPayload reply;
        reply.addU32(id);
        reply.addU8(accepted ? 1 : 0);
        writeFrame(ConnectReply, reply.data());
        return true;
    }

    case ConnectReply:
    case StreamReply: {
        const quint32 id = p.takeU32();
        const quint8 accepted = p.takeU8();
        if (!p.ok() || !p.atEnd() || accepted > 1)
            return false;
        if (type == ConnectReply)
            emit connectReplied(id, accepted == 1);
        else
            emit streamReplied(id, accepted == 1);
        return true;
    }

    case StreamBegin: {
        if (m_in.active)
            return false; // one stream at a time on a connection
        Incoming in;
        in.id = p.takeU32();
        in.from = p.takeString(MaxIdentifierBytes);
        in.to = p.takeString(MaxIdentifierBytes);
        in.hint = p.takeString(MaxHintBytes);
        in.size = p.takeU32();
        if (!p.ok() || !p.atEnd())
            return false;
        // Over our limit: refused on what it announces, before a byte of it is read.
        if (in.size > m_manager->streamLimit())
            return false;
        TTetheringAppProfile *profile = m_manager->localProfile(in.to);
        in.accepted = profile && profile->Enabled() && profile->acceptsFrom(m_remote.ManagerIdentifier, in.from);
        in.active = true;
        if (!in.accepted) {
            TetheringPayload reply;
            reply.addU32(in.id);
            reply.addU8(0);
            writeFrame(StreamReply, reply.data());
        } else {
            in.reserved = in.size;
            in.startedAt = m_manager->now();
            // No room among the streams in flight: leave the rest unread for now.
            if (!m_manager->reserveStreamBytes(this, in.size))
                m_waitingForRoom = true;
            if (in.size > 0) {
                in.stream = std::make_shared<TIncomingStream>(in.size);
                profile->announce(in.stream, in.hint, m_manager->remoteProfile(m_remote.ManagerIdentifier, in.from),
                                  this);
            }
        }
        m_in = std::move(in);
        return m_in.size > 0 ? true : finishIncoming();
    }

    case StreamChunk: {
        QByteArray bytes = p.takeRest();
        if (bytes.isEmpty() || !m_in.active || bytes.size() > m_in.size - m_in.received)
            return false;
        m_in.received += bytes.size();
        if (m_in.stream) // a refused stream's bytes are counted, not kept
            m_in.stream->append(bytes.constData(), bytes.size());
        return m_in.received < m_in.size ? true : finishIncoming();
    }

    case Bye:
        p.takeU8();
        if (!p.ok() || !p.atEnd())
            return false;
        close();
        return true;

    case Message: {
        const QString from = p.takeString(MaxIdentifierBytes);
        const QString to = p.takeString(MaxIdentifierBytes);
        const quint8 kind = p.takeU8();
        QByteArray body = p.takeRest();
        if (!p.ok() || from.isEmpty() || body.size() > MaxMessageBody)
            return false;
        // Only between connected profiles, as streams; one not meant for us is dropped
        // without a word (it may be for a profile that has just gone).
        TTetheringAppProfile *profile = m_manager->localProfile(to);
        if (profile && profile->Enabled() && profile->acceptsFrom(m_remote.ManagerIdentifier, from))
            profile->deliverMessage(m_manager->remoteProfile(m_remote.ManagerIdentifier, from), kind, body, this);
        return true;
    }

    default:
        return false;
    }
}

void TetheringConnection::writeFrame(quint8 type, const QByteArray &payload)
{
    if (m_state == State::Closed || m_overflowed)
        return;
    if (m_state != State::Paired) {
        m_socket->write(frameHeader(type, payload.size()));
        m_socket->write(payload);
        return;
    }
    // One buffer for the whole frame: the socket hands its buffer to the system one
    // block per write, so a separate header would cost a round of the event loop.
    bool ok = false;
    const QByteArray frame = m_sealOut.sealFrame(frameHeader(type, payload.size() + SealTagSize), payload, &ok);
    if (!ok) {
        close();
        return;
    }
    m_socket->write(frame);
    m_pingTimer.start();
    // Whoever made us write (this peer's requests, another peer's doing, our own
    // sends), a peer that leaves this much unread is not reading: it goes, rather
    // than our memory.
    if (!m_overflowed && m_socket->bytesToWrite() > m_manager->limits().maxUnsentHardBytes) {
        m_overflowed = true;
        QMetaObject::invokeMethod(this, &TetheringConnection::close, Qt::QueuedConnection);
    }
}

void TetheringConnection::requestProfiles()
{
    if (m_state != State::Paired)
        return;
    m_profilesTimer.start();
    writeFrame(ProfilesRequest, QByteArray());
}

void TetheringConnection::sendProfiles(const QList<TTetheringProfileInfo> &profiles)
{
    if (m_state != State::Paired)
        return;
    TetheringPayload p;
    const int count = int(qMin<qsizetype>(profiles.size(), MaxProfilesPerManager));
    p.addU8(quint8(count));
    for (int i = 0; i < count; ++i) {
        const TTetheringProfileInfo &info = profiles.at(i);
        p.addString(info.ProfileIdentifier, MaxIdentifierBytes);
        // Texts are cut so that a full list stays inside one control frame.
        p.addString(info.ProfileText, 128);
        p.addString(info.ProfileGroup, MaxGroupBytes);
        p.addString(info.ProfileType, 32);
        p.addU16(quint16(qBound(0, info.ProfileVersion, 0xFFFF)));
        p.addU16(quint16(qBound(0, info.AllowedConnections, 0xFFFF)));
    }
    writeFrame(Profiles, p.data());
}

void TetheringConnection::sendMessage(const QString &fromProfile, const QString &toProfile, quint8 kind,
                                      const QByteArray &body)
{
    if (m_state != State::Paired)
        return;
    TetheringPayload p;
    p.addString(fromProfile, MaxIdentifierBytes);
    p.addString(toProfile, MaxIdentifierBytes);
    p.addU8(kind);
    p.addRaw(body);
    writeFrame(Message, p.data());
}

quint32 TetheringConnection::sendConnect(const QString &fromProfile, const QString &toProfile)
{
    const quint32 id = m_nextId++;
    TetheringPayload p;
    p.addU32(id);
    p.addString(fromProfile, MaxIdentifierBytes);
    p.addString(toProfile, MaxIdentifierBytes);
    writeFrame(ConnectRequest, p.data());
    return id;
}

quint32 TetheringConnection::sendStream(const QString &fromProfile, const QString &toProfile,
                                        const QString &hint, const QByteArray &bytes)
{
    const quint32 id = m_nextId++;
    TetheringPayload p;
    p.addU32(id);
    p.addString(fromProfile, MaxIdentifierBytes);
    p.addString(toProfile, MaxIdentifierBytes);
    p.addString(hint, MaxHintBytes);
    p.addU32(quint32(bytes.size()));
    Outgoing out;
    out.id = id;
    out.begin = p.data();
    out.bytes = bytes; // shared, not copied
    m_out.append(out);
    pump();
    return id;
}

void TetheringConnection::pump()
{
    // Chunks go out as the peer takes them, so our own send never piles up more
    // than maxUnsentBytes here, and a peer that stops reading stops the send.
    // Flushing hands the queue to the system at once: waiting for the socket's
    // write notifications would move one frame per round of the event loop.
    if (m_pumping)
        return; // flush() reports bytes written, which comes back here
    QPointer<TetheringConnection> self(this);
    m_pumping = true;
    const qint64 room = m_manager->limits().maxUnsentBytes;
    // Bounds the time one call takes on a fast link (sealing a MiB takes milliseconds,
    // and the user-interface thread has other work); the rest follows on the next
    // bytesWritten, as what was written last is still unflushed then.
    QElapsedTimer slice;
    slice.start();
    bool more = true;
    while (more) {
        while (m_state == State::Paired && !m_out.isEmpty() && m_socket->bytesToWrite() < room) {
            Outgoing &out = m_out.first();
            if (out.offset < 0) {
                writeFrame(StreamBegin, out.begin);
                out.offset = 0;
            } else {
                const qint64 n = qMin<qint64>(MaxChunkBytes, out.bytes.size() - out.offset);
                writeFrame(StreamChunk, QByteArray::fromRawData(out.bytes.constData() + out.offset, qsizetype(n)));
                out.offset += n;
            }
            const quint32 id = out.id;
            const qint64 sent = out.offset;
            const qint64 total = out.bytes.size();
            if (out.offset >= out.bytes.size())
                m_out.removeFirst();
            emit sendProgress(id, sent, total);
            if (!self)
                return;
        }
        more = m_state == State::Paired && !m_out.isEmpty() && slice.nsecsElapsed() < SliceNs
               && m_socket->flush();
        if (!self)
            return;
    }
    m_pumping = false;
}

void TetheringConnection::sendBye(quint8 reason)
{
    if (m_state != State::Paired)
        return;
    TetheringPayload p;
    p.addU8(reason);
    writeFrame(Bye, p.data());
    m_socket->flush();
}

qint64 TetheringConnection::bytesToWrite() const
{
    if (m_state == State::Closed)
        return 0;
    qint64 queued = m_socket->bytesToWrite();
    for (const Outgoing &out : m_out)
        queued += out.bytes.size() - qMax<qint64>(0, out.offset);
    return queued;
}

qint64 TetheringConnection::socketBytesToWrite() const
{
    return m_state == State::Closed ? 0 : m_socket->bytesToWrite();
}

void TetheringConnection::closeQuietly()
{
    m_quiet = true;
    close();
}

void TetheringConnection::close()
{
    if (m_state == State::Closed)
        return;
    const State was = m_state;
    m_state = State::Closed;
    m_stepTimer.stop();
    m_totalTimer.stop();
    m_progressTimer.stop();
    m_idleTimer.stop();
    m_pingTimer.stop();
    m_profilesTimer.stop();
    forgetSecrets();
    m_out.clear();
    if (m_in.stream)
        m_in.stream->stop(); // a reader of it stops waiting
    if (m_in.active && m_in.accepted) {
        if (m_waitingForRoom)
            m_manager->cancelStreamWait(this);
        else
            m_manager->releaseStreamBytes(m_in.reserved, m_address.toString());
    }
    m_in = Incoming();
    m_waitingForRoom = false;
    // The accepting side has shown its confirmation, which lets the other side
    // test one password: a pairing that does not complete from there counts as a
    // failed one for that address.
    if (m_role == Role::Acceptor && was == State::AwaitConfirm)
        m_manager->pairingFailedFrom(m_address);
    // Unread input at close makes the kernel reset the connection, which could
    // discard a Bye still on its way to the peer.
    m_socket->readAll();
    m_socket->flush();
    m_socket->disconnect(this);
    m_socket->close();
    emit closed();
    if (!m_quiet)
        m_manager->connectionClosed(this);
}
