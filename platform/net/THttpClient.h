#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// One HTTP GET at a time, into memory. The answer comes to a continuation from the
// event loop; nothing here waits.
class THttpClient : public QObject
{
    Q_OBJECT
public:
    explicit THttpClient(QObject *parent = nullptr);
    ~THttpClient() override;

    struct Answer
    {
        // True only for a 2xx answer fully received within the limits. False for a
        // scheme other than http/https, no connection, refused, DNS failure, any non-2xx
        // status, any redirect (3xx is not followed), inactivity time-out, total
        // deadline, or a body over the limit (checked against Content-Length first and
        // while reading); then body is empty and error says why.
        bool ok = false;
        QByteArray body;
        QString error;
    };
    using Done = std::function<void(const Answer &)>;

    // Starts a GET. `done` runs once, from the event loop (never within this call),
    // on this client's thread; it never runs once the client is gone or a later Get
    // or Abort has replaced the transfer. `done` must not throw.
    void Get(const QUrl &url, Done done);
    // Drops the transfer under way, if any; its continuation does not run.
    void Abort();

    QString accept() const { return m_accept; }
    void setAccept(const QString &accept) { m_accept = accept; }
    QString userAgent() const { return m_userAgent; }
    void setUserAgent(const QString &userAgent) { m_userAgent = userAgent; }
    int inactivityTimeout() const { return m_inactivityTimeout; }
    void setInactivityTimeout(int ms) { m_inactivityTimeout = ms; }
    int deadline() const { return m_deadline; }
    void setDeadline(int ms) { m_deadline = ms; }
    qint64 bodyLimit() const { return m_bodyLimit; }
    void setBodyLimit(qint64 bytes) { m_bodyLimit = bytes; }

    // Status code of the last answer, 0 when none was received.
    int lastStatus() const { return m_lastStatus; }

private:
    class Transfer;
    void finish(Transfer *transfer, Answer answer);

    QNetworkAccessManager *m_manager = nullptr;
    Transfer *m_transfer = nullptr;   // a child; cleared when it ends
    QString m_accept = QStringLiteral("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    QString m_userAgent = QStringLiteral("Mozilla/3.0 (compatible; Indy Library)");
    int m_inactivityTimeout = 20000;
    int m_deadline = 60000;
    qint64 m_bodyLimit = qint64(64) * 1024 * 1024;
    int m_lastStatus = 0;
};
