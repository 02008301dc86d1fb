#pragma once
// Listening sockets that keep every client within bounds before Qt's HTTP server
// sees a byte: how many connections (in all and from one address), how large a
// request may grow (its head and its whole), how many bytes all requests may hold
// together, and how long a client may keep a connection without sending.
// A request is the bytes a connection sends between two of our answers; the head
// is bounded by looking for the blank line that ends it, nothing more is read.

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslServer>
#include <QTcpServer>

class QTcpSocket;

namespace LocalSend {

struct Limits
{
    int maxConnections = 16;
    int maxConnectionsPerAddress = 6;
    qint64 maxHeadBytes = 16 * 1024;
    qint64 maxRequestBytes = 64 * 1024 * 1024 + 64 * 1024;   // the stream limit and a head
    qint64 maxBufferedBytes = 160 * 1024 * 1024;             // over all connections
    int idleTimeoutMs = 30000;        // silence inside a request
    int keepAliveTimeoutMs = 60000;   // silence between requests
    int headTimeoutMs = 15000;        // from a request's first byte to the end of its head
    int handshakeTimeoutMs = 15000;
};

class ConnectionLimiter : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionLimiter(const Limits &limits, QObject *parent = nullptr);

    const Limits &limits() const { return m_limits; }
    bool admits(const QHostAddress &peer) const;
    // Puts the socket under watch; the watch ends with the socket.
    void watch(QTcpSocket *socket);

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
