/*
 * Answers HTTP requests on the loopback address from a table of prepared routes, including ones
 * that stall, trickle, run without end or hang up. Incoming bytes gather in a per-socket state
 * until a whole head is there; it is parsed, recorded and answered by the route that matches. A
 * busy flag in that state keeps answers in request order: while it is set, later requests wait in
 * the buffer, and whatever clears it must run the reader again. Timers and socket signals drive
 * the slow answers, so a running event loop is needed.
 */
#include "LoopbackHttpServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// A request head longer than this is a broken client; drop it rather than grow.
constexpr int MaxHeadSize = 64 * 1024;
// Both the size of one write and the level below which the next is queued.
constexpr int EndlessChunk = 64 * 1024;

// An unlisted code still gives a complete status line: 429 becomes "HTTP/1.1 429 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool hasHeaderIn(const LoopbackHttpServer::Headers &headers, const QByteArray &name)
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}
}

// One per socket, owned by m_connections and looked up again in each callback, as the entry may
// have gone by then.
struct LoopbackHttpServer::Connection
{
    QByteArray pending;
    bool busy = false;  // serving a route that owns the connection until it closes
    bool endless = false;
    QTimer *timer = nullptr;
    QByteArray remaining; // trickled body still to send
    int trickleBytes = 1;
};

// The first match wins. A missing header and an empty one both give an empty value; hasHeader
// tells them apart.
QByteArray LoopbackHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool LoopbackHttpServer::Request::hasHeader(const QByteArray &name) const
{
    return hasHeaderIn(headers, name);
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        // Disconnected first, or the destroyed handler would take entries out of m_connections
        // during this walk, or reach for it after it has gone.
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.value();
    }
}

bool LoopbackHttpServer::listen(quint16 port)
{
    // Port 0 lets the system pick a free one, which port() and url() then report, so call those
    // after this.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 LoopbackHttpServer::port() const
{
    return m_server->serverPort();
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    // The path goes in last, so a "%20" in it is not taken for a placeholder. It must bring its
    // own leading slash.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void LoopbackHttpServer::setRoute(const QString &path, const Route &route)
{
    // Replaces an earlier route for the path. An answer under way keeps the copy it started with.
    m_routes.insert(path, route);
}

void LoopbackHttpServer::setAnswer(const QString &path, int status, const QByteArray &body, const Headers &headers)
{
    Route route;
    route.status = status;
    route.body = body;
    route.headers = headers;
    setRoute(path, route);
}

void LoopbackHttpServer::setNeverAnswer(const QString &path)
{
    Route route;
    route.behaviour = Behaviour::NeverAnswer;
    setRoute(path, route);
}

void LoopbackHttpServer::setTrickle(const QString &path, const QByteArray &body, int intervalMs, int bytesPerStep)
{
    Route route;
    route.behaviour = Behaviour::Trickle;
    route.body = body;
    route.trickleIntervalMs = intervalMs;
    // A step of zero bytes would never use up the body, and the timer would tick for ever.
    route.trickleBytes = qMax(1, bytesPerStep);
    setRoute(path, route);
}

void LoopbackHttpServer::setEndlessBody(const QString &path)
{
    Route route;
    route.behaviour = Behaviour::EndlessBody;
    setRoute(path, route);
}

void LoopbackHttpServer::setCloseAtOnce(const QString &path)
{
    Route route;
    route.behaviour = Behaviour::CloseAtOnce;
    setRoute(path, route);
}

void LoopbackHttpServer::clearRoutes()
{
    // From here on each path gets a 404; the recorded requests stay.
    m_routes.clear();
}

// Compares with the path without its query: "/a" counts both "/a" and "/a?x=1", while asking for
// "/a?x=1" finds none.
int LoopbackHttpServer::requestCount(const QByteArray &path) const
{
    int n = 0;
    for (const auto &r : m_requests)
        n += r.path == path;
    return n;
}

void LoopbackHttpServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so all are taken.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feed(socket); });
        // The connection's state lives until the socket object goes, so code that
        // closes a socket can still read it afterwards.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // By now the socket is only good as a key; take removes the entry and hands over its state
        // for deletion.
        connect(socket, &QObject::destroyed, this, [this, socket] { delete m_connections.take(socket); });
    }
}

void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    Connection *c = m_connections.value(socket);
    if (!c)
        return;
    c->pending += socket->readAll();
    while (!c->busy) {
        const int end = c->pending.indexOf("\r\n\r\n");
        if (end < 0) {
            // Checked only while the head is unfinished: 65536 bytes may still wait for more,
            // 65537 drop the connection.
            if (c->pending.size() > MaxHeadSize)
                socket->abort();
            return;
        }
        const QByteArray head = c->pending.left(end);
        c->pending.remove(0, end + 4);  // GETs carry no body

        const QList<QByteArray> lines = head.split('\n');
        Request request;
        // Missing parts come out empty. "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1" and,
        // below, the path "/a".
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        request.version = first.value(2);
        const int query = request.target.indexOf('?');
        request.path = query < 0 ? request.target : request.target.left(query);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            // Lines without a colon, or with nothing before it, are skipped.
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        m_requests.append(request);
        serve(socket, request);
        // The request is recorded and its route begun before this signal. The loop reads c again
        // afterwards, so a slot must not delete the socket or the server directly.
        emit requestReceived();
    }
}

void LoopbackHttpServer::serve(QTcpSocket *socket, const Request &request)
{
    Connection *c = m_connections.value(socket);
    const QString target = QString::fromUtf8(request.target);
    const QString path = QString::fromUtf8(request.path);
    Route route;
    // The full target is tried first, so a route for "/a?x=1" takes precedence over one for "/a",
    // which serves the other queries.
    if (m_routes.contains(target))
        route = m_routes.value(target);
    else if (m_routes.contains(path))
        route = m_routes.value(path);
    else
        route.status = 404;

    switch (route.behaviour) {
    // Busy is never cleared here: the connection stays open and later requests on it only collect.
    case Behaviour::NeverAnswer:
        c->busy = true;
        return;
    case Behaviour::CloseAtOnce:
        c->busy = true;
        socket->disconnectFromHost();
        return;
    default:
        break;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + reasonPhrase(route.status) + "\r\n";
    for (const auto &h : route.headers)
        head += h.first + ": " + h.second + "\r\n";
    if (route.behaviour == Behaviour::EndlessBody) {
        head += "Connection: close\r\n\r\n";
        c->busy = true;
        // Set before feed, which does nothing for a connection that is not endless.
        c->endless = true;
        socket->write(head);
        feed(socket);
        return;
    }
    // A route's own Content-Length is sent as given, even if it differs from the body's size.
    if (!hasHeaderIn(route.headers, "Content-Length"))
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    head += "\r\n";

    if (route.behaviour == Behaviour::Trickle) {
        socket->write(head);
        c->busy = true;
        c->remaining = route.body;
        c->trickleBytes = route.trickleBytes;
        c->timer = new QTimer(socket);
        connect(c->timer, &QTimer::timeout, socket, [this, socket] {
            Connection *c = m_connections.value(socket);
            if (!c)
                return;
            // A body of 5 bytes at 2 per step goes out as 2, 2 and 1; an empty one ends on the
            // first tick.
            const QByteArray step = c->remaining.left(c->trickleBytes);
            c->remaining.remove(0, step.size());
            m_streamedBytes += step.size();
            socket->write(step);
            if (c->remaining.isEmpty()) {
                c->timer->deleteLater();
                // Cleared before the reader runs, since the next request may trickle too and set a
                // timer of its own here.
                c->timer = nullptr;
                c->busy = false;
                onReadyRead(socket);  // requests that came meanwhile go next
            }
        });
        c->timer->start(route.trickleIntervalMs);
        return;
    }

    bool close = false;
    // Only the route's headers decide this; the client's Connection header is not consulted.
    for (const auto &h : route.headers)
        close |= h.first.compare("Connection", Qt::CaseInsensitive) == 0 && h.second.compare("close", Qt::CaseInsensitive) == 0;
    const QByteArray answer = head + route.body;
    // Captures copies, since a delayed answer runs after serve has returned. An undelayed one
    // finds busy unset and leaves the next request to the reader's loop.
    auto send = [this, socket, answer, close] {
        Connection *c = m_connections.value(socket);
        if (!c)
            return;
        socket->write(answer);
        if (close) {
            socket->disconnectFromHost();  // after the queued bytes are written
            return;
        }
        if (c->busy) {  // a delayed answer: requests that came meanwhile go next
            c->busy = false;
            onReadyRead(socket);
        }
    };
    if (route.delayMs > 0) {
        c->busy = true;
        QTimer::singleShot(route.delayMs, socket, send);
    } else {
        send();
    }
}

void LoopbackHttpServer::feed(QTcpSocket *socket)
{
    Connection *c = m_connections.value(socket);
    if (!c || !c->endless || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Endless body: top the socket up whenever it has drained, so the server never
    // holds more than a chunk or two however long the client keeps reading.
    if (socket->bytesToWrite() < EndlessChunk) {
        static const QByteArray chunk(EndlessChunk, 'x');
        m_streamedBytes += chunk.size();
        socket->write(chunk);
    }
}
