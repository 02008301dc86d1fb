#pragma once
// Listening sockets that keep every client within bounds before Qt's HTTP server
// sees a byte: how many connections (in all and from one address), how large a
// request may grow (its head, and its whole as the owner allows for what the head
// asks), how much memory all requests may hold together, how slowly a request may
// come and how long a client may keep a connection without sending.
// A request is the bytes a connection sends between two of our answers; the head
// is bounded by looking for the blank line that ends it, nothing more is read.
// When every slot is taken, a new client from an address below its share takes the
// slot of the one that has made progress least lately (from the address with the most
// connections), never one whose request is coming at the rate asked for.

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslServer>
#include <QTcpServer>
#include <QElapsedTimer>
#include <functional>

class QTcpSocket;

namespace LocalSend {

class ConnectionGuard;

struct Limits
{
    int maxConnections = 16;
    int maxConnectionsPerAddress = 6;
    qint64 maxHeadBytes = 16 * 1024;
    qint64 maxRequestBytes = 64 * 1024 * 1024 + 64 * 1024;   // the stream limit and a head
    // What Qt's HTTP server allocates while it reads a request, per byte received: its
    // body grows by doubling, and TLS and the socket buffer copies (measured: 3.1 over
    // HTTP, 4.2 over HTTPS for a 64 MiB upload).
    int allocationFactor = 4;
    // Memory all requests may hold together, counted as allocated: one upload of the
    // largest picture (about 256 MiB while Qt reads it) and the other slots' largest
    // requests beside it, which are small (the owner's allowance: 1 MiB at the most).
    qint64 maxBufferedBytes = 320 * 1024 * 1024;
    int idleTimeoutMs = 30000;        // silence inside a request
    // A request under way must bring this many bytes each window (any byte is not
    // enough: one every few seconds would hold a slot for ever).
    qint64 minRateBytes = 16 * 1024;
    int rateWindowMs = 10000;
    int keepAliveTimeoutMs = 60000;   // silence between requests
    // From a request's first byte to the end of its head; a TLS handshake and the first
    // request share it.
    int headTimeoutMs = 15000;
};

class ConnectionLimiter : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionLimiter(const Limits &limits, QObject *parent = nullptr);

    const Limits &limits() const { return m_limits; }
    // Whether a new connection from peer may come in, making room for it when all are
    // taken (see above).
    bool admits(const QHostAddress &peer);
    // Puts the socket under watch; the watch ends with the socket.
    void watch(QTcpSocket *socket);
    // How large a request may grow, given its head (request line and header fields);
    // unset: maxRequestBytes. A request whose head announces more is dropped at once.
    using Allowance = std::function<qint64(const QHostAddress &peer, const QByteArray &head)>;
    void setAllowance(Allowance allowance) { m_allowance = std::move(allowance); }

    int connectionCount() const { return m_connections; }
    qint64 bufferedBytes() const { return m_buffered; }

signals:
    // Bytes arrived from this address (a live sender, however slow).
    void activity(const QHostAddress &peer);
    // A client was cut off, with the reason (for tests and diagnostics).
    void dropped(const QHostAddress &peer, const QString &reason);

private:
    friend class ConnectionGuard;
    Limits m_limits;
    int m_connections = 0;
    qint64 m_buffered = 0;
    QHash<QHostAddress, int> m_perAddress;
    QList<ConnectionGuard *> m_guards;
    Allowance m_allowance;
    QElapsedTimer m_clock;
};

class BoundedTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    BoundedTcpServer(ConnectionLimiter *limiter, QObject *parent = nullptr);

protected:
    void incomingConnection(qintptr handle) override;

private:
    ConnectionLimiter *m_limiter;
};

class BoundedSslServer : public QSslServer
{
    Q_OBJECT
public:
    BoundedSslServer(ConnectionLimiter *limiter, QObject *parent = nullptr);

protected:
    void incomingConnection(qintptr handle) override;

private:
    ConnectionLimiter *m_limiter;
};

} // namespace LocalSend
