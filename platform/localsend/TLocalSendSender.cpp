/*
 * Sends one picture to a device as a chain of asynchronous HTTP requests. send() stores the job
 * and calls prepare(); prepared() reads the answer and either goes on to upload(), queues
 * askPin(), which leads back to prepare(), or ends the send. One single-shot timer watches
 * whichever step is running, and a timeout or a wrong certificate only sets a flag that the step's
 * finished handler reads. Each ending passes through finish(), which m_busy limits to one signal
 * for a send. When a session has to be cancelled, that happens before finish(), because a listener
 * may start the next send from inside the signal.
 */
#include "TLocalSendSender.h"

#include "LocalSendCertificate.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

// An answer of exactly 1048576 bytes still passes; the first progress report above that aborts the
// reply.
constexpr qint64 MaxAnswerBytes = 1024 * 1024;
// A send offers a single file, so a constant id is enough. It is the key in the offer's "files"
// object, the key under which the answer's token is looked up, and the fileId of the upload.
const QString kFileId = QStringLiteral("1");

// Gives 0 when no HTTP status was received, since an invalid QVariant converts to 0; the callers
// take 0 to mean a failure below HTTP.
int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

TLocalSendSender::TLocalSendSender(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &TLocalSendSender::timedOut);
}

// Cuts the reply's callbacks first, so that tearing down the network manager and its replies
// cannot call into a half-destroyed object.
TLocalSendSender::~TLocalSendSender()
{
    if (m_reply)
        m_reply->disconnect(this);
}

bool TLocalSendSender::send(const LocalSend::Device &device, const QString &fileName, const QString &mimeType,
                            const QByteArray &data)
{
    if (m_busy)
        return false;
    m_busy = true;
    m_device = device;
    m_fileId = kFileId;
    m_fileName = fileName;
    m_mimeType = mimeType;
    m_data = data;
    m_pin.clear();
    m_pinTries = 0;
    m_sessionId.clear();
    m_token.clear();
    // A connection kept from an earlier send was checked against another device's fingerprint.
    m_network->clearConnectionCache();
    // True is still returned here, as the send counts as started; the queued call makes finished()
    // arrive after send() has returned, as it does for other failures.
    if (m_device.protocol == QLatin1String("https") && m_device.fingerprint.isEmpty()) {
        // Nothing to check its certificate against.
        QMetaObject::invokeMethod(this, [this] { finish(Outcome::Failed, tr("it announced no fingerprint")); },
                                  Qt::QueuedConnection);
        return true;
    }
    prepare();
    return true;
}

void TLocalSendSender::cancel()
{
    if (!m_busy)
        return;
    if (m_reply) {
        // abort() emits finished() at once. Were the handlers still connected, prepared() or
        // uploaded() would run inside it and report Failed instead of Cancelled.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    // Must come before finish(): a listener that starts a new send from finished() replaces
    // m_device and clears m_sessionId, both of which the cancel request needs.
    cancelSession();
    finish(Outcome::Cancelled);
}

// The route is joined to the prefix with no separator added. Keys go in unescaped, so they must be
// plain names; values are escaped, so a pin of "1+2" gives "pin=1%2B2". An empty list leaves the
// URL without a query.
QUrl TLocalSendSender::url(const QString &route, const QList<std::pair<QString, QString>> &query) const
{
    QUrl url;
    url.setScheme(m_device.protocol);
    url.setHost(m_device.address.toString());
    url.setPort(m_device.port);
    url.setPath(LocalSend::ApiPrefix + route);
    // Every character but the unreserved ones is escaped, '+' too: servers that read
    // a query as a form would take a bare '+' for a space.
    QByteArray text;
    for (const auto &item : query) {
        if (!text.isEmpty())
            text += '&';
        text += item.first.toUtf8() + '=' + QUrl::toPercentEncoding(item.second);
    }
    if (!text.isEmpty())
        url.setQuery(QString::fromLatin1(text), QUrl::StrictMode);
    return url;
}

// A null certificate never matches. Case is ignored because the fingerprint is hexadecimal text:
// "AB12" and "ab12" are the same.
bool TLocalSendSender::pinned(const QSslCertificate &certificate) const
{
    return !certificate.isNull()
           && LocalSend::fingerprintOf(certificate).compare(m_device.fingerprint, Qt::CaseInsensitive) == 0;
}

void TLocalSendSender::checkCertificate(QNetworkReply *reply, const QList<QSslError> &errors)
{
    // LocalSend devices show self-signed certificates: the only identity there is
    // the fingerprint the device announced, so that is what is checked.
    QSslCertificate certificate = reply->sslConfiguration().peerCertificate();
    // The reply may not hold the peer certificate yet at this point, so the first one attached to
    // an error is used instead.
    for (int i = 0; certificate.isNull() && i < errors.size(); ++i)
        certificate = errors.at(i).certificate();
    // This has to happen while sslErrors is being delivered, since the handshake fails once the
    // signal returns with the errors not ignored. The flag lets the finished handler name the
    // certificate as the cause rather than report a general connection failure.
    if (pinned(certificate))
        reply->ignoreSslErrors(errors);
    else
        m_wrongCertificate = true;
}

// Sets up the certificate checks and the answer size limit that the three requests share. It
// leaves m_reply alone, so the request from cancelSession() does not become the current one;
// prepare() and upload() store the reply themselves.
QNetworkReply *TLocalSendSender::post(const QUrl &url, const QByteArray &body, const QString &contentType)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply *reply = m_network->post(request, body);
    if (m_device.protocol == QLatin1String("https")) {
        connect(reply, &QNetworkReply::sslErrors, this,
                [this, reply](const QList<QSslError> &errors) { checkCertificate(reply, errors); });
        // A certificate an authority vouches for raises no error, yet must be the announced one too.
        connect(reply, &QNetworkReply::encrypted, this, [this, reply] {
            if (!pinned(reply->sslConfiguration().peerCertificate())) {
                m_wrongCertificate = true;
                reply->abort();
            }
        });
    }
    // The reply itself is the context here, so the limit still holds after cancel() has
    // disconnected this object from the reply.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > MaxAnswerBytes)
            reply->abort();
    });
    return reply;
}

// Runs once for the first offer and again after each PIN entered, building the whole request anew.
// The flags are reset because they describe one request, not the whole send.
void TLocalSendSender::prepare()
{
    const QByteArray sha = QCryptographicHash::hash(m_data, QCryptographicHash::Sha256).toHex();
    const QJsonObject file{{QStringLiteral("id"), m_fileId},
                           {QStringLiteral("fileName"), m_fileName},
                           {QStringLiteral("size"), double(m_data.size())},
                           {QStringLiteral("fileType"), m_mimeType},
                           {QStringLiteral("sha256"), QString::fromLatin1(sha)},
                           {QStringLiteral("preview"), QJsonValue()}};
    const QJsonObject body{{QStringLiteral("info"), m_self.toJson()},
                           {QStringLiteral("files"), QJsonObject{{m_fileId, file}}}};
    QList<std::pair<QString, QString>> query;
    if (!m_pin.isEmpty())
        query.append({QStringLiteral("pin"), m_pin});
    m_timedOut = false;
    m_wrongCertificate = false;
    QNetworkReply *reply = post(url(QStringLiteral("prepare-upload"), query),
                                QJsonDocument(body).toJson(QJsonDocument::Compact), QStringLiteral("application/json"));
    m_reply = reply;
    // With the default settings the device has 10 s to take the request; once the body is fully
    // sent, the same timer restarts with 120 s for the answer.
    m_timer.start(m_settings.connectTimeoutMs);
    // Once the offer is with the device, its user may take a while to accept it.
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        if (sent == total)
            m_timer.start(m_settings.answerTimeoutMs);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { prepared(reply); });
}

void TLocalSendSender::prepared(QNetworkReply *reply)
{
    reply->deleteLater();
    m_timer.stop();
    const int status = statusOf(reply);
    // The flags are looked at before the status: an aborted or rejected request usually has status
    // 0 too, and would otherwise be reported as a device that could not be reached.
    if (m_timedOut)
        return finish(Outcome::Failed, tr("it did not answer"));
    if (m_wrongCertificate)
        return finish(Outcome::Failed, tr("its certificate is not the one it announced"));
    if (status == 0)
        return finish(Outcome::Failed, failureOf(reply));
    // Checked once more on the finished reply, before its answer is acted on and before upload()
    // hands over the picture.
    if (m_device.protocol == QLatin1String("https") && !pinned(reply->sslConfiguration().peerCertificate()))
        return finish(Outcome::Failed, tr("its certificate is not the one it announced"));
    switch (status) {
    case 200: {
        // An answer that is not a JSON object gives an empty one, and so ends as a refusal below.
        // With {"sessionId":"s","files":{"1":"t"}} the token is "t"; with an empty "files" it is
        // empty, and the session just opened is cancelled.
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        m_sessionId = answer.value(QStringLiteral("sessionId")).toString();
        m_token = answer.value(QStringLiteral("files")).toObject().value(m_fileId).toString();
        if (m_sessionId.isEmpty() || m_token.isEmpty()) {
            // Accepted nothing of what was offered.
            cancelSession();
            return finish(Outcome::Failed, tr("it refused the picture"));
        }
        return upload();
    }
    case 204:
        return finish(Outcome::Sent);   // it needs nothing sent
    case 401:
        // With pinAttempts at 3, the first 401 finds 0 tries and asks; the 401 that follows the
        // third PIN finds 3 and ends the send.
        if (m_pinTries >= m_settings.pinAttempts)
            return finish(Outcome::Failed, tr("it did not accept the PIN"));
        // Asked outside the reply's handler: the question may wait for a person.
        QMetaObject::invokeMethod(this, &TLocalSendSender::askPin, Qt::QueuedConnection);
        return;
    case 403:
        return finish(Outcome::Failed, tr("it refused the picture"));
    case 409:
        return finish(Outcome::Failed, tr("it is receiving from another device; try again later"));
    case 429:
        return finish(Outcome::Failed, tr("it takes no more PINs for a while; try again later"));
    default:
        return finish(Outcome::Failed, tr("it answered with HTTP status %1").arg(status));
    }
}

void TLocalSendSender::askPin()
{
    // The call was queued, so the send may have been cancelled before it ran.
    if (!m_busy)
        return;
    if (!m_askPin)
        return finish(Outcome::Failed, tr("it asks for a PIN"));
    // The asker may run an event loop of its own, in which cancel() can be called; hence the
    // second look at m_busy. The retry argument is false the first time, when no PIN has been
    // tried.
    const std::optional<QString> pin = m_askPin(m_device, m_pinTries > 0);
    if (!m_busy)
        return;   // cancelled while asking
    if (!pin || pin->isEmpty())
        return finish(Outcome::Cancelled);
    m_pin = *pin;
    ++m_pinTries;
    prepare();
}

// Needs the m_sessionId and m_token that prepared() has just stored. They travel in the query, and
// the body is the bare picture data.
void TLocalSendSender::upload()
{
    m_timedOut = false;
    m_wrongCertificate = false;
    QNetworkReply *reply = post(url(QStringLiteral("upload"), {{QStringLiteral("sessionId"), m_sessionId},
                                                               {QStringLiteral("fileId"), m_fileId},
                                                               {QStringLiteral("token"), m_token}}),
                                m_data, m_mimeType);
    m_reply = reply;
    // Silence, not the length of the transfer, ends a large picture's upload.
    m_timer.start(m_settings.transferTimeoutMs);
    // Each progress report starts the wait afresh, so after the last one the same time limit
    // covers the wait for the answer.
    connect(reply, &QNetworkReply::uploadProgress, this,
            [this](qint64, qint64) { m_timer.start(m_settings.transferTimeoutMs); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { uploaded(reply); });
}

void TLocalSendSender::uploaded(QNetworkReply *reply)
{
    reply->deleteLater();
    m_timer.stop();
    const int status = statusOf(reply);
    // The flags count even beside a 2xx status, because the status can arrive before the rest of
    // the reply is aborted.
    if (status >= 200 && status < 300 && !m_timedOut && !m_wrongCertificate)
        return finish(Outcome::Sent);
    // Done for each failure, and ahead of finish() for the same reason as in cancel().
    cancelSession();
    if (m_timedOut)
        return finish(Outcome::Failed, tr("it stopped answering while the picture was sent"));
    if (m_wrongCertificate)
        return finish(Outcome::Failed, tr("its certificate is not the one it announced"));
    switch (status) {
    case 0:
        return finish(Outcome::Failed, failureOf(reply));
    case 403:
        return finish(Outcome::Failed, tr("it refused the picture"));
    case 409:
        return finish(Outcome::Failed, tr("it is receiving from another device; try again later"));
    case 413:
        return finish(Outcome::Failed, tr("the picture is too large for it"));
    default:
        return finish(Outcome::Failed, tr("it answered with HTTP status %1").arg(status));
    }
}

void TLocalSendSender::timedOut()
{
    // Set before the abort, which emits finished() at once: the handler that then runs reads this
    // flag and does the reporting.
    m_timedOut = true;
    if (m_reply)
        m_reply->abort();
}

void TLocalSendSender::cancelSession()
{
    // Frees the device for others; nobody waits for the answer.
    if (m_sessionId.isEmpty())
        return;
    // The URL is built from m_sessionId, so the id is cleared only afterwards; once cleared, a
    // second call sends nothing.
    QNetworkReply *reply = post(url(QStringLiteral("cancel"), {{QStringLiteral("sessionId"), m_sessionId}}), {},
                                QStringLiteral("application/json"));
    reply->setParent(this);
    // The reply is the timer's context, so nothing fires if it is already deleted. An abort emits
    // finished() as well, so the next connection deletes the reply in either case.
    QTimer::singleShot(m_settings.transferTimeoutMs, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    m_sessionId.clear();
}

QString TLocalSendSender::failureOf(QNetworkReply *reply) const
{
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
        return tr("it could not be reached");
    case QNetworkReply::RemoteHostClosedError:
        return tr("it closed the connection");
    default:
        return tr("it could not be reached (%1)").arg(reply->errorString());
    }
}

// The state is reset before the signal goes out, so a listener can call send() straight from it.
// Clearing m_data after the emit would wipe the picture of that new send.
void TLocalSendSender::finish(Outcome outcome, const QString &reason)
{
    if (!m_busy)
        return;
    m_busy = false;
    m_timer.stop();
    m_reply = nullptr;
    m_data.clear();
    emit finished(outcome, reason);
}
