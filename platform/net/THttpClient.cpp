#include "THttpClient.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

namespace {
// How much of the body Qt may hold before we read it; keeps memory bounded even
// when the body limit is large and the server fast.
constexpr qint64 ReadBufferSize = 256 * 1024;
}

THttpClient::THttpClient(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // Cookies live for the run only, in memory.
    m_manager->setCookieJar(new QNetworkCookieJar(m_manager));
    // authenticationRequired is deliberately left unconnected: Qt then gives up
    // with an error, so no credentials are ever sent.
}

THttpClient::~THttpClient() = default;

bool THttpClient::Get(const QUrl &url, QByteArray *body, QString *error)
{
    QByteArray received;
    QString reason;
    m_lastStatus = 0;
    auto fail = [&](const QString &why) {
        if (body)
            body->clear();
        if (error)
            *error = why;
        return false;
    };

    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return fail(tr("Not an http or https address: \"%1\"").arg(url.toDisplayString()));
    if (url.host().isEmpty())
        return fail(tr("The address names no host: \"%1\"").arg(url.toDisplayString()));

    // User info in the address would be sent as credentials; this client sends none.
    QNetworkRequest request(url.adjusted(QUrl::RemoveUserInfo));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", m_accept.toUtf8());
    request.setRawHeader("User-Agent", m_userAgent.toUtf8());

    // Copies, so nothing below reads this client once something run during the wait
    // has deleted it.
    const int inactivityMs = m_inactivityTimeout;
    const int deadlineMs = m_deadline;
    const qint64 bodyLimit = m_bodyLimit;
    const QPointer<THttpClient> self(this);
    QPointer<QNetworkReply> reply = m_manager->get(request);
    reply->setReadBufferSize(ReadBufferSize);

    QEventLoop loop;
    QTimer inactivity;
    inactivity.setSingleShot(true);
    QTimer deadline;
    deadline.setSingleShot(true);
    bool aborted = false;

    auto abortWith = [&](const QString &why) {
        if (aborted)
            return;
        aborted = true;
        reason = why;
        inactivity.stop();
        deadline.stop();
        if (reply)
            reply->abort();
        loop.quit();
    };
    auto readSome = [&]() {
        if (aborted || !reply)
            return;
        inactivity.start(inactivityMs);
        const qint64 room = bodyLimit - received.size();
        if (reply->bytesAvailable() > room) {
            abortWith(tr("The answer is larger than %1 bytes").arg(bodyLimit));
            return;
        }
        received += reply->readAll();
    };

    connect(&inactivity, &QTimer::timeout, &loop, [&] {
        abortWith(tr("No data for %1 ms").arg(inactivityMs));
    });
    connect(&deadline, &QTimer::timeout, &loop, [&] {
        abortWith(tr("Not complete within %1 ms").arg(deadlineMs));
    });
    connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        if (aborted || !reply)
            return;
        inactivity.start(inactivityMs);
        // Refuse a body that announces itself as too large before taking any of it.
        bool ok = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && length > bodyLimit)
            abortWith(tr("The answer announces %1 bytes, more than the limit of %2").arg(length).arg(bodyLimit));
    });
    connect(reply, &QNetworkReply::readyRead, &loop, readSome);
    connect(reply, &QNetworkReply::uploadProgress, &loop, [&] {
        if (!aborted)
            inactivity.start(inactivityMs);
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Something run during the wait may delete this client (and with it the reply).
    connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit);

    if (!reply->isFinished()) {
        inactivity.start(inactivityMs);
        deadline.start(deadlineMs);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    inactivity.stop();
    deadline.stop();
    if (!self)
        return fail(tr("The HTTP client was closed during the transfer"));

    if (!aborted && reply) {
        readSome();
        m_lastStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!aborted) {
            if (reply->error() != QNetworkReply::NoError)
                reason = reply->errorString();
            else if (m_lastStatus < 200 || m_lastStatus > 299)
                reason = tr("The server answered %1 %2")
                             .arg(m_lastStatus)
                             .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        }
    }
    if (reply) {
        reply->disconnect(&loop);
        reply->deleteLater();
    }
    if (aborted || !reason.isEmpty())
        return fail(reason);

    if (body)
        *body = std::move(received);
    if (error)
        error->clear();
    return true;
}
