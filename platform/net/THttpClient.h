#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

// One HTTP GET at a time, into memory, waited for by the caller. Waiting runs a
// local event loop that excludes user input, so painting and timers go on while
// the window takes no clicks or keys meanwhile.
class THttpClient : public QObject
{
    Q_OBJECT
public:
    explicit THttpClient(QObject *parent = nullptr);
    ~THttpClient() override;

    // True only for a 2xx answer fully received within the limits. False for a scheme
    // other than http/https, no connection, refused, DNS failure, any non-2xx status,
    // any redirect (3xx is not followed), inactivity time-out, total deadline, or a
    // body over the limit (checked against Content-Length first and while reading).
    // On false *body is left empty and *error (when given) says why. Never throws.
    bool Get(const QUrl &url, QByteArray *body, QString *error = nullptr);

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
    QNetworkAccessManager *m_manager = nullptr;
    QString m_accept = QStringLiteral("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    QString m_userAgent = QStringLiteral("Mozilla/3.0 (compatible; Indy Library)");
    int m_inactivityTimeout = 20000;
    int m_deadline = 60000;
    qint64 m_bodyLimit = qint64(64) * 1024 * 1024;
    int m_lastStatus = 0;
};
