#pragma once
// One show on several screens: this instance leads the peers that follow it, or follows
// another instance's show. The leader tells its followers what its stage shows (the
// picture by its SHA-256, the staged shape, the motion and its easing, pause, the
// transition), each picture change a short lead time ahead on its own clock; a follower
// holds the pictures it was sent (FollowCache), makes the picture ready meanwhile and
// shows it at that moment on its clock, corrected by the offset it measures from round
// trips. The stage feeds it and does what it says; it owns no widget.
//
// The messages travel as tethering Message frames between connected profiles, so only
// peers whose profile takes them are offered (docs/tethering-protocol.md, "Follow").

#include "models/FollowCache.h"
#include "platform/imaging/Imaging.h"
#include "platform/tethering/TetheringTypes.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTimer;
class TTetheringAppProfile;

// What the stage shows that followers copy.
struct FollowStep
{
    QByteArray hash;          // SHA-256 of the picture's bytes; empty for none
    int shape = 0;            // SHAPE_FLG
    QString property;         // the motion's property path
    int interpolation = 0;    // TInterpolationType
    int animationType = 0;    // TAnimationType
    bool paused = false;
    int transition = 0;       // ShowModel::Transition
    int transitionMs = 0;
    bool sameShowAs(const FollowStep &other) const;
};

class FollowModel : public QObject
{
    Q_OBJECT
public:
    // The message kinds (the Message frame's kind byte).
    enum Kind : quint8 {
        FollowAsk = 1,      // follower → leader: empty
        FollowAnswer = 2,   // leader → follower: u8 accepted
        FollowEnd = 3,      // either way: empty; the relation is over
        TimeAsk = 4,        // either way: u32 u32 the asker's clock (ms)
        TimeTell = 5,       // answer: the asker's clock as it came, then the answerer's
        Show = 6,           // leader → follower: see Step
        NeedPicture = 7,    // follower → leader: raw(32) the hash it lacks
    };
    // The description of a picture stream a leader sends its follower.
    static QString pictureDescription(const QByteArray &hash);
    static bool isPictureDescription(const QString &hint);

    using Step = FollowStep;
    static QByteArray encodeShow(const Step &step, qint64 at, bool coming);
    static std::optional<Step> decodeShow(const QByteArray &body, qint64 *at, bool *coming);

    // What the stage shows now, for a follower that joins and for changes other than a
    // new picture: the staged picture (its bytes, or its pixels as PNG, are what travel).
    struct Snapshot
    {
        Imaging::Picture picture;
        Step step; // without hash
    };
    using SnapshotSource = std::function<Snapshot()>;
    using Clock = std::function<qint64()>;

    FollowModel(TTetheringAppProfile *profile, SnapshotSource snapshot, QObject *parent = nullptr);

    // A clock in milliseconds that only goes forward (default: the system's monotonic one).
    void setClock(Clock clock) { m_clock = std::move(clock); }
    qint64 now() const { return m_clock(); }
    // The largest side a followed picture is made ready at (the view's texture limit).
    void setMaxSide(int side) { m_maxSide = side; }
    // How long a follower whose leader has gone waits before its own show comes back.
    void setReturnDelay(int ms) { m_returnDelayMs = ms; }
    // Followers of one leader, one per instance (a newer ask from it replaces the older).
    static constexpr int MaxFollowers = 16;
    static constexpr int CachePictures = 48;
    static constexpr qint64 CacheBytes = 384ll * 1024 * 1024;
    // The lead time: at least MinLeadMs, more where followers are far (twice the longest
    // round trip measured), never beyond MaxLeadMs.
    static constexpr int MinLeadMs = 150;
    static constexpr int MaxLeadMs = 1000;
    int leadMs() const;

    enum class Role { Alone, Leading, Following };
    Role role() const;
    // Whether "Follow this show" is offered for a peer: it takes messages and is not
    // already the one this instance follows or one of its followers.
    bool canFollow(const TTetheringProfileInfo &peer) const;
    bool isLeader(const TTetheringProfileInfo &peer) const;
    bool isFollower(const TTetheringProfileInfo &peer) const;
    QList<TTetheringProfileInfo> followers() const;
    std::optional<TTetheringProfileInfo> leader() const { return m_leader; }
    // The measured offset (leader's clock minus ours) and the best round trip, -1 before one.
    qint64 clockOffset() const { return m_offset; }
    qint64 roundTrip() const { return m_bestRtt; }
    // The hash of the picture on the stage as far as following goes (the last one shown
    // from a leader, or the last one this leader announced and showed).
    QByteArray shownHash() const { return m_shownHash; }
    FollowCache &cache() { return m_cache; }

    // Starts following leader (asks it; its answer, or its leaving, says what follows).
    void follow(const TTetheringProfileInfo &leader);
    // Back to this instance's own show (no note).
    void stopFollowing();

    // Leader: a picture is about to go on the stage; show puts it there. Without
    // followers at once; otherwise when the followers are told it goes, a lead time from now.
    void leaderPicture(const Imaging::Picture &picture, std::function<void()> show);
    // Leader: something else the followers copy may have changed (shape, motion, pause,
    // transition, a picture that did not come through leaderPicture).
    void leaderChanged();

    // From the stage's tethering handlers.
    void messageReceived(const TTetheringProfileInfo &from, quint8 kind, const QByteArray &body);
    // A stream from a peer described by pictureDescription.
    void pictureReceived(const TTetheringProfileInfo &from, const QString &hint, const QByteArray &bytes);
    void managerGone(const QString &managerIdentifier);

signals:
    // Following: the stage shows step, with picture when it brings one.
    void stepDue(const FollowModel::Step &step, const Imaging::Picture *picture);
    // Who leads and who follows changed (for the Send window's list and the profile's group).
    void rolesChanged();
    // Following started (true) or this instance's own show is back (false).
    void followingChanged(bool following);
    // A note for the stage.
    void note(const QString &text);

private:
    struct Follower
    {
        TTetheringProfileInfo profile;
        QList<QByteArray> sent;   // hashes it was sent, latest last, at most CachePictures
        QList<QByteArray> sending;
        // The picture sent again at its asking since the last new one: once a picture, so
        // asking cannot make this instance stream the same megabytes over and over.
        QByteArray resent;
        qint64 rtt = -1;
    };
    struct Known   // a picture of ours whose bytes and hash are worked out
    {
        qint64 key = 0;
        QByteArray bytes;
        QByteArray hash;
    };
    static qint64 pictureKey(const Imaging::Picture &picture);
    void withHash(const Imaging::Picture &picture, std::function<void(const Known &)> done);
    void sendStep(Follower &follower, const Step &step, qint64 at);
    void publish(qint64 at);
    Follower *followerOf(const TTetheringProfileInfo &from);
    void dropFollower(const QString &managerIdentifier);
    void updateGroup();
    void askTime(const TTetheringProfileInfo &peer);
    void timeTold(const TTetheringProfileInfo &from, const QByteArray &body);
    void showReceived(const QByteArray &body);
    void makeReady();
    void schedule();
    void leaderLost(const QString &why);
    void endFollowing(bool tellLeader);

    TTetheringAppProfile *m_profile;
    SnapshotSource m_snapshot;
    Clock m_clock;
    int m_maxSide = 16384;
    int m_returnDelayMs = 3000;

    // Leading.
    QList<Follower> m_followers;
    Known m_known;              // the picture last worked out
    Step m_sent;                // what the followers were last told
    bool m_announcing = false;  // a picture told ahead is not on our stage yet
    quint64 m_pictureSerial = 0;

    // Following.
    std::optional<TTetheringProfileInfo> m_leader;
    FollowCache m_cache{CachePictures, CacheBytes};
    qint64 m_offset = 0;
    qint64 m_bestRtt = -1;
    QList<std::pair<qint64, qint64>> m_samples;   // (round trip, offset), the latest 8
    struct Wanted
    {
        Step step;
        qint64 at = 0;          // our clock
        bool ready = false;
        bool decoding = false;
        std::optional<Imaging::Picture> picture;
        quint64 serial = 0;
    };
    std::optional<Wanted> m_wanted;
    quint64 m_wantedSerial = 0;
    int m_verifying = 0;
    QTimer *m_applyTimer;
    QTimer *m_timeTimer;
    QTimer *m_returnTimer;
    QByteArray m_shownHash;
};
