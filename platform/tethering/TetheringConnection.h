#pragma once
// One TCP connection between two managers: the pairing handshake, then profile
// lists, profile connections and streams. Owned by its manager, which it tells
// when it pairs and when it closes. Any frame that is malformed, oversized or not
// expected in the current state closes the connection and nothing else.

#include "TetheringFrameReader.h"
#include "TetheringTypes.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>

class QTcpSocket;
class TTetheringManager;

class TetheringConnection : public QObject
{
    Q_OBJECT
public:
    enum class Role { Initiator, Acceptor };
    enum class State { Connecting, AwaitHello, AwaitChallenge, AwaitProof, AwaitWelcome, Paired, Closed };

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

    void requestProfiles();
    void sendProfiles(const QList<TTetheringProfileInfo> &profiles);
    quint32 sendConnect(const QString &fromProfile, const QString &toProfile);
    quint32 sendStream(const QString &fromProfile, const QString &toProfile,
                       const QString &hint, const QByteArray &bytes);
    void sendBye(quint8 reason);
    // Closes without telling the manager (it already knows).
    void closeQuietly();
    qint64 bytesToWrite() const;

signals:
    void connectReplied(quint32 id, bool accepted);
    void streamReplied(quint32 id, bool accepted);
    void bytesWritten();
    void closed();

private:
    void setUp();
    void onConnected();
    void onReadyRead();
    void close();
    bool handleFrame(quint8 type, QByteArray payload);
    bool handleHandshake(quint8 type, const QByteArray &payload);
    qint64 limitFor(quint8 type) const;
    void writeFrame(quint8 type, const QByteArray &payload);
    QByteArray mac(const QString &password, bool ofInitiator) const;
    void announce(quint8 type);

    TTetheringManager *m_manager;
    QTcpSocket *m_socket;
    Role m_role;
    State m_state;
    bool m_quiet = false;
    TTetheringManagerInfo m_remote;
    quint16 m_remotePort = 0;
    QByteArray m_nonceInitiator;
    QByteArray m_nonceAcceptor;
    QString m_provedPassword; // held by the pairing side only until the answer is checked
    TetheringFrameReader m_reader;
    QTimer m_handshakeTimer;
    QTimer m_stallTimer;
    QTimer m_profilesTimer;
    quint32 m_nextId = 1;
};
