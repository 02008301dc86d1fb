#pragma once
// An application profile of a manager: the end that remote profiles connect to and
// send streams to, and that connects and sends to remote profiles itself.

#include "TetheringTypes.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class TTetheringManager;
class TetheringConnection;

class TTetheringAppProfile : public QObject
{
    Q_OBJECT
public:
    explicit TTetheringAppProfile(TTetheringManager *manager, QObject *parent = nullptr);
    ~TTetheringAppProfile() override;

    TTetheringManager *manager() const;

    // The text remote managers see as this profile's ProfileText.
    QString Text() const;
    void setText(const QString &text);

    // The group peers see as this profile's ProfileGroup (cut at MaxGroupBytes); a change
    // is sent to paired peers as the text's is.
    QString Group() const { return m_group; }
    void setGroup(const QString &group);

    // Only an enabled profile is listed to peers, accepts connections and receives.
    bool Enabled() const;
    void setEnabled(bool enabled);

    // Fresh for each enabling.
    QString Identifier() const;

    // Connects this profile to a remote one of a paired manager; a profile connected
    // already is connected anew. Returns at once: true when the request went out
    // (the profile counts as connected from then on, and a stream sent after it
    // travels behind it on the same ordered connection), false when that remote
    // profile's manager is not paired. The answer arrives as OnConnectFinished; a
    // refusal withdraws the connection. While a request to that profile is still
    // unanswered no second one is sent: the one on its way serves both. Unanswered
    // requests are bounded (MaxConnectsPerManager per manager, MaxConnectsInAll in
    // all, the oldest forgotten first). A profile that the remote's latest list no
    // longer names is no longer connected.
    bool Connect(const TTetheringProfileInfo &profile);
    static constexpr int MaxConnectsPerManager = 16;
    static constexpr int MaxConnectsInAll = 256;
    // Unanswered Connects, for tests and measurements.
    int pendingConnects() const { return int(m_pendingConnects.size()); }

    // Sends the whole stream with the description, which the remote gets as the
    // resource's Hint. Throws ETetheringException at once when the profile is unknown
    // or not connected, the stream is over the limit or the description too long.
    // Otherwise `done` runs once, from the event loop: with an empty text when the
    // remote has taken the stream, or with why not (it refused it, the connection
    // closed, or the transfer made no progress for the stall bound). Not at all once
    // this profile is gone.
    using SendDone = std::function<void(const QString &error)>;
    void SendStream(const TTetheringProfileInfo &profile, const QString &description, const QByteArray &stream,
                    SendDone done);

    // Sends a small message (at most TetheringProtocol::MaxMessageBody bytes of body) to
    // a connected remote profile that takes them (ProfileVersion of
    // ProfileMessagesVersion or later; an older peer would close the connection on it).
    // Ordered with the streams and messages sent before it on that connection; nothing
    // says when it has arrived. false when it cannot go: not connected, not taken by that
    // profile, or too large.
    bool SendMessage(const TTetheringProfileInfo &profile, quint8 kind, const QByteArray &body);
    // Whether a remote profile, as its manager's latest list names it, takes messages.
    bool TakesMessages(const TTetheringProfileInfo &profile) const;

    // Bound of a send's time without progress.
    void setTimeouts(int stallMs);

signals:
    // A stream has begun to arrive: AResource has its Hint, From and Arrival, no Value
    // yet. A reader may take the bytes from Arrival as they come (on another thread;
    // it blocks). Only OnResourceReceived, which follows when the stream is whole and
    // taken, makes it a resource: until then it may still stop short.
    void OnResourceArriving(const TRemoteResource &AResource);
    void OnResourceReceived(const TRemoteResource &AResource);
    // A message from a connected remote profile. Messages wait for the program as
    // resources do, counted among the peer's events (TTetheringLimits::maxEventsPerPeer).
    void OnMessageReceived(const TTetheringProfileInfo &AFrom, quint8 AKind, const QByteArray &ABody);
    // The remote's answer to Connect.
    void OnConnectFinished(const TTetheringProfileInfo &AProfile, bool AConnected);
    // Progress of a SendStream: bytes handed to the network of the whole.
    void OnSendProgress(qint64 ASent, qint64 ATotal);

private:
    friend class TTetheringManager;
    friend class TetheringConnection;

    // Called by the manager's connections.
    bool acceptsFrom(const QString &managerIdentifier, const QString &profileIdentifier) const;
    void markConnectedFrom(const QString &managerIdentifier, const QString &profileIdentifier);
    void forgetManager(const QString &managerIdentifier);
    // The remote manager's profile list was replaced by this one.
    void remoteProfilesReplaced(const QString &managerIdentifier, const QList<TTetheringProfileInfo> &profiles);
    // reserved: stream bytes the manager counts until the resource is handed on.
    // origin: the connection it came over, whose queued events the manager counts.
    void deliver(const TRemoteResource &resource, qint64 reserved, const TetheringConnection *origin);
    void deliverMessage(const TTetheringProfileInfo &from, quint8 kind, const QByteArray &body,
                        const TetheringConnection *origin);
    void announce(const std::shared_ptr<const TIncomingStream> &stream, const QString &hint,
                  const TTetheringProfileInfo &from, const TetheringConnection *origin);
    TTetheringProfileInfo info() const;

    QPointer<TTetheringManager> m_manager;
    QString m_text;
    QString m_group;
    QString m_identifier;
    bool m_enabled = false;
    int m_stallTimeoutMs = 10000;
    // Remote profiles that connected to us, per manager, the latest last and at most
    // MaxConnectsPerManager of them (a peer names what it likes); and those we
    // connected to ("manager/profile"), which SendStream requires.
    QHash<QString, QStringList> m_connectedFrom;
    QSet<QString> m_connectedTo;
    // Connects whose answer has not come, oldest first; `answer` holds the
    // connections to the reply and to the connection's end.
    struct PendingConnect
    {
        QString key;
        QString manager;
        QString identity;
        QPointer<TetheringConnection> connection;
        QObject *answer = nullptr;
    };
    QList<PendingConnect> m_pendingConnects;
    void dropPendingConnect(qsizetype index);
};
