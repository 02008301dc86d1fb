#pragma once
// One TCP connection between two managers: the pairing key exchange, then sealed
// frames carrying profile lists, profile connections and streams. Owned by its
// manager, which it tells when it pairs and when it closes. Any frame that is
// malformed, oversized, not expected in the current state or fails to open closes
// the connection and nothing else.

#include "TetheringCrypto.h"
#include "TetheringFrameReader.h"
#include "TetheringIncoming.h"
#include "TetheringTypes.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

class QTcpSocket;
class TTetheringManager;

class TetheringConnection : public QObject
{
    Q_OBJECT
public:
    enum class Role { Initiator, Acceptor };
    enum class State { Connecting, AwaitHello, AwaitChallenge, AwaitShare, AwaitWelcome, AwaitConfirm, Paired, Closed };

    // Accepting side: socket is a freshly accepted connection; taken over.
    TetheringConnection(TTetheringManager *manager, QTcpSocket *socket);
    // Pairing side: connects to the manager that target describes.
    TetheringConnection(TTetheringManager *manager, const TTetheringManagerInfo &target,
                        const QHostAddress &host, quint16 port);
    ~TetheringConnection() override;

    Role role() const { return m_role; }
    State state() const { return m_state; }
    bool isPaired() const { return m_state == State::Paired; }
    // Known once the handshake has named the remote (for the pairing side: from the start).
    QString remoteIdentifier() const { return m_remote.ManagerIdentifier; }
    TTetheringManagerInfo remoteInfo() const { return m_remote; }
    QString initiatorIdentifier() const;
    QHostAddress peerAddress() const { return m_address; }
    qint64 startedAt() const { return m_startedAt; }
    // When a frame last came from the peer (the manager's clock).
    qint64 lastHeard() const { return m_lastHeard; }
    // Unique among this process's connections, never reused (a key that outlives it).
    quint64 serial() const { return m_serial; }

    void requestProfiles();
    void sendProfiles(const QList<TTetheringProfileInfo> &profiles);
    quint32 sendConnect(const QString &fromProfile, const QString &toProfile);
    void sendMessage(const QString &fromProfile, const QString &toProfile, quint8 kind, const QByteArray &body);
    // Queues the stream; its chunks go out as the peer takes them (sendProgress).
    quint32 sendStream(const QString &fromProfile, const QString &toProfile,
                       const QString &hint, const QByteArray &bytes);
    void sendBye(quint8 reason);
    // Closes without telling the manager (it already knows).
    void closeQuietly();
    qint64 bytesToWrite() const;
    qint64 socketBytesToWrite() const;

    // The manager has room for the stream that this connection waits to read.
    void resumeReading();
    // The program has taken enough of this peer's events for it to be read again.
    void resumeAfterEvents();
    // Someone waits for room: a stream of ours that holds room and has come slower than
    // the pace its size asks for (TTetheringLimits::contendedStreamMs) is dropped.
    void judgeStreamPace(qint64 now);

signals:
    void connectReplied(quint32 id, bool accepted);
    void streamReplied(quint32 id, bool accepted);
    void sendProgress(quint32 id, qint64 sent, qint64 total);
    void closed();

private:
    struct Outgoing
    {
        quint32 id = 0;
        QByteArray begin; // StreamBegin payload, written when its turn comes
        QByteArray bytes;
        qint64 offset = -1; // -1: begin not written yet
    };
    struct Incoming
    {
        bool active = false;
        bool accepted = false;
        quint32 id = 0;
        QString from;
        QString to;
        QString hint;
        qint64 size = 0;
        qint64 received = 0;
        qint64 reserved = 0;
        qint64 startedAt = 0; // when it had room (the manager's clock)
        std::shared_ptr<TIncomingStream> stream; // accepted streams only
    };

    void setUp();
    void onConnected();
    void onReadyRead();
    void onBytesWritten();
    void close();
    bool handleFrame(quint8 type, QByteArray payload);
    bool handleHandshake(quint8 type, const QByteArray &payload);
    bool handleHelloOrChallenge(quint8 type, const QByteArray &payload);
    bool finishIncoming();
    void becomePaired();
    qint64 limitFor(quint8 type) const;
    void writeFrame(quint8 type, const QByteArray &payload);
    void pump();
    bool backlogged() const;
    QByteArray announcement(quint8 type);
    void onStepTimeout();
    void onProgressCheck();
    void onIdleTimeout();
    void updateProgressTimer();
    void forgetSecrets();

    TTetheringManager *m_manager;
    QTcpSocket *m_socket;
    Role m_role;
    State m_state;
    bool m_quiet = false;
    QHostAddress m_address;
    qint64 m_startedAt = 0;
    qint64 m_lastHeard = 0;
    TTetheringManagerInfo m_remote;
    quint16 m_remotePort = 0;

    // Key exchange.
    QByteArray m_nonceInitiator;
    QByteArray m_nonceAcceptor;
    QByteArray m_hello;     // ADa: the Hello payload as sent
    QByteArray m_challenge; // ADb: the Challenge payload as sent
    QByteArray m_scalar;
    QByteArray m_ownShare;
    QByteArray m_isk;
    QByteArray m_expectedConfirm;
    TetheringCrypto::Sealer m_sealOut;
    TetheringCrypto::Sealer m_sealIn;

    TetheringFrameReader m_reader;
    QTimer m_stepTimer;     // handshake: a step must come within this
    QTimer m_totalTimer;    // handshake: must end within this
    QTimer m_progressTimer; // paired: a frame or stream in progress must move
    QTimer m_idleTimer;     // paired: some frame must come
    QTimer m_pingTimer;     // paired: we say something when quiet
    QTimer m_profilesTimer;
    qint64 m_windowBytes = 0;
    bool m_framesInWindow = false;
    bool m_waitingForRoom = false;
    bool m_readingPaused = false;
    bool m_eventsPaused = false;
    bool m_overflowed = false;
    bool m_guessFromBudget = false; // to be given back if the pairing succeeds
    const quint64 m_serial;
    bool m_pumping = false;
    bool m_readQueued = false;
    quint32 m_nextId = 1;
    Incoming m_in;
    QList<Outgoing> m_out;
};
