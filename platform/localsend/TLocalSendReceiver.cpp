/*
 * Runs a small HTTP(S) server that takes pictures from nearby senders, and makes this instance
 * known to them. start() builds the connection limiter, the listener and the HTTP front in that
 * order, then announces; stop() takes them down again. A transfer begins with a prepare-upload
 * request, which passes the PIN check and opens the one session, giving a token to each accepted
 * file. The uploads that follow are checked against that session, first by their head for how much
 * may be read, then in full by the handler. Pictures and the end of a session are signalled
 * through queued calls, so they reach listeners in order.
 */
#include "TLocalSendReceiver.h"

#include "platform/imaging/Imaging.h"


#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUdpSocket>
#include <QUrlQuery>

using Status = QHttpServerResponder::StatusCode;

namespace {

// Bounds a registration both ways: the body a peer posts to us and the reply it gives to our own
// register call.
constexpr qint64 MaxRegisterBytes = 64 * 1024;
// An offer of as many pictures as a session takes, with long names; what else an offer
// may carry (previews of text) is not taken anyway.
constexpr qint64 MaxPrepareBytes = 1024 * 1024;
// Serves twice: as the body limit for routes with no larger need, and as the slack an upload gets
// over its offered size.
constexpr qint64 MaxOtherBytes = 64 * 1024;
// Caps the doubling lock-out, and is also the age at which a quiet PIN record may be dropped.
constexpr qint64 MaxLockoutMs = 10 * 60 * 1000;
// Lock-outs are kept while they matter: a record is forgotten only once its address
// has been quiet for the longest lock-out, when a next one would start afresh anyway.
constexpr int MaxPinRecords = 4096;
// When the list is full the oldest address drops out. It loses nothing but its exemption and draws
// on the shared guess budget again.
constexpr int MaxPinProven = 256;
// Bounds the device list and also the table of recently answered announcers.
constexpr int MaxDevices = 64;

// A socket listening on both IP versions reports an IPv4 client as an IPv4-mapped IPv6 address,
// which does not compare equal to the plain form. Addresses pass through here before they are
// stored, compared or used as a hash key, so one peer has one identity.
QHostAddress plain(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// Gives an empty string when the parameter is absent, so callers test for empty. Full decoding
// matters for PINs and ids, which may arrive percent-encoded but are compared with plain text.
QString param(const QUrlQuery &query, const QString &name)
{
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

// The size is checked before parsing, so an oversized body costs no parse. An empty body, broken
// JSON or a top-level array gives false, and *out is then left untouched.
bool readObject(const QByteArray &body, qint64 limit, QJsonObject *out)
{
    if (body.size() > limit)
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    *out = doc.object();
    return true;
}

} // namespace

// Qt's HTTP server with every request passed to the receiver; the socket stays
// with Qt, the responder writes the answer.
class LocalSendHttpFront : public QAbstractHttpServer
{
public:
    explicit LocalSendHttpFront(TLocalSendReceiver *receiver) : QAbstractHttpServer(receiver), m_receiver(receiver) {}

protected:
    // Returning true tells Qt the request is dealt with, even when the answer is an error; with
    // false it would go on to missingHandler().
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        m_receiver->handle(request, makeResponder(request, socket));
        return true;
    }
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        makeResponder(request, socket).write(Status::NotFound);
    }

private:
    TLocalSendReceiver *m_receiver;
};

// m_pinGuesses is built from m_settings, which works because m_settings is declared before it in
// the class.
TLocalSendReceiver::TLocalSendReceiver(QObject *parent)
    : QObject(parent)
    , m_pinGuesses(m_settings.pinGuessBurst, m_settings.pinGuessIntervalMs, m_settings.pinGuessIntervalMaxMs)
{
    // Started once per object rather than in start(): lock-out times in m_pins are readings of
    // this clock and must stay comparable across a restart.
    m_clock.start();
    // Each start() of a running timer begins the wait anew, so this measures idle time, not the
    // length of a session.
    m_sessionTimer.setSingleShot(true);
    connect(&m_sessionTimer, &QTimer::timeout, this, [this] { endSession(); });
    m_self.deviceType = QStringLiteral("desktop");
    m_self.deviceModel = QStringLiteral("Linux");
}

// Left to QObject, the children would be deleted only after members such as m_session are gone,
// while the limiter's callbacks still refer to them.
TLocalSendReceiver::~TLocalSendReceiver()
{
    stop();
}

// Port, protocol, certificate folder and discovery are read in start(). The PIN, the size limits
// and the timeouts are read from m_settings whenever they are needed, so those apply to a running
// receiver at once.
void TLocalSendReceiver::setSettings(const TLocalSendSettings &settings)
{
    const bool sameBudget = settings.pinGuessBurst == m_settings.pinGuessBurst
                            && settings.pinGuessIntervalMs == m_settings.pinGuessIntervalMs
                            && settings.pinGuessIntervalMaxMs == m_settings.pinGuessIntervalMaxMs;
    m_settings = settings;
    // Settings come again at each start; the budget spent so far stays spent.
    if (!sameBudget)
        m_pinGuesses = GuessBudget(settings.pinGuessBurst, settings.pinGuessIntervalMs, settings.pinGuessIntervalMaxMs);
}

// Both copies are set: start() fills m_self from the settings, while m_self is what goes out to
// peers now.
void TLocalSendReceiver::setAlias(const QString &alias)
{
    m_settings.alias = alias;
    m_self.alias = alias;
}

// checkPin() reads these for each offer, so the next prepare-upload is held to the new PIN. A
// session already open goes on by its tokens.
void TLocalSendReceiver::setPin(const QString &pin, bool required)
{
    m_settings.pin = pin;
    m_settings.pinRequired = required;
}

bool TLocalSendReceiver::isRunning() const
{
    return m_listener && m_listener->isListening();
}

quint16 TLocalSendReceiver::serverPort() const
{
    return isRunning() ? m_listener->serverPort() : 0;
}

// The socket is stored only after both binding and joining the group succeeded, so its presence is
// the whole answer.
bool TLocalSendReceiver::multicastActive() const
{
    return m_udp != nullptr;
}

// Safe to call while running, as it stops first. The order matters: the listeners take the limiter
// in their constructor, the port is known only after listen(), and the announcement carries port
// and fingerprint and so comes last.
bool TLocalSendReceiver::start(QString *error)
{
    stop();
    // Stores the reason, then undoes whatever part of the start was done, so a failed start leaves
    // the same state as stop().
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        stop();
        return false;
    };

    m_self.alias = m_settings.alias;
    m_self.version = LocalSend::ProtocolVersion;
    m_self.protocol = m_settings.https ? QStringLiteral("https") : QStringLiteral("http");
    m_self.download = false;

    m_limiter = new LocalSend::ConnectionLimiter(m_settings.limits, this);
    // The callback looks at m_session anew for each request head, so a large body is granted only
    // while a session expects it.
    m_limiter->setAllowance([this](const QHostAddress &peer, const QByteArray &head) {
        return requestAllowance(peer, head);
    });
    connect(m_limiter, &LocalSend::ConnectionLimiter::dropped, this, &TLocalSendReceiver::clientDropped);
    // handleUpload() runs only once a whole body has arrived. Without this, a picture that takes
    // longer than sessionTimeoutMs to transfer would lose its session midway.
    connect(m_limiter, &LocalSend::ConnectionLimiter::activity, this, [this](const QHostAddress &peer) {
        // A sender that is still sending keeps its session.
        if (m_session && plain(peer) == m_session->peer)
            m_sessionTimer.start(m_settings.sessionTimeoutMs);
    });

    if (m_settings.https) {
        QString certError;
        m_identity = LocalSend::loadOrCreateIdentity(m_settings.dataFolder, &certError);
        if (m_identity.isNull())
            return fail(certError);
        m_self.fingerprint = LocalSend::fingerprintOf(m_identity.certificate);
        auto *ssl = new LocalSend::BoundedSslServer(m_limiter, this);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(m_identity.certificate);
        config.setPrivateKey(m_identity.key);
        // Senders are not asked for a certificate; they are admitted by PIN, session id and token
        // instead.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setProtocol(QSsl::TlsV1_2OrLater);
        ssl->setSslConfiguration(config);
        m_listener = ssl;
    } else {
        // Without a certificate the fingerprint only tells this run from others.
        m_self.fingerprint = LocalSend::randomHex(16);
        m_listener = new LocalSend::BoundedTcpServer(m_limiter, this);
    }
    m_listener->setMaxPendingConnections(m_settings.limits.maxConnections);
    if (!m_listener->listen(m_settings.listenAddress, m_settings.port))
        return fail(QStringLiteral("cannot listen on port %1: %2").arg(m_settings.port).arg(m_listener->errorString()));
    // Read back from the listener because a configured port of 0 lets the system choose one, and
    // peers must be told the real number.
    m_self.port = m_listener->serverPort();

    auto *front = new LocalSendHttpFront(this);
    front->bind(m_listener);
    m_http = front;

    m_network = new QNetworkAccessManager(this);
    // Named hosts take precedence over multicast. With no hosts and multicast off, announce() has
    // nobody to tell, and the server can still be reached by those who know it.
    m_hosts = m_settings.announceHosts;
    if (m_hosts.isEmpty() && m_settings.multicast)
        startMulticast();
    announce();
    return true;
}

// The session ends first, so its sessionEnded is queued as usual. The limiter goes after the
// listener that was given it. PIN records, proven addresses and the spent guess budget are kept on
// purpose: a restart must not hand out fresh guesses.
void TLocalSendReceiver::stop()
{
    endSession();
    delete m_http;      // it may have taken the listener over
    m_http = nullptr;
    delete m_listener;  // guarded: null when it went with the HTTP server
    m_listener = nullptr;
    delete m_limiter;
    m_limiter = nullptr;
    delete m_udp;
    m_udp = nullptr;
    delete m_network;
    m_network = nullptr;
    m_devices.clear();
    m_answered.clear();
}

void TLocalSendReceiver::announce()
{
    if (!isRunning())
        return;
    if (m_udp) {
        sendMulticast(true);
        return;
    }
    // No multicast fallback here, since this branch is reached only without a group socket.
    for (const QHostAddress &host : std::as_const(m_hosts))
        registerWith(host, m_settings.announcePort, m_self.protocol, false);
}

// ---- discovery ------------------------------------------------------------

void TLocalSendReceiver::addDevice(const LocalSend::Device &device)
{
    if (device.fingerprint == m_self.fingerprint)
        return;   // ourselves, heard back
    // An entry is replaced when the fingerprint matches or when address and port do. The second
    // case covers a device that came back with a new fingerprint, as one running without a
    // certificate may at each start.
    for (int i = 0; i < m_devices.size(); ++i) {
        if (m_devices.at(i).fingerprint == device.fingerprint
            || (m_devices.at(i).address == device.address && m_devices.at(i).port == device.port)) {
            m_devices.removeAt(i);
            break;
        }
    }
    // Newest first, so trimming from the end drops the devices that have been silent longest.
    m_devices.prepend(device);
    while (m_devices.size() > MaxDevices)
        m_devices.removeLast();
    emit devicesChanged();
}

void TLocalSendReceiver::registerWith(const QHostAddress &host, quint16 port, const QString &protocol,
                                      bool multicastFallback)
{
    // Posts our own description; the peer's reply is its description. The call returns at once and
    // the outcome is handled in the finished handler below.
    QUrl url;
    url.setScheme(protocol);
    url.setHost(host.toString());
    url.setPort(port);
    url.setPath(LocalSend::ApiPrefix + QStringLiteral("register"));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(10000);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // LocalSend devices show self-signed certificates; a device is known by its fingerprint.
    ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(ssl);
    QNetworkReply *reply = m_network->post(request, QJsonDocument(m_self.toJson()).toJson(QJsonDocument::Compact));
    // Stops an endless reply while it is still arriving. abort() also leads to finished, with an
    // error, so cleanup stays in one place.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > MaxRegisterBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, host, port, protocol, multicastFallback] {
        // Deleted later because the reply is still emitting the signal being handled here.
        reply->deleteLater();
        QJsonObject json;
        LocalSend::Device device;
        if (reply->error() != QNetworkReply::NoError || !readObject(reply->readAll(), MaxRegisterBytes, &json)
            || !LocalSend::Device::fromJson(json, &device)) {
            // A peer that cannot be reached over HTTP is answered on the group instead. The
            // message is marked as no announcement, so it does not call for another answer.
            if (multicastFallback && m_udp)
                sendMulticast(false);
            return;
        }
        // Over HTTPS the fingerprint is taken from the certificate the peer really showed, not
        // from what its JSON claims.
        if (protocol == QLatin1String("https"))
            device.fingerprint = LocalSend::fingerprintOf(reply->sslConfiguration().peerCertificate());
        // Address, port and protocol are those that just worked, whatever the reply says about
        // them.
        device.address = plain(host);
        device.port = port;
        device.protocol = protocol;
        addDevice(device);
    });
}

void TLocalSendReceiver::startMulticast()
{
    // Only reached when no discovery hosts are named: joining a group sends too.
    auto *udp = new QUdpSocket(this);
    // Sharing the address lets another LocalSend program on this machine use the same port. If
    // binding or joining fails, m_udp stays null and the receiver runs without discovery.
    if (!udp->bind(QHostAddress::AnyIPv4, m_settings.multicastPort,
                   QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
        || !udp->joinMulticastGroup(QHostAddress(m_settings.multicastGroup))) {
        delete udp;
        return;
    }
    udp->setReadBufferSize(256 * 1024);
    m_udp = udp;
    connect(m_udp, &QUdpSocket::readyRead, this, &TLocalSendReceiver::readDatagrams);
}

void TLocalSendReceiver::readDatagrams()
{
    // Drained in a loop, as readyRead need not come again for datagrams already waiting.
    while (m_udp && m_udp->hasPendingDatagrams()) {
        QHostAddress sender;
        const qint64 size = m_udp->pendingDatagramSize();
        // The reported size can be -1, hence the lower bound. An oversized datagram is still read,
        // cut short, to take it off the queue, and is then discarded by the size test below.
        QByteArray datagram(int(qBound<qint64>(0, size, qint64(65536))), Qt::Uninitialized);
        m_udp->readDatagram(datagram.data(), datagram.size(), &sender);
        QJsonObject json;
        LocalSend::Device device;
        if (size > 65536 || !readObject(datagram, 65536, &json) || !LocalSend::Device::fromJson(json, &device))
            continue;
        // Our own multicast can be heard back. Skipping it here also keeps us from registering
        // with ourselves.
        if (device.fingerprint == m_self.fingerprint)
            continue;
        device.address = plain(sender);
        addDevice(device);
        // A message without the flag is itself an answer and is only recorded; answering it too
        // could set two receivers replying to each other without end.
        if (!json.value(QStringLiteral("announce")).toBool(false))
            continue;
        // Answer each announcer at most every few seconds, so a forged flood of
        // announcements cannot turn us into a source of requests to others.
        const qint64 now = m_clock.elapsed();
        // Counted per address: a device answered at 12000 ms is passed over at 16999 and answered
        // again at 17000.
        if (m_answered.contains(device.address) && now - m_answered.value(device.address) < 5000)
            continue;
        // Emptying the whole table keeps it bounded at the price of perhaps answering some devices
        // again a little early.
        if (m_answered.size() >= MaxDevices)
            m_answered.clear();
        m_answered.insert(device.address, now);
        registerWith(device.address, device.port, device.protocol, true);
    }
}

void TLocalSendReceiver::sendMulticast(bool announce)
{
    if (!m_udp)
        return;
    const QByteArray datagram = QJsonDocument(m_self.toJson(true, announce)).toJson(QJsonDocument::Compact);
    m_udp->writeDatagram(datagram, QHostAddress(m_settings.multicastGroup), m_settings.multicastPort);
}

// ---- the HTTP routes --------------------------------------------------------

void TLocalSendReceiver::handle(const QHttpServerRequest &request, QHttpServerResponder &&responder)
{
    // Routing looks at the path alone; the handlers read the query. Only prepare-upload asks for
    // the PIN, while upload and cancel rely on the secrets it handed out.
    const QString path = request.url().path();
    if (!path.startsWith(LocalSend::ApiPrefix)) {
        responder.write(Status::NotFound);
        return;
    }
    const QString route = path.mid(LocalSend::ApiPrefix.size());
    const bool post = request.method() == QHttpServerRequest::Method::Post;
    if (route == QLatin1String("info")) {
        if (request.method() != QHttpServerRequest::Method::Get)
            return responder.write(Status::MethodNotAllowed);
        return responder.write(QJsonDocument(m_self.toJson()));
    }
    using Handler = void (TLocalSendReceiver::*)(const QHttpServerRequest &, QHttpServerResponder &);
    const std::pair<QLatin1String, Handler> routes[] = {
        {QLatin1String("register"), &TLocalSendReceiver::handleRegister},
        {QLatin1String("prepare-upload"), &TLocalSendReceiver::handlePrepareUpload},
        {QLatin1String("upload"), &TLocalSendReceiver::handleUpload},
        {QLatin1String("cancel"), &TLocalSendReceiver::handleCancel}};
    for (const auto &r : routes) {
        if (route == r.first) {
            // A known route with the wrong method gets 405, an unknown route 404.
            if (!post)
                return responder.write(Status::MethodNotAllowed);
            return (this->*r.second)(request, responder);
        }
    }
    responder.write(Status::NotFound);
}

// Decides only how much may be read and answers nothing itself; the handlers check again on the
// full request. The conditions for an upload mirror those in handleUpload(): if they were stricter
// here, a valid picture would be held to the small limit.
qint64 TLocalSendReceiver::requestAllowance(const QHostAddress &peer, const QByteArray &head) const
{
    // Only the request line matters: "POST /api/localsend/v2/upload?… HTTP/1.1".
    const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
    // A request line without a target yields an empty URL, so no route matches and the small
    // default applies.
    const QUrl url(QString::fromLatin1(line.value(1)));
    const QString route = url.path().startsWith(LocalSend::ApiPrefix) ? url.path().mid(LocalSend::ApiPrefix.size())
                                                                     : QString();
    qint64 body = MaxOtherBytes;
    if (route == QLatin1String("register")) {
        body = MaxRegisterBytes;
    } else if (route == QLatin1String("prepare-upload")) {
        body = MaxPrepareBytes;
    } else if (route == QLatin1String("upload") && m_session && plain(peer) == m_session->peer) {
        // A picture's bytes only with the token the offer gave, before anything is read;
        // a little over its size is still read, to be answered 413.
        const QUrlQuery query(url);
        const auto it = m_session->files.constFind(param(query, QStringLiteral("fileId")));
        if (LocalSend::sameSecret(param(query, QStringLiteral("sessionId")), m_session->id)
            && it != m_session->files.constEnd() && !it->received
            && LocalSend::sameSecret(param(query, QStringLiteral("token")), it->token))
            body = qMin(it->offer.size, m_settings.maxFileBytes) + MaxOtherBytes;
    }
    // The head counts too. With a 400-byte head, a picture offered at 1,000,000 bytes may reach
    // 1,065,936 bytes in all; with a wrong token the same request is held to 65,936.
    return head.size() + body;
}

void TLocalSendReceiver::handleRegister(const QHttpServerRequest &request, QHttpServerResponder &responder)
{
    QJsonObject json;
    LocalSend::Device device;
    if (!readObject(request.body(), MaxRegisterBytes, &json) || !LocalSend::Device::fromJson(json, &device))
        return responder.write(Status::BadRequest);
    // The address comes from the connection, since the JSON does not carry one.
    device.address = plain(request.remoteAddress());
    addDevice(device);
    responder.write(QJsonDocument(m_self.toJson()));
}

// On false the answer has already been written and the caller must simply return; on true nothing
// has been written. The checks run from lock-out through room for a record and the shared budget
// to the comparison itself.
bool TLocalSendReceiver::checkPin(const QHttpServerRequest &request, QHttpServerResponder &responder)
{
    if (!m_settings.pinRequired)
        return true;
    const QHostAddress peer = plain(request.remoteAddress());
    const qint64 now = this->now();
    auto it = m_pins.find(peer);
    // During a lock-out even the right PIN is turned away, so the answer reveals nothing about it.
    // Trying does not prolong the wait.
    if (it != m_pins.end() && it->lockedUntil > now) {
        responder.write(Status::TooManyRequests);
        return false;
    }
    const QString pin = param(request.query(), QStringLiteral("pin"));
    if (pin.isEmpty()) {   // asking for the PIN is no guess
        responder.write(Status::Unauthorized);
        return false;
    }
    if (it == m_pins.end() && m_pins.size() >= MaxPinRecords) {
        for (auto i = m_pins.begin(); i != m_pins.end();)
            i = now - qMax(i->lockedUntil, i->lastSeen) > MaxLockoutMs ? m_pins.erase(i) : std::next(i);
        // Still full after the sweep: unknown addresses are refused rather than letting the table
        // grow, while those with a record are still handled.
        if (m_pins.size() >= MaxPinRecords) {
            responder.write(Status::TooManyRequests);
            return false;
        }
    }
    // Every PIN tried is a guess, taken before it is compared: while the budget over
    // all addresses is spent, only an address that gave the PIN before is answered.
    const bool proven = m_pinProven.contains(peer);
    if (!proven && !m_pinGuesses.take(now)) {
        responder.write(Status::TooManyRequests);
        return false;
    }
    // An empty configured PIN matches nothing, so with a PIN required but none set no offer gets
    // through.
    if (!m_settings.pin.isEmpty() && LocalSend::sameSecret(pin, m_settings.pin)) {
        if (!proven) {
            // A right PIN costs nothing from the budget that all addresses share.
            m_pinGuesses.giveBack(now);
            m_pinProven.append(peer);
            while (m_pinProven.size() > MaxPinProven)
                m_pinProven.removeFirst();
        }
        // Only the failure count is cleared. The number of lock-outs stays, so the next one is
        // still longer than the last.
        if (it != m_pins.end())
            it->failures = 0;
        return true;
    }
    // Records are made only for wrong PINs; asking for the PIN or giving the right one takes up no
    // slot.
    if (it == m_pins.end())
        it = m_pins.insert(peer, PinRecord{});
    it->lastSeen = now;
    if (++it->failures >= m_settings.pinFailuresAllowed) {
        it->failures = 0;
        // With the default 30000 ms the lock-outs last 30, 60, 120, 240 and 480 seconds; the sixth
        // would be 960 and is capped at 600. Limiting the shift to 10 keeps the value from
        // overflowing as lock-outs add up.
        it->lockedUntil = now + qMin(MaxLockoutMs, qint64(m_settings.pinLockoutMs) << qMin(it->lockouts, 10));
        ++it->lockouts;
    }
    responder.write(Status::Unauthorized);
    return false;
}

void TLocalSendReceiver::handlePrepareUpload(const QHttpServerRequest &request, QHttpServerResponder &responder)
{
    // The PIN comes before the session test, so a sender without it does not learn whether a
    // transfer is going on.
    if (!checkPin(request, responder))
        return;
    if (m_session)
        return responder.write(Status::Conflict);
    QJsonObject json;
    if (!readObject(request.body(), MaxPrepareBytes, &json) || !json.value(QStringLiteral("info")).isObject()
        || !json.value(QStringLiteral("files")).isObject())
        return responder.write(Status::BadRequest);
    const QJsonObject files = json.value(QStringLiteral("files")).toObject();
    if (files.isEmpty())
        return responder.write(Status::BadRequest);

    // Built aside and moved into m_session only at the end, so the early returns below leave no
    // half-made session.
    Session session;
    session.id = LocalSend::randomHex(16);
    session.peer = plain(request.remoteAddress());
    qint64 total = 0;
    QJsonObject tokens;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QJsonObject f = it.value().toObject();
        LocalSend::OfferedFile offer;
        // The entry's key in the files object stands in when it has no id string of its own.
        offer.id = f.value(QStringLiteral("id")).toString(it.key());
        offer.fileName = f.value(QStringLiteral("fileName")).toString();
        offer.fileType = f.value(QStringLiteral("fileType")).toString();
        const QJsonValue size = f.value(QStringLiteral("size"));
        offer.size = size.isDouble() ? qint64(size.toDouble()) : -1;
        // A malformed entry rejects the whole offer, unlike an unwanted file, which is merely
        // skipped. A missing or non-numeric size became -1 above and fails here.
        if (!it.value().isObject() || offer.id.isEmpty() || offer.id.size() > 256 || offer.fileName.isEmpty()
            || offer.fileName.size() > 1024 || offer.size < 0)
            return responder.write(Status::BadRequest);
        // Only the pictures we show get a token; the others are simply left out.
        if (!LocalSend::isPictureOffer(offer.fileName, offer.fileType) || offer.size > m_settings.maxFileBytes
            || total + offer.size > m_settings.maxSessionBytes || session.files.size() >= m_settings.maxFiles
            || session.files.contains(offer.id))
            continue;
        // Only accepted files count. With 200 of 256 MiB taken, a 60 MiB picture is left out, yet
        // a later one of 50 MiB still fits.
        total += offer.size;
        SessionFile file{offer, LocalSend::randomHex(16), false};
        tokens.insert(offer.id, file.token);
        session.files.insert(offer.id, file);
    }
    if (session.files.isEmpty())
        return responder.write(Status::Forbidden);
    // Copied first, because the move below empties the local session.
    const QString id = session.id;
    m_session = std::move(session);
    m_sessionTimer.start(m_settings.sessionTimeoutMs);
    responder.write(QJsonDocument(QJsonObject{{QStringLiteral("sessionId"), id}, {QStringLiteral("files"), tokens}}));
}

void TLocalSendReceiver::handleUpload(const QHttpServerRequest &request, QHttpServerResponder &responder)
{
    const QUrlQuery query = request.query();
    const QString sessionId = param(query, QStringLiteral("sessionId"));
    const QString fileId = param(query, QStringLiteral("fileId"));
    const QString token = param(query, QStringLiteral("token"));
    if (sessionId.isEmpty() || fileId.isEmpty() || token.isEmpty())
        return responder.write(Status::BadRequest);
    if (!m_session)
        return responder.write(Status::Forbidden);
    if (!LocalSend::sameSecret(sessionId, m_session->id))
        return responder.write(Status::Conflict);
    auto it = m_session->files.find(fileId);
    // Wrong address, unknown file, used token and wrong token all get the same answer, which does
    // not tell which check failed.
    if (plain(request.remoteAddress()) != m_session->peer || it == m_session->files.end() || it->received
        || !LocalSend::sameSecret(token, it->token))
        return responder.write(Status::Forbidden);
    const QByteArray body = request.body();
    // The file is not marked as received, so its token still works for another try. A body shorter
    // than offered is accepted.
    if (body.size() > it->offer.size || body.size() > m_settings.maxFileBytes)
        return responder.write(Status::PayloadTooLarge);
    // The offer's type and name are the sender's word; the bytes must begin as a picture
    // we decode, or nothing is shown.
    if (!Imaging::isPictureSignature(body.left(64))) {
        // Not taken again; a session of nothing else ends here rather than block the next sender.
        it->received = true;
        // Refused files count towards completion: with four files and one refused, the third good
        // picture is the last.
        ++m_session->refused;
        responder.write(Status::UnsupportedMediaType);
        if (m_session->received + m_session->refused == m_session->files.size())
            endSession();
        return;
    }

    it->received = true;
    const int received = ++m_session->received;
    const bool last = received + m_session->refused == m_session->files.size();
    // Copied out now, as endSession() destroys the session that the iterator points into.
    const QString fileName = it->offer.fileName;
    responder.write(Status::Ok);
    // Handed over once the answer is on its way, so a slow picture does not keep the sender waiting.
    QMetaObject::invokeMethod(this, [this, body, fileName, sessionId] {
        emit pictureReceived(body, fileName, sessionId);
    }, Qt::QueuedConnection);
    // Must stay after the queued call above: both calls go to this object's event queue in order,
    // so sessionEnded follows the last picture.
    if (last)
        endSession();
    else
        m_sessionTimer.start(m_settings.sessionTimeoutMs);
}

void TLocalSendReceiver::handleCancel(const QHttpServerRequest &request, QHttpServerResponder &responder)
{
    const QString sessionId = param(request.query(), QStringLiteral("sessionId"));
    if (sessionId.isEmpty())
        return responder.write(Status::BadRequest);
    // Needs the session id and the sender's own address; knowing the id alone does not let another
    // device cancel.
    if (!m_session || !LocalSend::sameSecret(sessionId, m_session->id)
        || plain(request.remoteAddress()) != m_session->peer)
        return responder.write(Status::Forbidden);
    endSession();
    responder.write(Status::Ok);
}

// The one way a session ends, whether by last file, cancel, timeout or stop(). Calling it without
// a session does nothing, so each session is reported once.
void TLocalSendReceiver::endSession()
{
    m_sessionTimer.stop();
    if (!m_session)
        return;
    // Taken before reset() destroys the session, and captured by value because the signal goes out
    // later, when a new session may already be open.
    const QString id = m_session->id;
    const int received = m_session->received;
    m_session.reset();
    // After the pictures that are still on their way to the handlers.
    QMetaObject::invokeMethod(this, [this, id, received] { emit sessionEnded(id, received); }, Qt::QueuedConnection);
}
