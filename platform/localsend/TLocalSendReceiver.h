#pragma once
// A LocalSend (protocol v2) receiver: it makes this instance known to LocalSend
// apps nearby, serves the protocol's routes over HTTPS (or plain HTTP, for
// testing) and hands over each picture that a sender uploads, in memory.
//
// Discovery: when announceHosts is set, or multicast is off, the receiver announces
// itself only by POST /register to those hosts and sends no multicast at all;
// otherwise it announces on the multicast group and answers the announcements it
// hears.
//
// Receiving: one session at a time. prepare-upload takes only pictures (PNG,
// JPEG, GIF, BMP, TIFF by MIME type and name) within the size limits and gives
// each a random token; upload checks session, token and sender address; cancel
// ends the session. A PIN is required by default; wrong PINs from one address
// lock it out for a while, longer each time. Everything runs on the owning
// thread; nothing is written to disk but the certificate.

#include "LocalSendBoundedServer.h"
#include "LocalSendCertificate.h"
#include "LocalSendProtocol.h"

#include "platform/net/GuessBudget.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>

class QAbstractHttpServer;
class QHttpServerRequest;
class QHttpServerResponder;
class QNetworkAccessManager;
class QUdpSocket;

struct TLocalSendSettings
{
    QString alias = QStringLiteral("Vimorella");
    QHostAddress listenAddress = QHostAddress::Any;
    quint16 port = LocalSend::DefaultPort;            // our HTTP(S) server
    bool https = true;
    QString multicastGroup = LocalSend::DefaultMulticastGroup;
    quint16 multicastPort = LocalSend::DefaultPort;
    quint16 announcePort = LocalSend::DefaultPort;    // where register calls to the hosts go
    QList<QHostAddress> announceHosts;                // empty: multicast, when allowed
    bool multicast = true;
    bool pinRequired = true;
    QString pin;
    QString dataFolder;                               // where the certificate is kept
    LocalSend::Limits limits;
    qint64 maxFileBytes = 64 * 1024 * 1024;
    qint64 maxSessionBytes = 256 * 1024 * 1024;
    int maxFiles = 193;
    int sessionTimeoutMs = 120000;   // a session nobody sends to for this long ends
    int pinFailuresAllowed = 3;
    int pinLockoutMs = 30000;        // doubled at each further lockout, up to ten minutes
    // Wrong PINs over all addresses (GuessBudget): a burst, then one each interval,
    // doubling each time the budget runs dry; an address that gave the PIN before is
    // not held to it.
    int pinGuessBurst = 10;
    int pinGuessIntervalMs = 20000;
    int pinGuessIntervalMaxMs = 10 * 60 * 1000;
};

class TLocalSendReceiver : public QObject
{
    Q_OBJECT
public:
    explicit TLocalSendReceiver(QObject *parent = nullptr);
    ~TLocalSendReceiver() override;

    // Takes effect at the next start().
    void setSettings(const TLocalSendSettings &settings);
    TLocalSendSettings settings() const { return m_settings; }
    // May change while running; the next announcement carries it.
    void setAlias(const QString &alias);
    void setPin(const QString &pin, bool required);

    // Opens the server and announces. False and *error when the port cannot be
    // opened or the certificate cannot be made.
    bool start(QString *error = nullptr);
    void stop();
    bool isRunning() const;
    quint16 serverPort() const;

    QString fingerprint() const { return m_self.fingerprint; }
    LocalSend::Device self() const { return m_self; }
    // The LocalSend devices heard from since start(), newest information first.
    QList<LocalSend::Device> devices() const { return m_devices; }
    bool sessionActive() const { return m_session.has_value(); }
    bool multicastActive() const;

    // Announces again (discovery hosts or multicast).
    void announce();

    // The clock of PIN lock-outs and the PIN budget, in milliseconds; tests set their own.
    void setClock(std::function<qint64()> nowMs) { m_now = std::move(nowMs); }

signals:
    // One picture of a session, in the order they arrive.
    void pictureReceived(const QByteArray &data, const QString &fileName, const QString &sessionId);
    // A session is over (all files arrived, cancelled or abandoned).
    void sessionEnded(const QString &sessionId, int picturesReceived);
    void devicesChanged();
    // A client was cut off by the connection bounds.
    void clientDropped(const QHostAddress &peer, const QString &reason);

private:
    friend class LocalSendHttpFront;
    struct SessionFile {
        LocalSend::OfferedFile offer;
        QString token;
        bool received = false;
    };
    struct Session {
        QString id;
        QHostAddress peer;
        QHash<QString, SessionFile> files;
        int received = 0;
        int refused = 0;   // came, but were not pictures
    };
    struct PinRecord {
        int failures = 0;
        int lockouts = 0;
        qint64 lockedUntil = 0;
        qint64 lastSeen = 0;
    };

    void handle(const QHttpServerRequest &request, QHttpServerResponder &&responder);
    void handleRegister(const QHttpServerRequest &request, QHttpServerResponder &responder);
    void handlePrepareUpload(const QHttpServerRequest &request, QHttpServerResponder &responder);
    void handleUpload(const QHttpServerRequest &request, QHttpServerResponder &responder);
    void handleCancel(const QHttpServerRequest &request, QHttpServerResponder &responder);
    bool checkPin(const QHttpServerRequest &request, QHttpServerResponder &responder);
    // How large a request may grow, from its head: an upload the session expects its
    // picture's size, an offer or a registration what they need, anything else little.
    qint64 requestAllowance(const QHostAddress &peer, const QByteArray &head) const;
    void endSession();
    void addDevice(const LocalSend::Device &device);
    void registerWith(const QHostAddress &host, quint16 port, const QString &protocol, bool multicastFallback);
    void startMulticast();
    void readDatagrams();
    void sendMulticast(bool announce);

    TLocalSendSettings m_settings;
    LocalSend::Device m_self;
    LocalSend::Identity m_identity;
    QList<QHostAddress> m_hosts;
    QAbstractHttpServer *m_http = nullptr;
    LocalSend::ConnectionLimiter *m_limiter = nullptr;
    QPointer<QTcpServer> m_listener;
    QUdpSocket *m_udp = nullptr;
    QNetworkAccessManager *m_network = nullptr;
    QList<LocalSend::Device> m_devices;
    std::optional<Session> m_session;
    QTimer m_sessionTimer;
    QHash<QHostAddress, PinRecord> m_pins;
    GuessBudget m_pinGuesses;
    QList<QHostAddress> m_pinProven;   // gave the PIN, the latest last (bounded)
    std::function<qint64()> m_now;
    qint64 now() const { return m_now ? m_now() : m_clock.elapsed(); }
    QHash<QHostAddress, qint64> m_answered;   // when each announcer was last answered
    QElapsedTimer m_clock;
};
