#include "THttpClient.h"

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

THttpClient::~THttpClient()
{
    Abort();
}

// One GET under way: the reply, its two timers and the bytes taken so far. It ends
// once, handing what it has to the client.
class THttpClient::Transfer : public QObject
{
public:
    Transfer(THttpClient *client, QNetworkReply *reply, Done done)
        : QObject(client), m_client(client), m_reply(reply), m_done(std::move(done)),
          m_inactivityMs(client->m_inactivityTimeout), m_bodyLimit(client->m_bodyLimit)
    {
        m_reply->setParent(this);
        m_reply->setReadBufferSize(ReadBufferSize);
        m_inactivity.setSingleShot(true);
        m_deadline.setSingleShot(true);
        connect(&m_inactivity, &QTimer::timeout, this, [this] {
            fail(THttpClient::tr("No data for %1 ms").arg(m_inactivityMs));
        });
        connect(&m_deadline, &QTimer::timeout, this, [this, deadlineMs = client->m_deadline] {
            fail(THttpClient::tr("Not complete within %1 ms").arg(deadlineMs));
        });
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
            m_inactivity.start(m_inactivityMs);
            // Refuse a body that announces itself as too large before taking any of it.
            bool ok = false;
            const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
            if (ok && length > m_bodyLimit)
                fail(THttpClient::tr("The answer announces %1 bytes, more than the limit of %2").arg(length).arg(m_bodyLimit));
        });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { readSome(); });
        connect(m_reply, &QNetworkReply::uploadProgress, this, [this] { m_inactivity.start(m_inactivityMs); });
        connect(m_reply, &QNetworkReply::finished, this, [this] { complete(); });
        m_inactivity.start(m_inactivityMs);
        m_deadline.start(client->m_deadline);
    }

    Done takeDone() { return std::exchange(m_done, {}); }

private:
    bool readSome()
    {
        m_inactivity.start(m_inactivityMs);
        const qint64 room = m_bodyLimit - m_received.size();
        if (m_reply->bytesAvailable() > room) {
            fail(THttpClient::tr("The answer is larger than %1 bytes").arg(m_bodyLimit));
            return false;
        }
        m_received += m_reply->readAll();
        return true;
    }

    void complete()
    {
        if (m_ended || !readSome())
            return;
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_client->m_lastStatus = status;
        if (m_reply->error() != QNetworkReply::NoError)
            return fail(m_reply->errorString());
        if (status < 200 || status > 299)
            return fail(THttpClient::tr("The server answered %1 %2")
                            .arg(status)
                            .arg(m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        end({true, std::move(m_received), {}});
    }

    void fail(const QString &why) { end({false, {}, why}); }

    void end(Answer answer)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_inactivity.stop();
        m_deadline.stop();
        m_reply->disconnect(this);
        if (!m_reply->isFinished())
            m_reply->abort();
        m_client->finish(this, std::move(answer));
    }

    THttpClient *m_client;
    QNetworkReply *m_reply;
    Done m_done;
    const int m_inactivityMs;
    const qint64 m_bodyLimit;
    QByteArray m_received;
    QTimer m_inactivity;
    QTimer m_deadline;
    bool m_ended = false;
};

void THttpClient::Get(const QUrl &url, Done done)
{
    Abort();
    m_lastStatus = 0;
    auto refuse = [this, &done](const QString &why) {
        // Later, as every answer comes, so a caller never meets its continuation early.
        QMetaObject::invokeMethod(this, [done = std::move(done), why] { done({false, {}, why}); },
                                  Qt::QueuedConnection);
    };
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return refuse(tr("Not an http or https address: \"%1\"").arg(url.toDisplayString()));
    if (url.host().isEmpty())
        return refuse(tr("The address names no host: \"%1\"").arg(url.toDisplayString()));

    // User info in the address would be sent as credentials; this client sends none.
    QNetworkRequest request(url.adjusted(QUrl::RemoveUserInfo));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", m_accept.toUtf8());
    request.setRawHeader("User-Agent", m_userAgent.toUtf8());
    m_transfer = new Transfer(this, m_manager->get(request), std::move(done));
}

void THttpClient::Abort()
{
    if (Transfer *transfer = m_transfer) {
        m_transfer = nullptr;
        transfer->takeDone();
        delete transfer;   // aborts its reply
    }
}

void THttpClient::finish(Transfer *transfer, Answer answer)
{
    if (transfer != m_transfer)
        return;
    m_transfer = nullptr;
    Done done = transfer->takeDone();
    transfer->deleteLater();
    // Run from the event loop, as a reply's signals are; the continuation may start the
    // next Get.
    if (done)
        done(answer);
}
