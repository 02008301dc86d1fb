#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 for tests. It runs on the caller's thread,
// so a client waiting in a local event loop is served meanwhile. Each path gets a
// route: a plain answer, or a misbehaving peer (never answers, trickles its body,
// sends a body without end). Every request received is recorded.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    enum class Behaviour {
        Answer,      // status line, headers, body, then keep the connection for more
                     // (closes it instead when the headers hold "Connection: close")
        NeverAnswer, // read the request and stay silent, holding the connection open
        Trickle,     // headers (with the full Content-Length) at once, then the body a
                     // few bytes at a time every trickleIntervalMs
        EndlessBody, // 200 without Content-Length, then data until the client goes away
        CloseAtOnce  // read the request and close the connection without a word
    };

    struct Route
    {
        int status = 200;
        Headers headers;      // Content-Length is added unless given here
        QByteArray body;
        Behaviour behaviour = Behaviour::Answer;
        int delayMs = 0;      // Answer only: wait this long before answering
        int trickleIntervalMs = 100;
        int trickleBytes = 1;
    };

    struct Request
    {
        QByteArray method;
        QByteArray target;  // as sent, with the query
        QByteArray path;    // without the query
        QByteArray version;
        Headers headers;
        // First value of a header, name compared without case; empty when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
    };

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on 127.0.0.1, on a free port unless one is given.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QUrl url(const QString &path) const;

    void setRoute(const QString &path, const Route &route);
    void setAnswer(const QString &path, int status, const QByteArray &body = {}, const Headers &headers = {});
    void setNeverAnswer(const QString &path);
    void setTrickle(const QString &path, const QByteArray &body, int intervalMs, int bytesPerStep = 1);
    void setEndlessBody(const QString &path);
    void setCloseAtOnce(const QString &path);
    void clearRoutes();  // unknown paths answer 404

    QList<Request> requests() const { return m_requests; }
    int requestCount(const QByteArray &path) const;
    Request lastRequest() const { return m_requests.isEmpty() ? Request() : m_requests.last(); }
    void clearRequests() { m_requests.clear(); }
    // Bytes sent so far as endless or trickled bodies, to show a client gave up.
    qint64 streamedBytes() const { return m_streamedBytes; }

signals:
    void requestReceived();

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void serve(QTcpSocket *socket, const Request &request);
    void feed(QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    QHash<QString, Route> m_routes;
    QHash<QTcpSocket *, Connection *> m_connections;
    QList<Request> m_requests;
    qint64 m_streamedBytes = 0;
};
