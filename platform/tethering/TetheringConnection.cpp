#include "TetheringConnection.h"

#include "TTetheringManager.h"
#include "TTetheringAppProfile.h"
#include "TetheringPayload.h"
#include "TetheringProtocol.h"

#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QtEndian>

using namespace TetheringProtocol;

namespace {

QByteArray freshNonce()
{
    // The system generator: nonces must not be predictable.
    quint32 words[NonceSize / 4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), NonceSize);
}

// Compares in time that does not depend on where the first difference is.
bool sameMac(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    quint8 diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= quint8(a.at(i)) ^ quint8(b.at(i));
    return diff == 0;
}

} // namespace

TetheringConnection::TetheringConnection(TTetheringManager *manager, QTcpSocket *socket)
    : QObject(manager)
    , m_manager(manager)
    , m_socket(socket)
    , m_role(Role::Acceptor)
    , m_state(State::AwaitHello)
{
    m_socket->setParent(this);
    setUp();
    m_handshakeTimer.start();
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
    , m_remote(target)
{
    setUp();
    m_handshakeTimer.start();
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
    m_reader.setLimit([this](quint8 type) { return limitFor(type); });
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(HandshakeTimeoutMs);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &TetheringConnection::close);
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(FrameStallTimeoutMs);
    connect(&m_stallTimer, &QTimer::timeout, this, &TetheringConnection::close);
    m_profilesTimer.setSingleShot(true);
    m_profilesTimer.setInterval(TetheringProfileDiscoveryTimeoutMs);
    connect(&m_profilesTimer, &QTimer::timeout, this, [this] { m_manager->profilesTimedOut(this); });

    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Bounds what a peer can make us hold beyond the frame being read.
    m_socket->setReadBufferSize(1024 * 1024);
    connect(m_socket, &QTcpSocket::readyRead, this, &TetheringConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &TetheringConnection::close);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TetheringConnection::close);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &TetheringConnection::bytesWritten);
}

QString TetheringConnection::initiatorIdentifier() const
{
    return m_role == Role::Initiator ? m_manager->Identifier() : m_remote.ManagerIdentifier;
}

void TetheringConnection::announce(quint8 type)
{
    // Hello and Challenge carry the same fields: who we are and a fresh nonce.
    TetheringPayload p;
    p.addU8(Version);
    p.addString(m_manager->Identifier(), MaxIdentifierBytes);
    p.addString(m_manager->Text(), MaxTextBytes);
    p.addString(m_manager->objectName(), MaxTextBytes);
    p.addU16(m_manager->tcpPort());
    p.addRaw(type == Hello ? m_nonceInitiator : m_nonceAcceptor);
    writeFrame(type, p.data());
}

void TetheringConnection::onConnected()
{
    if (m_state != State::Connecting)
        return;
    m_nonceInitiator = freshNonce();
    m_state = State::AwaitChallenge;
    announce(Hello);
}

qint64 TetheringConnection::limitFor(quint8 type) const
{
    switch (m_state) {
    case State::AwaitHello:
        return type == Hello ? MaxControlPayload : -1;
    case State::AwaitChallenge:
        return type == Challenge ? MaxControlPayload : -1;
    case State::AwaitProof:
        return type == Proof ? MaxControlPayload : -1;
    case State::AwaitWelcome:
        return type == Welcome ? MaxControlPayload : -1;
    case State::Paired:
        switch (type) {
        case ProfilesRequest:
        case Profiles:
        case ConnectRequest:
        case ConnectReply:
        case StreamReply:
        case Bye:
            return MaxControlPayload;
        case Stream:
            return m_manager->streamLimit() + MaxStreamHeader;
        default:
            return -1;
        }
    case State::Connecting:
    case State::Closed:
        return -1;
    }
    return -1;
}

void TetheringConnection::onReadyRead()
{
    QPointer<TetheringConnection> self(this);
    while (self && m_state != State::Closed) {
        const TetheringFrameReader::Status status = m_reader.read(m_socket);
        if (status == TetheringFrameReader::Status::NeedMore)
            break;
        if (status == TetheringFrameReader::Status::Error) {
            close();
            return;
        }
        const quint8 type = m_reader.type();
        if (!handleFrame(type, m_reader.takePayload())) {
            if (self)
                close();
            return;
        }
    }
    if (!self || m_state != State::Paired)
        return;
    if (m_reader.inFrame())
        m_stallTimer.start();
    else
        m_stallTimer.stop();
}

QByteArray TetheringConnection::mac(const QString &password, bool ofInitiator) const
{
    // Each side's answer covers both nonces and both identifiers, under its own
    // label, so neither answer can be replayed as the other or in another session.
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, password.toUtf8());
    code.addData(ofInitiator ? QByteArrayLiteral("vimorella-tether-initiator")
                             : QByteArrayLiteral("vimorella-tether-acceptor"));
    code.addData(m_nonceInitiator);
    code.addData(m_nonceAcceptor);
    const QString initiator = initiatorIdentifier();
    const QString acceptor = m_role == Role::Initiator ? m_remote.ManagerIdentifier : m_manager->Identifier();
    code.addData(initiator.toUtf8());
    code.addData(QByteArray(1, '\0'));
    code.addData(acceptor.toUtf8());
    return code.result();
}

bool TetheringConnection::handleHandshake(quint8 type, const QByteArray &payload)
{
    TetheringPayload p(payload);
    if (type == Hello || type == Challenge) {
        const quint8 version = p.takeU8();
        const QString id = p.takeString(MaxIdentifierBytes);
        const QString text = p.takeString(MaxTextBytes);
        const QString name = p.takeString(MaxTextBytes);
        const quint16 port = p.takeU16();
        const QByteArray nonce = p.takeRaw(NonceSize);
        if (!p.ok() || !p.atEnd() || version != Version || id.isEmpty() || id == m_manager->Identifier())
            return false;
        if (type == Challenge && !m_remote.ManagerIdentifier.isEmpty() && id != m_remote.ManagerIdentifier)
            return false; // something else answers at that port now
        m_remote.ManagerIdentifier = id;
        m_remote.ManagerText = text;
        m_remote.ManagerName = name;
        m_remote.ConnectionString = QStringLiteral("%1:%2").arg(m_socket->peerAddress().toString()).arg(port);
        m_remote.ManagerAdapters = QStringLiteral("Network");
        m_remote.Adapter = QStringLiteral("Network");
        m_remote.Version = QString::number(version);
        m_remotePort = port;

        if (type == Hello) {
            m_nonceInitiator = nonce;
            m_nonceAcceptor = freshNonce();
            m_state = State::AwaitProof;
            announce(Challenge);
            return true;
        }
        m_nonceAcceptor = nonce;
        QPointer<TetheringConnection> self(this);
        const QString password = m_manager->requestPassword(id);
        if (!self || m_state != State::AwaitChallenge)
            return true; // the password handler closed us; nothing more to do
        m_provedPassword = password;
        m_state = State::AwaitWelcome;
        writeFrame(Proof, mac(password, true));
        return true;
    }

    const QByteArray answer = p.takeRaw(MacSize);
    if (!p.ok() || !p.atEnd())
        return false;
    if (type == Proof) {
        if (!sameMac(answer, mac(m_manager->password(), true)))
            return false; // wrong password: refused without a word
        writeFrame(Welcome, mac(m_manager->password(), false));
    } else {
        const bool right = sameMac(answer, mac(m_provedPassword, false));
        m_provedPassword.fill(QLatin1Char(' '));
        m_provedPassword.clear();
        if (!right)
            return false;
    }
    m_state = State::Paired;
    m_handshakeTimer.stop();
    m_manager->connectionPaired(this);
    return true;
}

bool TetheringConnection::handleFrame(quint8 type, QByteArray payload)
{
    if (m_state != State::Paired)
        return handleHandshake(type, payload);

    const bool empty = payload.isEmpty();
    TetheringPayload p(std::move(payload));
    switch (type) {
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

    case Stream: {
        const quint32 id = p.takeU32();
        const QString from = p.takeString(MaxIdentifierBytes);
        const QString to = p.takeString(MaxIdentifierBytes);
        const QString hint = p.takeString(MaxHintBytes);
        if (!p.ok())
            return false;
        TRemoteResource resource;
        resource.Hint = hint;
        resource.Value = p.takeRest();
        if (resource.Value.size() > m_manager->streamLimit())
            return false;
        resource.ResType = QStringLiteral("Stream");
        resource.From = m_manager->remoteProfile(m_remote.ManagerIdentifier, from);

        TTetheringAppProfile *profile = m_manager->localProfile(to);
        const bool accepted = profile && profile->Enabled()
                              && profile->acceptsFrom(m_remote.ManagerIdentifier, from);
        TetheringPayload reply;
        reply.addU32(id);
        reply.addU8(accepted ? 1 : 0);
        // Acknowledge first: the sender should not wait for our handler.
        writeFrame(StreamReply, reply.data());
        if (accepted)
            profile->deliver(resource);
        return true;
    }

    case Bye:
        p.takeU8();
        if (!p.ok() || !p.atEnd())
            return false;
        close();
        return true;

    default:
        return false;
    }
}

void TetheringConnection::writeFrame(quint8 type, const QByteArray &payload)
{
    if (m_state == State::Closed)
        return;
    char header[FrameHeaderSize];
    qToBigEndian(quint32(payload.size()), header);
    header[4] = char(type);
    m_socket->write(header, FrameHeaderSize);
    m_socket->write(payload);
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
        p.addString(info.ProfileGroup, 32);
        p.addString(info.ProfileType, 32);
        p.addU16(quint16(qBound(0, info.ProfileVersion, 0xFFFF)));
        p.addU16(quint16(qBound(0, info.AllowedConnections, 0xFFFF)));
    }
    writeFrame(Profiles, p.data());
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
    if (m_state == State::Closed)
        return id;
    // Header, fields and bytes written apart, so the stream is not copied once more.
    char header[FrameHeaderSize];
    qToBigEndian(quint32(p.data().size() + bytes.size()), header);
    header[4] = char(Stream);
    m_socket->write(header, FrameHeaderSize);
    m_socket->write(p.data());
    m_socket->write(bytes);
    return id;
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
    m_state = State::Closed;
    m_handshakeTimer.stop();
    m_stallTimer.stop();
    m_profilesTimer.stop();
    m_provedPassword.clear();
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
