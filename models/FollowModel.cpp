/*
 * Runs both ends of a followed show. On the leading end leaderPicture and leaderChanged take the
 * stage's state, withHash works out the picture's bytes and hash, and sendStep streams the picture
 * where needed and sends the step. On the following end messageReceived passes a step to
 * showReceived, which leaves it in m_wanted until makeReady has the picture and schedule finds its
 * time reached; then stepDue goes to the stage. Hashing and decoding run as tasks that end later,
 * so their results are checked against serials, m_wanted or the follower list before use.
 */
#include "models/FollowModel.h"

#include "common/SharingIdentity.h"
#include "models/ShowModel.h"
#include "platform/imaging/PictureTask.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TetheringPayload.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

constexpr int HashSize = 32;
const QLatin1String PicturePrefix("FollowPicture|");
// Asks for the time this often once the first few have measured the link.
constexpr int TimeAskMs = 2000;
constexpr int FirstTimeAsks = 4;
constexpr int FirstTimeAskMs = 200;
// The motion's property path as the stage names it; longer is made up.
constexpr int MaxPropertyBytes = 64;
constexpr int MaxTransitionMs = 10000;
// Followed pictures checked against their hash at once; more from a leader that sends
// faster than that are not kept (the next step asks again).
constexpr int MaxVerifying = 2;

// The time goes as two u32, high half first: 5000000000 ms is sent as 1 and 705032704, and
// takeTime gets it back as 1 × 4294967296 + 705032704.
void addTime(TetheringPayload &p, qint64 ms)
{
    const quint64 v = quint64(ms);
    p.addU32(quint32(v >> 32));
    p.addU32(quint32(v));
}

qint64 takeTime(TetheringPayload &p)
{
    const quint64 high = p.takeU32();
    const quint64 low = p.takeU32();
    return qint64((high << 32) | low);
}

// The steady clock counts from a point that differs between machines, so a time from a peer means
// nothing here until m_offset is taken off it.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool samePeer(const TTetheringProfileInfo &a, const TTetheringProfileInfo &b)
{
    return a.ManagerIdentifier == b.ManagerIdentifier && a.ProfileIdentifier == b.ProfileIdentifier;
}

} // namespace

QString FollowModel::pictureDescription(const QByteArray &hash)
{
    return PicturePrefix + QString::fromLatin1(hash.toHex());
}

bool FollowModel::isPictureDescription(const QString &hint)
{
    return hint.startsWith(PicturePrefix);
}

bool FollowStep::sameShowAs(const FollowStep &o) const
{
    return hash == o.hash && shape == o.shape && property == o.property && interpolation == o.interpolation
           && animationType == o.animationType && paused == o.paused && transition == o.transition
           && transitionMs == o.transitionMs;
}

// decodeShow reads these fields back in the same order and expects nothing after them, so a field
// added or moved here has to change there too.
QByteArray FollowModel::encodeShow(const Step &step, qint64 at, bool coming)
{
    TetheringPayload p;
    addTime(p, at);
    p.addU8(coming ? 1 : 0);
    p.addU8(step.hash.size() == HashSize ? 1 : 0);
    if (step.hash.size() == HashSize)
        p.addRaw(step.hash);
    p.addU8(quint8(step.shape));
    p.addString(step.property, MaxPropertyBytes);
    p.addU8(quint8(step.interpolation));
    p.addU8(quint8(step.animationType));
    p.addU8(step.paused ? 1 : 0);
    p.addU8(quint8(step.transition));
    // Bounded before the cast, as 70000 would wrap to 4464 in 16 bits; the bound is also the
    // largest value decodeShow accepts.
    p.addU16(quint16(qBound(0, step.transitionMs, MaxTransitionMs)));
    return p.data();
}

// Reads the fields first and judges them together at the end, so *at is written even when the step
// is refused, while *coming is set only for an accepted one.
std::optional<FollowModel::Step> FollowModel::decodeShow(const QByteArray &body, qint64 *at, bool *coming)
{
    TetheringPayload p(body);
    Step step;
    *at = takeTime(p);
    const quint8 comingByte = p.takeU8();
    const quint8 hasHash = p.takeU8();
    if (hasHash == 1)
        step.hash = p.takeRaw(HashSize);
    step.shape = p.takeU8();
    step.property = p.takeString(MaxPropertyBytes);
    step.interpolation = p.takeU8();
    step.animationType = p.takeU8();
    const quint8 paused = p.takeU8();
    step.transition = p.takeU8();
    step.transitionMs = p.takeU16();
    // Whatever is out of range is a peer's mistake or worse: the step is not taken.
    if (!p.ok() || !p.atEnd() || comingByte > 1 || hasHash > 1 || paused > 1 || step.shape > 6
        || step.interpolation > 10 || step.animationType > 2 || step.transition >= ShowModel::kTransitionCount
        || step.transitionMs > MaxTransitionMs)
        return std::nullopt;
    step.paused = paused == 1;
    *coming = comingByte == 1;
    return step;
}

FollowModel::FollowModel(TTetheringAppProfile *profile, SnapshotSource snapshot, QObject *parent)
    : QObject(parent), m_profile(profile), m_snapshot(std::move(snapshot)), m_clock(&steadyMs),
      m_applyTimer(new QTimer(this)), m_timeTimer(new QTimer(this)), m_returnTimer(new QTimer(this))
{
    m_applyTimer->setSingleShot(true);
    m_applyTimer->setTimerType(Qt::PreciseTimer);
    connect(m_applyTimer, &QTimer::timeout, this, &FollowModel::schedule);
    connect(m_timeTimer, &QTimer::timeout, this, [this] {
        if (m_leader)
            askTime(*m_leader);
        for (const Follower &f : std::as_const(m_followers))
            askTime(f.profile);
        // Only a leader's answers fill m_samples, so a follower asks every 200 ms until four have
        // come and then every 2000 ms.
        if (m_samples.size() >= FirstTimeAsks)
            m_timeTimer->setInterval(TimeAskMs);
        if (!m_leader && m_followers.isEmpty())
            m_timeTimer->stop();
    });
    m_returnTimer->setSingleShot(true);
    connect(m_returnTimer, &QTimer::timeout, this, [this] {
        endFollowing(false);
        emit note(tr("Back to this screen's own show: the show it followed has gone"));
    });
}

// Followers not measured yet hold -1 and leave longest at 0, which gives the minimum of 150. Round
// trips of 40 and 120 ms give 240; one of 600 would give 1200 and is cut to 1000.
int FollowModel::leadMs() const
{
    qint64 longest = 0;
    for (const Follower &f : m_followers)
        longest = qMax(longest, f.rtt);
    return int(qBound(qint64(MinLeadMs), 2 * longest, qint64(MaxLeadMs)));
}

FollowModel::Role FollowModel::role() const
{
    if (m_leader)
        return Role::Following;
    return m_followers.isEmpty() ? Role::Alone : Role::Leading;
}

bool FollowModel::isLeader(const TTetheringProfileInfo &peer) const
{
    return m_leader && samePeer(*m_leader, peer);
}

bool FollowModel::isFollower(const TTetheringProfileInfo &peer) const
{
    return std::any_of(m_followers.begin(), m_followers.end(),
                       [&peer](const Follower &f) { return samePeer(f.profile, peer); });
}

bool FollowModel::canFollow(const TTetheringProfileInfo &peer) const
{
    return m_profile->TakesMessages(peer) && !isLeader(peer) && !isFollower(peer);
}

QList<TTetheringProfileInfo> FollowModel::followers() const
{
    QList<TTetheringProfileInfo> list;
    for (const Follower &f : m_followers)
        list.append(f.profile);
    return list;
}

// The pointer is into m_followers and lasts only until that list changes, so callbacks that run
// later look the follower up again.
FollowModel::Follower *FollowModel::followerOf(const TTetheringProfileInfo &from)
{
    for (Follower &f : m_followers)
        if (samePeer(f.profile, from))
            return &f;
    return nullptr;
}

void FollowModel::updateGroup()
{
    // The role travels in the profile's group, so every paired peer's list (and
    // vimorella-send --list) can tell who leads and whom one follows.
    QString group;
    if (m_leader)
        group = SharingIdentity::kFollowsGroupPrefix + m_leader->ManagerIdentifier;
    else if (!m_followers.isEmpty())
        group = SharingIdentity::kLeadsGroup;
    m_profile->setGroup(group);
    emit rolesChanged();
}

// The two checks that change nothing come first, so asking for the present leader, or for one that
// takes no messages, leaves the current relation and the followers as they were.
void FollowModel::follow(const TTetheringProfileInfo &leader)
{
    if (isLeader(leader))
        return;
    if (!m_profile->TakesMessages(leader)) {
        emit note(tr("%1 cannot lead a show: it is of an older version")
                      .arg(SharingIdentity::printable(leader.ProfileText)));
        return;
    }
    // One show at a time: a leader that follows tells its followers they are on their own.
    for (const Follower &f : std::as_const(m_followers))
        m_profile->SendMessage(f.profile, FollowEnd, {});
    m_followers.clear();
    if (m_leader)
        endFollowing(true);
    m_profile->Connect(leader);
    if (!m_profile->SendMessage(leader, FollowAsk, {})) {
        emit note(tr("Cannot follow %1: it is not connected").arg(SharingIdentity::printable(leader.ProfileText)));
        return;
    }
    m_leader = leader;
    m_samples.clear();
    m_offset = 0;
    m_bestRtt = -1;
    m_returnTimer->stop();
    askTime(leader);
    m_timeTimer->start(FirstTimeAskMs);
    updateGroup();
    emit followingChanged(true);
    emit note(tr("Following %1").arg(SharingIdentity::printable(leader.ProfileText)));
}

void FollowModel::stopFollowing()
{
    if (m_leader)
        endFollowing(true);
}

void FollowModel::endFollowing(bool tellLeader)
{
    if (!m_leader)
        return;
    if (tellLeader)
        m_profile->SendMessage(*m_leader, FollowEnd, {});
    m_leader.reset();
    m_wanted.reset();
    m_applyTimer->stop();
    m_returnTimer->stop();
    // The stage goes back to its own picture, so the same hash from a later leader must count as a
    // picture to be made ready, not as one already shown.
    m_shownHash.clear();
    if (m_followers.isEmpty())
        m_timeTimer->stop();
    updateGroup();
    emit followingChanged(false);
}

// m_leader stays set during the wait, so role still says Following, while messageReceived ignores
// Show. A second loss, such as the manager going after a FollowEnd, returns early and does not
// start the wait anew.
void FollowModel::leaderLost(const QString &why)
{
    if (!m_leader || m_returnTimer->isActive())
        return;
    m_wanted.reset();
    m_applyTimer->stop();
    emit note(why);
    m_returnTimer->start(m_returnDelayMs);
}

void FollowModel::managerGone(const QString &managerIdentifier)
{
    if (m_leader && m_leader->ManagerIdentifier == managerIdentifier)
        leaderLost(tr("The show this screen follows has gone; its own show comes back in a moment"));
    dropFollower(managerIdentifier);
}

void FollowModel::dropFollower(const QString &managerIdentifier)
{
    const auto before = m_followers.size();
    m_followers.erase(std::remove_if(m_followers.begin(), m_followers.end(),
                                     [&](const Follower &f) { return f.profile.ManagerIdentifier == managerIdentifier; }),
                      m_followers.end());
    if (m_followers.size() != before)
        updateGroup();
}

void FollowModel::askTime(const TTetheringProfileInfo &peer)
{
    TetheringPayload p;
    addTime(p, now());
    m_profile->SendMessage(peer, TimeAsk, p.data());
}

// With asked 1000, theirs 5060 and back 1100, the round trip is 100 and the middle of it 1050, so
// the offset is 5060 - 1050 = 4010.
void FollowModel::timeTold(const TTetheringProfileInfo &from, const QByteArray &body)
{
    TetheringPayload p(body);
    const qint64 asked = takeTime(p);
    const qint64 theirs = takeTime(p);
    const qint64 back = now();
    const qint64 rtt = back - asked;
    // Only an answer to one of our recent questions counts.
    if (!p.ok() || !p.atEnd() || rtt < 0 || rtt > 60000)
        return;
    if (isLeader(from)) {
        // The leader read its clock about half-way through the round trip; the shortest
        // round trip of the latest few says it best.
        m_samples.append({rtt, theirs - (asked + back) / 2});
        while (m_samples.size() > 8)
            m_samples.removeFirst();
        const auto best = *std::min_element(m_samples.begin(), m_samples.end());
        m_bestRtt = best.first;
        m_offset = best.second;
    } else if (Follower *f = followerOf(from)) {
        // A shorter round trip counts at once and a longer one only by half: from 100, an answer
        // of 60 gives 60 and one of 200 gives 150. The first measurement replaces -1 as it is.
        f->rtt = f->rtt < 0 ? rtt : qMin(rtt, (f->rtt + rtt) / 2);
    }
}

qint64 FollowModel::pictureKey(const Imaging::Picture &picture)
{
    return picture.image.cacheKey();
}

// done runs before this returns for a null picture or the one in m_known, and later otherwise, so
// callers must be right in both cases. When no bytes could be made, done still runs, with an empty
// hash.
void FollowModel::withHash(const Imaging::Picture &picture, std::function<void(const Known &)> done)
{
    const qint64 key = pictureKey(picture);
    if (picture.isNull()) {
        done(Known{});
        return;
    }
    if (key == m_known.key) {
        done(m_known);
        return;
    }
    // The bytes that travel: the picture's own file bytes where the receiving side reads
    // that format, else its pixels as PNG; both made and hashed off this thread.
    Imaging::runPictureTask(
        this,
        [picture] {
            Known k;
            k.key = pictureKey(picture);
            k.bytes = SharingIdentity::isReadablePicture(picture.original)
                          ? picture.original
                          : Imaging::encodePng(Imaging::wholePicture(picture));
            if (!k.bytes.isEmpty())
                k.hash = QCryptographicHash::hash(k.bytes, QCryptographicHash::Sha256);
            return k;
        },
        [this, done = std::move(done)](const Known &k) {
            if (!k.hash.isEmpty())
                m_known = k;
            done(k);
        });
}

// coming tells the follower to wait for a stream rather than ask with NeedPicture. It is true
// while the stream is under way; for a hash in sent it is false, and the follower looks in its
// cache.
void FollowModel::sendStep(Follower &follower, const Step &step, qint64 at)
{
    bool coming = follower.sending.contains(step.hash);
    if (!step.hash.isEmpty() && !coming && !follower.sent.contains(step.hash) && m_known.hash == step.hash) {
        // Sent once; after that the follower holds it (until its cache lets it go, when
        // it asks again).
        const TTetheringProfileInfo to = follower.profile;
        const QByteArray hash = step.hash;
        // The callback may run after the model has gone or the follower has left, hence the
        // guarded pointer and the lookup by profile.
        QPointer<FollowModel> self(this);
        try {
            m_profile->SendStream(to, pictureDescription(hash), m_known.bytes, [self, to, hash](const QString &error) {
                if (!self)
                    return;
                if (Follower *f = self->followerOf(to)) {
                    // On an error the hash ends up in neither list, so the next step with this
                    // picture streams it again.
                    f->sending.removeAll(hash);
                    if (error.isEmpty()) {
                        f->sent.removeAll(hash);
                        f->sent.append(hash);
                        while (f->sent.size() > CachePictures)
                            f->sent.removeFirst();
                    }
                }
            });
            follower.sending.append(hash);
            coming = true;
        } catch (const ETetheringException &) {
            // Not connected any more: its end comes as the manager's shutdown.
        }
    }
    m_profile->SendMessage(follower.profile, Show, encodeShow(step, at, coming));
}

// Announces the picture for a moment ahead and puts it on this stage at that moment: at clock
// 10000 with a lead of 240 the followers are told 10240, and the timer waits what is left of the
// 240 ms after sending.
void FollowModel::leaderPicture(const Imaging::Picture &picture, std::function<void()> show)
{
    if (m_followers.isEmpty()) {
        show();
        return;
    }
    m_announcing = true;
    // Each announced picture takes a new serial; one whose hashing ends after a newer call is
    // neither sent nor shown, as its show is dropped with it.
    const quint64 serial = ++m_pictureSerial;
    withHash(picture, [this, serial, show = std::move(show)](const Known &known) {
        if (serial != m_pictureSerial)
            return; // a newer picture came meanwhile and goes instead
        Step step = m_snapshot().step;
        step.hash = known.hash;
        const qint64 at = now() + leadMs();
        for (Follower &f : m_followers) {
            f.resent.clear(); // a new picture: each may ask for it once more
            sendStep(f, step, at);
        }
        m_sent = step;
        QTimer::singleShot(int(qMax<qint64>(0, at - now())), Qt::PreciseTimer, this, [this, serial, show, known] {
            // An older picture's timer must not lift the flag while a newer one is still ahead.
            if (serial == m_pictureSerial)
                m_announcing = false;
            m_shownHash = known.hash;
            show();
            // leaderChanged held back the changes made while m_announcing was set; this call sends
            // them, unless a newer picture is still ahead.
            leaderChanged();
        });
    });
}

void FollowModel::leaderChanged()
{
    if (m_followers.isEmpty() || m_announcing)
        return;
    publish(now());
}

// at is taken before the hashing, so it may lie in the past when followers get it; they then show
// the step as soon as its picture is ready.
void FollowModel::publish(qint64 at)
{
    const Snapshot snap = m_snapshot();
    withHash(snap.picture, [this, step = snap.step, at](const Known &known) mutable {
        step.hash = known.hash;
        // Tested again here, since a leaderPicture may have begun while the hash was worked out;
        // its timer calls leaderChanged afterwards.
        if (step.sameShowAs(m_sent) || m_announcing)
            return;
        m_sent = step;
        m_shownHash = known.hash;
        for (Follower &f : m_followers)
            sendStep(f, step, at);
    });
}

void FollowModel::messageReceived(const TTetheringProfileInfo &from, quint8 kind, const QByteArray &body)
{
    switch (kind) {
    case FollowAsk: {
        // One that cannot read our answers (its list says an older version) is not served.
        if (!body.isEmpty() || !m_profile->TakesMessages(from))
            return;
        Follower *known = followerOf(from);
        // Followers do not lead (no chains), and a leader serves a few screens at the most.
        const bool sameInstance = std::any_of(m_followers.begin(), m_followers.end(), [&](const Follower &f) {
            return f.profile.ManagerIdentifier == from.ManagerIdentifier;
        });
        const bool accepted = !m_leader && (known || sameInstance || m_followers.size() < MaxFollowers);
        m_profile->Connect(from);
        TetheringPayload answer;
        answer.addU8(accepted ? 1 : 0);
        m_profile->SendMessage(from, FollowAnswer, answer.data());
        if (!accepted)
            return;
        if (!known) {
            // One follower per instance: a peer cannot take every place with made-up profiles.
            m_followers.erase(std::remove_if(m_followers.begin(), m_followers.end(),
                                             [&](const Follower &f) {
                                                 return f.profile.ManagerIdentifier == from.ManagerIdentifier;
                                             }),
                              m_followers.end());
            m_followers.append(Follower{from, {}, {}, {}, -1});
            updateGroup();
            emit note(tr("%1 follows this show").arg(SharingIdentity::printable(from.ProfileText)));
        }
        askTime(from);
        if (!m_timeTimer->isActive())
            m_timeTimer->start(TimeAskMs);
        // What is on the stage now, at once.
        const Snapshot snap = m_snapshot();
        withHash(snap.picture, [this, from, step = snap.step](const Known &k) mutable {
            step.hash = k.hash;
            if (Follower *f = followerOf(from))
                sendStep(*f, step, now());
        });
        return;
    }
    case FollowAnswer: {
        if (!isLeader(from) || body.size() != 1)
            return;
        if (body.at(0) == 1)
            return; // its Show follows
        emit note(tr("%1 does not lead a show now").arg(SharingIdentity::printable(from.ProfileText)));
        endFollowing(false);
        return;
    }
    case FollowEnd:
        if (isLeader(from))
            leaderLost(tr("The show this screen follows has stopped leading; its own show comes back in a moment"));
        else
            dropFollower(from.ManagerIdentifier);
        return;
    case TimeAsk: {
        // Answered only within a relation: nobody else has a reason to ask.
        if (body.size() != 8 || !(isLeader(from) || isFollower(from)))
            return;
        TetheringPayload tell;
        tell.addRaw(body);
        addTime(tell, now());
        m_profile->SendMessage(from, TimeTell, tell.data());
        return;
    }
    case TimeTell:
        timeTold(from, body);
        return;
    case Show:
        if (isLeader(from) && !m_returnTimer->isActive())
            showReceived(body);
        return;
    case NeedPicture:
        // Only the picture the followers were last told of can be asked for, and m_known must
        // still hold its bytes.
        if (Follower *f = followerOf(from);
            f && body.size() == HashSize && body == m_known.hash && body == m_sent.hash && body != f->resent) {
            f->resent = body;
            // Without this sendStep would take the picture as held and not stream it.
            f->sent.removeAll(body);
            sendStep(*f, m_sent, now());
        }
        return;
    default:
        return; // a kind of a later version
    }
}

void FollowModel::showReceived(const QByteArray &body)
{
    qint64 at = 0;
    bool coming = false;
    const std::optional<Step> step = decodeShow(body, &at, &coming);
    if (!step)
        return;
    // The leader's clock minus the offset gives ours: with an offset of 4010, a step due at 5310
    // there is due at 1300 here.
    const qint64 local = at - m_offset;
    if (m_wanted && m_wanted->step.hash == step->hash) {
        // The same picture again (a change of something else): what was made ready stays.
        m_wanted->step = *step;
        m_wanted->at = local;
        schedule();
        return;
    }
    Wanted wanted;
    wanted.step = *step;
    wanted.at = local;
    wanted.serial = ++m_wantedSerial;
    wanted.ready = step->hash.isEmpty() || step->hash == m_shownHash;
    m_wanted = std::move(wanted);
    if (m_wanted->ready) {
        schedule();
        return;
    }
    // When the picture is neither held nor asked for, its stream is on the way and pictureReceived
    // goes on from there.
    if (m_cache.contains(step->hash))
        makeReady();
    else if (!coming)
        m_profile->SendMessage(*m_leader, NeedPicture, step->hash);
}

// Needs m_wanted to be set. The decoding flag keeps a step from being decoded twice when its
// picture arrives more than once.
void FollowModel::makeReady()
{
    if (std::exchange(m_wanted->decoding, true))
        return;
    const QByteArray bytes = m_cache.take(m_wanted->step.hash);
    const quint64 serial = m_wanted->serial;
    const int maxSide = m_maxSide;
    Imaging::runPictureTask(
        this,
        [bytes, maxSide] {
            std::optional<Imaging::Picture> picture;
            Imaging::Picture made;
            if (Imaging::preparePictureData(bytes, &made, maxSide))
                picture = std::move(made);
            return picture;
        },
        [this, serial](const std::optional<Imaging::Picture> &picture) {
            // A newer step with another picture has a new serial, and the end of following leaves
            // no m_wanted; either way this picture is dropped.
            if (!m_wanted || m_wanted->serial != serial)
                return;
            // Empty when the bytes could not be decoded; the step is still due then and goes out
            // without a picture.
            m_wanted->picture = picture;
            m_wanted->ready = true;
            schedule();
        });
}

// Runs after a changed step, a finished decode and the timer; the step goes out once it is both
// ready and due, whichever comes last.
void FollowModel::schedule()
{
    if (!m_wanted || !m_wanted->ready)
        return;
    const qint64 wait = m_wanted->at - now();
    if (wait > 0) {
        // Sleeps for 2000 ms at the most; a step further ahead is looked at again when the timer
        // fires.
        m_applyTimer->start(int(qMin<qint64>(wait, MaxLeadMs + 1000)));
        return;
    }
    // m_wanted is emptied before the signal, so a slot that leads back here finds no step to send
    // twice.
    const Wanted w = *std::exchange(m_wanted, std::nullopt);
    if (w.picture)
        m_shownHash = w.step.hash;
    // The pointer is to the local w and is good only while the signal runs, so a slot must copy
    // what it wants to keep.
    emit stepDue(w.step, w.picture ? &*w.picture : nullptr);
}

void FollowModel::pictureReceived(const TTetheringProfileInfo &from, const QString &hint, const QByteArray &bytes)
{
    if (!isLeader(from) || m_verifying >= MaxVerifying)
        return;
    const QByteArray named = QByteArray::fromHex(hint.mid(PicturePrefix.size()).toLatin1());
    if (named.size() != HashSize)
        return;
    ++m_verifying;
    Imaging::runPictureTask(
        this, [bytes] { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); },
        [this, named, bytes](const QByteArray &hash) {
            // Counted down before the checks, or a rejected picture would hold its place for good.
            --m_verifying;
            // A picture that is not what its name says is not kept.
            if (hash != named || !m_leader)
                return;
            // Kept even when no step waits for it, since the step that names it may come later.
            m_cache.insert(hash, bytes);
            if (m_wanted && !m_wanted->ready && m_wanted->step.hash == hash)
                makeReady();
        });
}
