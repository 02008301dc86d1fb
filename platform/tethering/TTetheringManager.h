#pragma once
// The tethering manager: makes this instance visible on the local network,
// discovers other managers over UDP, pairs with them over TCP (a password-
// authenticated key exchange; the password never on the wire, and a recorded
// exchange lets nobody test guesses offline) and keeps the list of the paired
// managers' application profiles. Everything runs on the thread that owns the
// manager; no thread is started. Events (all but OnRequestManagerPassword) are
// raised from that thread's event loop, never from inside a call to the manager,
// and are held back while a SendStream of one of its profiles waits, so a handler
// may itself send; what is held is bounded (TTetheringLimits).

#include "TetheringTypes.h"

#include "platform/net/GuessBudget.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QTcpServer;
class QTimer;
class QUdpSocket;
class TTetheringAppProfile;
class TetheringConnection;

class TTetheringManager : public QObject
{
    Q_OBJECT
public:
    explicit TTetheringManager(QObject *parent = nullptr);
    ~TTetheringManager() override; // tells paired peers, like setEnabled(false)

    // The text peers see as this manager's ManagerText.
    QString Text() const;
    void setText(const QString &text);

    // true: binds the first free UDP port of the range and a TCP port and becomes
    // visible to peers, under a fresh Identifier(). When every port of the range is
    // taken it still discovers and pairs, from a port of the system's choosing, but
    // nobody finds it. false: tells the paired peers, closes every connection and
    // forgets pairings and remote profiles. Throws ETetheringException when no
    // socket can be opened at all.
    bool Enabled() const;
    void setEnabled(bool enabled);

    // Fresh unique identifier for each enabling; empty before the first.
    QString Identifier() const;

    QList<TTetheringManagerInfo> PairedManagers() const;
    // Ends the pairing: the entry leaves PairedManagers, its profiles leave
    // RemoteProfiles and the connection is closed (the peer sees us shut down).
    void UnPairManager(const TTetheringManagerInfo &manager);

    // Returns at once; after timeoutMs raises OnEndManagersDiscovery with every
    // manager that answered, whatever its text, never this one. target: addresses
    // separated by commas, semicolons or spaces; empty means discoveryTargets().
    // A new call replaces a discovery still running.
    // A negative timeoutMs means discoveryTime().
    void DiscoverManagers(int timeoutMs = -1, const QString &target = QString());
    // How long a discovery collects answers when its caller names no time:
    // 2900 ms unless set (tests shorten it).
    void setDiscoveryTime(int ms) { m_discoveryTimeMs = qMax(0, ms); }
    int discoveryTime() const { return m_discoveryTimeMs; }

    // Ends a running discovery now: OnEndManagersDiscovery follows with what
    // answered so far. Nothing when no discovery runs.
    void FinishManagersDiscovery();

    // Asynchronous. Raises OnRequestManagerPassword to get the password to prove;
    // once paired, the profiles are discovered both ways and OnEndProfilesDiscovery
    // follows. A manager already paired stays paired; its profiles are asked again.
    // A refused or failed pairing is silent to the program (OnPairingFailed only).
    void PairManager(const TTetheringManagerInfo &manager);

    // The profiles of all paired managers, in pairing order.
    QList<TTetheringProfileInfo> RemoteProfiles() const;

    // Settings; tests inject them to isolate themselves. Changes to the port range
    // take effect at the next enabling.
    void setPortRange(quint16 first, int count);
    quint16 firstPort() const { return m_firstPort; }
    int portCount() const { return m_portCount; }
    // Where discovery asks: the targets set; none set, the broadcast address of every
    // up, non-loopback IPv4 interface, unless broadcasting is not allowed (then nobody
    // is asked but the targets named with each discovery).
    void setDiscoveryTargets(const QList<QHostAddress> &targets);
    void setBroadcastAllowed(bool allowed);
    QList<QHostAddress> discoveryTargets() const;
    // What a remote must prove to pair with us. The manager has no password of its
    // own; the program sets its setting here.
    void setPassword(const QString &password);
    // Largest stream accepted from a peer (and sent); default 64 MiB.
    void setStreamLimit(qint64 bytes);
    qint64 streamLimit() const { return m_streamLimit; }
    // Bounds against slow and hostile peers; take effect for new connections (the
    // guess budgets start afresh).
    void setLimits(const TTetheringLimits &limits);
    // Password guesses the accepting and the pairing side allow now (GuessBudget).
    int guessesLeft(bool accepting);
    const TTetheringLimits &limits() const { return m_limits; }
    // Stream bytes announced by peers and not yet handed on (TTetheringLimits).
    qint64 streamBytesInFlight() const { return m_inFlight; }
    // Bytes written to peers and not yet sent, our own queued streams aside.
    qint64 unsentBytes() const;
    // Milliseconds on a clock that only goes forward, for the back-offs after failed
    // pairings, the guess budgets and the discovery answer budgets. Default: a monotonic clock started with
    // the manager; a test sets one it moves by hand, so no result depends on how busy the
    // machine is.
    using Clock = std::function<qint64()>;
    void setClock(Clock clock);
    // Events waiting to be raised (held while a SendStream waits).
    int queuedEvents() const { return int(m_events.size()); }

    // false: bind a UDP port outside the range, so this manager can discover and
    // pair but is never found (a short-lived sender does not take a slot). Takes
    // effect at the next enabling.
    void setDiscoverable(bool discoverable) { m_discoverable = discoverable; }

    // Bound ports while enabled, 0 otherwise.
    quint16 udpPort() const;
    quint16 tcpPort() const;

signals:
    void OnEndManagersDiscovery(const QList<TTetheringManagerInfo> &ARemoteManagers);
    // Each manager as its first answer of a running discovery arrives.
    void OnManagerAnswered(const TTetheringManagerInfo &AManager);
    // Raised once per profile discovery of one paired manager, with its profiles;
    // RemoteProfiles() is current when it arrives.
    void OnEndProfilesDiscovery(const QList<TTetheringProfileInfo> &ARemoteProfiles);
    // Raised during the handshake; connect directly (same thread). Password comes
    // in empty; the slot writes the password to prove.
    void OnRequestManagerPassword(const QString &ARemoteIdentifier, QString &Password);
    // A paired manager was disabled, destroyed, unpaired us or vanished. Its profiles
    // and its pairing are gone when this arrives.
    void OnRemoteManagerShutdown(const QString &AManagerIdentifier);
    // A pairing that this side started did not come about (wrong password, refused,
    // timed out, unreachable).
    void OnPairingFailed(const QString &AManagerIdentifier);

private:
    friend class TTetheringAppProfile;
    friend class TetheringConnection;
    struct Peer;

    // Used by the application profile.
    void registerProfile(TTetheringAppProfile *profile);
    void unregisterProfile(TTetheringAppProfile *profile);
    void localProfilesChanged();
    TetheringConnection *connectionFor(const QString &managerIdentifier) const;
    TTetheringAppProfile *localProfile(const QString &profileIdentifier) const;
    QList<TTetheringProfileInfo> localProfiles() const;
    QString requestPassword(const QString &remoteIdentifier);
    TTetheringProfileInfo remoteProfile(const QString &managerIdentifier,
                                        const QString &profileIdentifier) const;
    QString password() const { return m_password; }
    // address: the peer address the bytes were reserved for.
    void releaseStreamBytes(qint64 bytes, const QString &address);

    // Used by the connections.
    void connectionPaired(TetheringConnection *connection);
    void connectionClosed(TetheringConnection *connection);
    void profilesReceived(TetheringConnection *connection, const QList<TTetheringProfileInfo> &profiles);
    void profilesTimedOut(TetheringConnection *connection);
    bool reserveStreamBytes(TetheringConnection *connection, qint64 bytes);
    void cancelStreamWait(TetheringConnection *connection);
    bool fitsRoom(const QString &address, qint64 bytes) const;
    void grantRoom();
    void judgeStreamPace();
    void pairingFailedFrom(const QHostAddress &address);
    void pairingSucceededFrom(const QHostAddress &address);
    bool backingOff(const QHostAddress &address) const;
    // A guess the connection is about to let its peer test (GuessBudget), given back
    // when the pairing succeeds; the pairing side's failure backs off that manager.
    enum class Guess { Refused, FromBudget, Free };
    Guess takeGuess(const TetheringConnection *connection);
    void giveGuessBack(const TetheringConnection *connection);
    void guessFailedWith(const QString &managerIdentifier);
    qint64 now() const;
    // Makes room for a handshake from address; false when none may go.
    bool evictPending(const QHostAddress &address);

    // Program-visible events leave through one queue, never from inside a socket's
    // signal, so a handler may connect, send or close whatever it likes.
    // origin: the connection whose peer caused the event; its events are counted so
    // a peer cannot queue them without bound (TTetheringLimits::maxEventsPerPeer).
    void post(std::function<void()> event, const TetheringConnection *origin = nullptr);
    void flushEvents();
    bool holdsEventsFrom(const TetheringConnection *connection) const;
    void postProfiles(TetheringConnection *connection, const QList<TTetheringProfileInfo> &profiles);

    void readDatagrams();
    void sendProbes();
    void finishDiscovery();
    bool allowAnswer(const QHostAddress &sender);
    void acceptConnections();
    void shutDown(bool notifyPeers);
    void dropPeer(Peer *peer, bool raiseShutdown);
    Peer *peerFor(const QString &managerIdentifier) const;

    QString m_text;
    QString m_identifier;
    QString m_password;
    bool m_enabled = false;
    bool m_discoverable = true;
    int m_discoveryTimeMs = TetheringDefaultDiscoveryTimeoutMs;
    quint16 m_firstPort = TetheringDefaultFirstPort;
    int m_portCount = TetheringDefaultPortCount;
    qint64 m_streamLimit = TetheringDefaultStreamLimit;
    TTetheringLimits m_limits;
    QList<QHostAddress> m_targets;
    bool m_broadcastAllowed = true;

    // Room for streams from peers, and the connections waiting for some.
    qint64 m_inFlight = 0;
    QHash<QString, qint64> m_inFlightByAddress;
    QList<QPair<QPointer<TetheringConnection>, qint64>> m_roomWaiters;
    QTimer *m_roomTimer = nullptr; // judges the holders' pace while someone waits
    // Failed pairings per address: refused until the time, which doubles; those we
    // accepted and those we started apart.
    struct Backoff { qint64 until = 0; int delayMs = 0; };
    QHash<QString, Backoff> m_backoff;
    QHash<QString, Backoff> m_initiateBackoff;
    static void backOff(QHash<QString, Backoff> &table, const QString &key, const TTetheringLimits &limits,
                        qint64 now);
    static bool inBackoff(const QHash<QString, Backoff> &table, const QString &key, qint64 now);
    GuessBudget m_acceptGuesses;
    GuessBudget m_initiateGuesses;
    // Addresses that paired here, the latest last (bounded), free of the accepting budget.
    QStringList m_provenAddresses;

    QUdpSocket *m_udp = nullptr;
    QTcpServer *m_server = nullptr;
    QList<QPointer<TTetheringAppProfile>> m_profiles;
    QList<TetheringConnection *> m_pending;            // not yet paired
    QList<Peer *> m_peers;                             // paired, in pairing order
    struct QueuedEvent
    {
        quint64 origin = 0; // TetheringConnection::serial(), 0 for none
        QPointer<TetheringConnection> connection;
        std::function<void()> run;
    };
    QList<QueuedEvent> m_events;
    QHash<quint64, int> m_eventsFrom;
    // Profile lists waiting to be raised, per connection: a newer one replaces it.
    QHash<quint64, std::shared_ptr<QList<TTetheringProfileInfo>>> m_profilesWaiting;
    bool m_flushScheduled = false;

    // Discovery in progress.
    QTimer *m_discoveryTimer = nullptr;
    QTimer *m_probeTimer = nullptr;
    QByteArray m_probeId;
    QList<QHostAddress> m_probeTargets;
    int m_probesSent = 0;
    QList<TTetheringManagerInfo> m_found;

    // Answer budgets: per source network, and the open and reserved shares of
    // the total (see TetheringProtocol.h).
    struct Bucket { qint64 windowStart = 0; int count = 0; };
    struct NetworkBucket { qint64 windowStart = 0; int count = 0; bool overNow = false; bool overBefore = false; };
    QHash<QByteArray, NetworkBucket> m_answerNetworks;
    Bucket m_answersOpen;
    Bucket m_answersReserved;
    QElapsedTimer m_elapsed;
    Clock m_clock;
};
