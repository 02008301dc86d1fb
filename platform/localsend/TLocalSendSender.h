#pragma once
// Sends one picture to a LocalSend device (protocol v2): prepare-upload, then
// upload, then done. Over HTTPS the device's self-signed certificate is taken
// only when its SHA-256 fingerprint is the one the device announced; a device
// that serves plain HTTP is sent to as it asks. Everything is asynchronous on
// the owning thread; the outcome comes once, as finished().

#include "LocalSendProtocol.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QTimer>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

struct TLocalSendSendSettings
{
    int connectTimeoutMs = 10000;    // until the request is on its way: a device that takes no connection
    int answerTimeoutMs = 120000;    // prepare-upload: the device's user is asked to accept
    int transferTimeoutMs = 30000;   // silence while uploading, and for the upload's answer
    int pinAttempts = 3;
};

class TLocalSendSender : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { Sent, Cancelled, Failed };
    Q_ENUM(Outcome)

    // Asked when the device wants a PIN; retry is true after a PIN it did not
    // take. No value: the user gave up, and the send ends as Cancelled.
    using PinAsker = std::function<std::optional<QString>(const LocalSend::Device &device, bool retry)>;

    explicit TLocalSendSender(QObject *parent = nullptr);
    ~TLocalSendSender() override;

    void setSettings(const TLocalSendSendSettings &settings) { m_settings = settings; }
    // Who we are, as the prepare-upload request tells the device.
    void setSelf(const LocalSend::Device &self) { m_self = self; }
    void setPinAsker(PinAsker asker) { m_askPin = std::move(asker); }

    // Starts sending; false (and nothing sent) while a send is under way.
    bool send(const LocalSend::Device &device, const QString &fileName, const QString &mimeType,
              const QByteArray &data);
    bool isBusy() const { return m_busy; }
    // Ends a send under way (and the device's session), as Cancelled.
    void cancel();

signals:
    // Once for each send. reason says briefly why it failed, for the user.
    void finished(TLocalSendSender::Outcome outcome, const QString &reason);

private:
    enum class Step { Prepare, Upload };
    QUrl url(const QString &route, const QList<std::pair<QString, QString>> &query) const;
    QNetworkReply *post(const QUrl &url, const QByteArray &body, const QString &contentType);
    void prepare();
    void upload();
    void prepared(QNetworkReply *reply);
    void uploaded(QNetworkReply *reply);
    void askPin();
    bool pinned(const QSslCertificate &certificate) const;
    void checkCertificate(QNetworkReply *reply, const QList<QSslError> &errors);
    void timedOut();
    void cancelSession();
    void finish(Outcome outcome, const QString &reason = {});
    QString failureOf(QNetworkReply *reply) const;

    TLocalSendSendSettings m_settings;
    LocalSend::Device m_self;
    PinAsker m_askPin;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_timer;
    bool m_busy = false;
    bool m_timedOut = false;
    bool m_wrongCertificate = false;

    LocalSend::Device m_device;
    QString m_fileId;
    QString m_fileName;
    QString m_mimeType;
    QByteArray m_data;
    QString m_pin;
    int m_pinTries = 0;
    QString m_sessionId;
    QString m_token;
};
