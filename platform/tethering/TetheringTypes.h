#pragma once
// Records and constants shared by the tethering manager, the application profile
// and the wire code (docs/tethering-protocol.md describes the wire).

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <memory>
#include <stdexcept>

class TIncomingStream;

// UDP discovery range used when nobody sets another: each manager binds the first
// free port of it, and probes go to every port of it, so several instances can
// share one host.
constexpr quint16 TetheringDefaultFirstPort = 47310;
constexpr int TetheringDefaultPortCount = 8;

constexpr int TetheringDefaultDiscoveryTimeoutMs = 2900;
constexpr int TetheringProfileDiscoveryTimeoutMs = 5000;
constexpr qint64 TetheringDefaultStreamLimit = 64 * 1024 * 1024;

// A manager as another manager sees it. ConnectionString is "address:tcpPort",
// the address being where its discovery answer came from.
struct TTetheringManagerInfo
{
    QString ManagerIdentifier;
    QString ManagerName;
    QString ManagerText;
    QString ConnectionString;
    QString ManagerAdapters;
    QString Version;
    QString Adapter;
};

struct TTetheringProfileInfo
{
    QString ManagerIdentifier;
    QString ProfileIdentifier;
    QString ProfileText;
    QString ProfileGroup;
    QString ProfileType;
    int ProfileVersion = 0;
    int AllowedConnections = 0;
};

// What a remote application profile sent us.
struct TRemoteResource
{
    QString Hint;         // the sender's description
    QByteArray Value;     // the stream's bytes
    QString ResType;      // "Stream"
    TTetheringProfileInfo From;
    // The same stream while it arrives (TetheringIncoming.h): OnResourceArriving hands
    // it out before its last byte, and OnResourceReceived names it again when whole.
    std::shared_ptr<const TIncomingStream> Arrival;
};

class ETetheringException : public std::runtime_error
{
public:
    using runtime_error::runtime_error;
};

Q_DECLARE_METATYPE(TTetheringManagerInfo)
Q_DECLARE_METATYPE(TTetheringProfileInfo)
Q_DECLARE_METATYPE(TRemoteResource)

// Bounds that keep one peer, or many, from taking the manager's memory or its
// slots. None of them decides that a live peer failed: a peer that keeps making
// progress is never cut off; these stop silent, slow and hostile ones. Tests
// shrink them to see them act.
struct TTetheringLimits
{
    // Handshakes waiting at once, in all and from one address; a new one evicts the
    // oldest waiting one (from that address first) rather than being refused.
    int maxPendingHandshakes = 16;
    int maxPendingPerAddress = 4;
    // A handshake must move a step within the first figure and end within the second.
    int handshakeStepMs = 10000;
    int handshakeTotalMs = 30000;
    // Paired managers, in all and from one address.
    int maxPaired = 64;
    int maxPairedPerAddress = 16;
    // A paired peer from which no frame comes for this long is dropped; each side
    // sends a Ping when it has been quiet for a third of it.
    int pairedIdleMs = 5 * 60 * 1000;
    // A frame or stream in progress must bring at least minProgressBytes each
    // progressWindowMs (bytes already waiting in the socket count).
    qint64 minProgressBytes = 32 * 1024;
    int progressWindowMs = 10000;
    // Bytes written to one peer but not yet sent; above it we stop reading from it.
    qint64 maxUnsentBytes = 1024 * 1024;
    // Bytes waiting to be sent to one peer whatever asked for them (another peer's
    // doing included); a peer that leaves more than this unread is dropped.
    qint64 maxUnsentHardBytes = 8 * 1024 * 1024;
    // Events from one peer waiting for the program (while a SendStream waits, or a
    // busy handler); beyond it that peer is not read until they have been handed on.
    // A newer profile list of a peer replaces its list still waiting.
    int maxEventsPerPeer = 64;
    // Stream bytes announced by peers and not yet handed to the program, over all
    // peers and from one address; a stream that does not fit waits, unread, until
    // others are handed on (one stream always fits where nothing else is in flight).
    qint64 maxStreamBytesInFlight = 128 * 1024 * 1024;
    qint64 maxStreamBytesPerAddress = 32 * 1024 * 1024;
    // While a stream waits for room, each stream that holds room must have come at
    // the pace of its whole size in contendedStreamMs, after its first streamGraceMs
    // (a 64 MiB stream: about 550 KiB/s); one behind is dropped to make room.
    int contendedStreamMs = 120000;
    int streamGraceMs = 2000;
    // Failed pairings from one address: refused for backoffStartMs, doubling up to
    // backoffMaxMs. The pairing side backs off the same way from an address whose
    // pairing failed.
    int backoffStartMs = 1000;
    int backoffMaxMs = 60000;
    // Password guesses over all addresses, each side its own budget (GuessBudget): a
    // burst of guessBurst, then one each guessIntervalMs, the interval doubling each
    // time the budget runs dry up to guessIntervalMaxMs. An exchange that lets the
    // other side test a password takes one; a pairing that succeeds gives it back.
    // The accepting side does not hold addresses that have paired here to it.
    int guessBurst = 16;
    int guessIntervalMs = 20000;
    int guessIntervalMaxMs = 10 * 60 * 1000;
};
