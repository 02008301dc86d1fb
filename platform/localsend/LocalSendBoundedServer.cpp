#include "LocalSendBoundedServer.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace LocalSend {

// One watched connection. It sees each chunk of bytes before the HTTP server
// does, since it connects to the socket first.
class ConnectionGuard : public QObject
{
public:
    ConnectionGuard(QTcpSocket *socket, ConnectionLimiter *limiter)
        : QObject(socket), m_socket(socket), m_limiter(limiter), m_peer(socket->peerAddress())
    {
        ++m_limiter->m_connections;
        ++m_limiter->m_perAddress[m_peer];
        m_limiter->m_guards.append(this);
        m_lastProgress = m_limiter->m_clock.elapsed();
        m_idle.setSingleShot(true);
        m_head.setSingleShot(true);
        m_rate.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, [this] { drop(QStringLiteral("idle")); });
        connect(&m_head, &QTimer::timeout, this, [this] { drop(QStringLiteral("slow head")); });
        connect(&m_rate, &QTimer::timeout, this, [this] { drop(QStringLiteral("too slow")); });
        connect(socket, &QIODevice::readyRead, this, [this] { onReadyRead(); });
        connect(socket, &QIODevice::bytesWritten, this, [this] { onAnswered(); });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { release(); });
        // A finished handshake is progress: the client is no trickler.
        if (auto *ssl = qobject_cast<QSslSocket *>(socket))
            connect(ssl, &QSslSocket::encrypted, this, [this] { m_lastProgress = m_limiter->m_clock.elapsed(); });
        // The handshake, if any, and the first request share the head's time.
        m_idle.start(m_limiter->m_limits.headTimeoutMs);
    }
    ~ConnectionGuard() override { release(); }

    QHostAddress peer() const { return m_peer; }
    qint64 lastProgress() const { return m_lastProgress; }
    // A request under way at the rate asked for: never made room from.
    bool busy(qint64 now) const
    {
        // A request that has shown the rate lately, or is on its way to it in the window
        // under way. One that trickles in is not busy even in its first window, or a slow
        // client reconnecting at every cut would hold every slot.
        if (m_requestBytes <= 0)
            return false;
        const Limits &l = m_limiter->m_limits;
        if (m_progressed && now - m_lastProgress < l.rateWindowMs)
            return true;
        return now - m_windowStart < l.rateWindowMs
               && m_windowBytes * l.rateWindowMs >= l.minRateBytes * (now - m_windowStart);
    }
    void evict() { drop(QStringLiteral("evicted")); }

private:
    void onReadyRead()
    {
        const qint64 fresh = m_socket->bytesAvailable();
        if (fresh <= 0 || m_released)
            return;
        const Limits &l = m_limiter->m_limits;
        if (m_requestBytes == 0) {
            m_inHead = true;
            m_headBytes.clear();
            m_allowed = l.maxRequestBytes;
            m_windowBytes = 0;
            m_windowStart = m_limiter->m_clock.elapsed();
            m_progressed = false;
            m_head.start(l.headTimeoutMs);
            m_rate.start(l.rateWindowMs);
        }
        m_requestBytes += fresh;
        m_windowBytes += fresh;
        m_limiter->m_buffered += fresh * l.allocationFactor;
        m_held += fresh * l.allocationFactor;
        emit m_limiter->activity(m_peer);
        if (m_windowBytes >= l.minRateBytes) {
            m_windowBytes = 0;
            m_progressed = true;
            m_lastProgress = m_limiter->m_clock.elapsed();
            m_windowStart = m_lastProgress;
            m_rate.start(l.rateWindowMs);
        }
        if (m_requestBytes > m_allowed)
            return drop(QStringLiteral("request too large"));
        if (m_limiter->m_buffered > l.maxBufferedBytes)
            return drop(QStringLiteral("too much held"));
        if (m_inHead) {
            const qint64 room = l.maxHeadBytes + 4 - m_headBytes.size();
            m_headBytes += m_socket->peek(qMin(fresh, room));
            const qsizetype end = m_headBytes.indexOf("\r\n\r\n");
            if (end >= 0) {
                m_inHead = false;
                m_head.stop();
                if (!headAllowed(m_headBytes.left(end + 4)))
                    return drop(QStringLiteral("request too large"));
                m_headBytes.clear();
            } else if (m_headBytes.size() > l.maxHeadBytes) {
                return drop(QStringLiteral("head too large"));
            }
        }
        m_idle.start(l.idleTimeoutMs);
    }

    // What the owner allows for this request; what the head announces must fit in it.
    bool headAllowed(const QByteArray &head)
    {
        if (m_limiter->m_allowance)
            m_allowed = qMin(m_allowed, m_limiter->m_allowance(m_peer, head));
        qint64 announced = 0;
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
                announced = line.mid(colon + 1).trimmed().toLongLong();
        }
        return announced >= 0 && head.size() + announced <= m_allowed;
    }

    void onAnswered()
    {
        // Our answer went out: the request is over, its bytes no longer held.
        m_limiter->m_buffered -= m_held;
        m_held = 0;
        m_requestBytes = 0;
        m_inHead = false;
        m_head.stop();
        m_rate.stop();
        m_lastProgress = m_limiter->m_clock.elapsed();
        m_idle.start(m_limiter->m_limits.keepAliveTimeoutMs);
    }

    void drop(const QString &reason)
    {
        if (m_released)
            return;
        emit m_limiter->dropped(m_peer, reason);
        release();
        m_socket->abort();
    }

    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_idle.stop();
        m_head.stop();
        m_rate.stop();
        if (m_limiter) {
            m_limiter->m_buffered -= m_held;
            --m_limiter->m_connections;
            if (--m_limiter->m_perAddress[m_peer] <= 0)
                m_limiter->m_perAddress.remove(m_peer);
            m_limiter->m_guards.removeAll(this);
        }
        m_held = 0;
        m_requestBytes = 0;
    }

    QTcpSocket *m_socket;
    QPointer<ConnectionLimiter> m_limiter;
    QHostAddress m_peer;
    QTimer m_idle;
    QTimer m_head;
    QTimer m_rate;
    QByteArray m_headBytes;
    qint64 m_requestBytes = 0;
    qint64 m_held = 0;          // counted as allocated
    qint64 m_allowed = 0;
    qint64 m_windowBytes = 0;
    qint64 m_lastProgress = 0;
    qint64 m_windowStart = 0;
    bool m_inHead = false;
    bool m_progressed = false;   // the request under way has shown the rate
    bool m_released = false;
};

ConnectionLimiter::ConnectionLimiter(const Limits &limits, QObject *parent)
    : QObject(parent), m_limits(limits)
{
    m_clock.start();
}

bool ConnectionLimiter::admits(const QHostAddress &peer)
{
    // An address that holds its share waits for one of its own to end.
    if (m_perAddress.value(peer) >= m_limits.maxConnectionsPerAddress)
        return false;
    if (m_connections < m_limits.maxConnections)
        return true;
    // All taken: room is made from the address that holds the most, from its
    // connection that has made progress least lately. A request coming at the rate
    // asked for is never cut short.
    const qint64 now = m_clock.elapsed();
    ConnectionGuard *victim = nullptr;
    for (ConnectionGuard *guard : std::as_const(m_guards)) {
        if (guard->busy(now))
            continue;
        const int count = m_perAddress.value(guard->peer());
        const int victimCount = victim ? m_perAddress.value(victim->peer()) : 0;
        if (!victim || count > victimCount || (count == victimCount && guard->lastProgress() < victim->lastProgress()))
            victim = guard;
    }
    if (!victim)
        return false;
    victim->evict();
    return true;
}

void ConnectionLimiter::watch(QTcpSocket *socket)
{
    new ConnectionGuard(socket, this);
}

namespace {

// The peer of a connection not yet handed to any socket object.
QHostAddress peerOf(qintptr handle)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(handle), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

// Turns a connection away before TLS or HTTP spend anything on it.
void turnAway(ConnectionLimiter *limiter, qintptr handle, const QHostAddress &peer)
{
    emit limiter->dropped(peer, QStringLiteral("too many connections"));
    QTcpSocket socket;
    if (socket.setSocketDescriptor(handle))
        socket.abort();
}

} // namespace

BoundedTcpServer::BoundedTcpServer(ConnectionLimiter *limiter, QObject *parent)
    : QTcpServer(parent), m_limiter(limiter)
{
}

void BoundedTcpServer::incomingConnection(qintptr handle)
{
    const QHostAddress peer = peerOf(handle);
    if (!m_limiter->admits(peer))
        return turnAway(m_limiter, handle, peer);
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    m_limiter->watch(socket);
    addPendingConnection(socket);
}

BoundedSslServer::BoundedSslServer(ConnectionLimiter *limiter, QObject *parent)
    : QSslServer(parent), m_limiter(limiter)
{
}

void BoundedSslServer::incomingConnection(qintptr handle)
{
    // The handshake is ours, not QSslServer's: QSslServer counts connections in their
    // handshake against the pending limit and stops accepting when they fill it, and a
    // client it drops for a bad hello does not start it again, so a few clients
    // trickling hellos would leave the port deaf to everyone until their time-out.
    // Here the limiter alone bounds handshakes, and only finished ones are pending.
    const QHostAddress peer = peerOf(handle);
    if (!m_limiter->admits(peer))
        return turnAway(m_limiter, handle, peer);
    auto *socket = new QSslSocket(this);
    socket->setSslConfiguration(sslConfiguration());
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    m_limiter->watch(socket);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        socket->disconnect(this);
        addPendingConnection(socket);
    });
    // Until it is handed on, a connection that fails or is cut is ours to free.
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket] { socket->abort(); });
    connect(socket, &QAbstractSocket::disconnected, this, [socket] { socket->deleteLater(); });
    socket->startServerEncryption();
}

} // namespace LocalSend
