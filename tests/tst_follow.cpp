// One show on several screens, without a window: FollowModel between real tethering
// managers on loopback (a leader, followers), its picture cache, its messages, and what
// a peer of the older protocol or a hostile one meets.
#include "RawTetheringPeer.h"
#include "testutils.h"

#include "common/SharingIdentity.h"
#include "models/FollowCache.h"
#include "models/FollowModel.h"
#include "platform/imaging/Imaging.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "platform/tethering/TetheringProtocol.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace TestUtils;

namespace {

const QString Password = QStringLiteral("8461");

// One instance: a manager, its profile and its follow model over a stage that shows one
// picture and takes the steps it is given.
struct Screen
{
    explicit Screen(const QString &text)
        : profile(&manager)
    {
        manager.setText(QStringLiteral("Vimorella"));
        manager.setDiscoverable(false);
        manager.setDiscoveryTargets({QHostAddress(QHostAddress::LocalHost)});
        manager.setPassword(Password);
        QObject::connect(&manager, &TTetheringManager::OnRequestManagerPassword, &manager,
                         [](const QString &, QString &out) { out = Password; }, Qt::DirectConnection);
        profile.setText(text);
        manager.setEnabled(true);
        profile.setEnabled(true);
        model = std::make_unique<FollowModel>(&profile, [this] {
            FollowModel::Snapshot s;
            s.picture = picture;
            s.step = stage;
            return s;
        });
        model->setReturnDelay(300);
        // As the stage's handlers forward them.
        QObject::connect(&profile, &TTetheringAppProfile::OnMessageReceived, model.get(), &FollowModel::messageReceived);
        QObject::connect(&profile, &TTetheringAppProfile::OnResourceReceived, model.get(), [this](const TRemoteResource &r) {
            ++streams;
            if (FollowModel::isPictureDescription(r.Hint))
                model->pictureReceived(r.From, r.Hint, r.Value);
        });
        QObject::connect(&manager, &TTetheringManager::OnRemoteManagerShutdown, model.get(), &FollowModel::managerGone);
        QObject::connect(model.get(), &FollowModel::stepDue, model.get(),
                         [this](const FollowModel::Step &step, const Imaging::Picture *p) {
                             stage = step;
                             stage.hash.clear();
                             if (p)
                                 shown = p->image.pixelColor(p->image.width() / 2, p->image.height() / 2);
                             ++steps;
                         });
        QObject::connect(model.get(), &FollowModel::note, model.get(), [this](const QString &t) { notes << t; });
    }

    TTetheringManagerInfo infoAsSeen() const
    {
        TTetheringManagerInfo info;
        info.ManagerIdentifier = manager.Identifier();
        info.ManagerText = manager.Text();
        info.ConnectionString = QStringLiteral("127.0.0.1:%1").arg(manager.tcpPort());
        return info;
    }
    // Another screen's profile as this one's manager lists it.
    TTetheringProfileInfo listed(const Screen &other) const
    {
        for (const TTetheringProfileInfo &p : manager.RemoteProfiles())
            if (p.ProfileIdentifier == other.profile.Identifier())
                return p;
        return {};
    }
    // Shows a picture of one colour, through the model as the stage's loader does.
    void showPicture(const QColor &colour, bool *shownHere = nullptr)
    {
        const Imaging::Picture next = Imaging::preparedPicture(filledPicture(QSize(96, 64), colour));
        model->leaderPicture(next, [this, next, shownHere] {
            picture = next;
            if (shownHere)
                *shownHere = true;
        });
    }

    TTetheringManager manager;
    TTetheringAppProfile profile;
    std::unique_ptr<FollowModel> model;
    Imaging::Picture picture;
    FollowModel::Step stage;
    QColor shown;
    int steps = 0;
    int streams = 0;
    QStringList notes;
};

// a pairs with b; true when both list each other's profile.
bool pair(Screen &a, Screen &b)
{
    a.manager.PairManager(b.infoAsSeen());
    return QTest::qWaitFor([&] { return !a.listed(b).ProfileIdentifier.isEmpty() && !b.listed(a).ProfileIdentifier.isEmpty(); },
                           5000);
}

// follower follows leader and shows its picture.
bool joined(Screen &follower, Screen &leader)
{
    follower.model->follow(follower.listed(leader));
    return QTest::qWaitFor([&] { return follower.steps > 0 && leader.model->isFollower(leader.listed(follower)); }, 5000);
}

} // namespace

class TestFollow : public QObject
{
    Q_OBJECT
private slots:
    void cacheKeepsTheMostRecentlyUsedWithinItsBounds_data();
    void cacheKeepsTheMostRecentlyUsedWithinItsBounds();
    void showMessageOutOfRangeIsNotTaken_data();
    void showMessageOutOfRangeIsNotTaken();
    void followersShowTheLeadersPictureAtJoiningAndAtEachStep();
    void aPictureTravelsOnceThenOnlyItsHash();
    void followerThatLostAPictureAsksForItAgain();
    void followerOfAGoneLeaderReturnsToItsOwnShowAndSaysSo();
    void aFollowerDoesNotLead();
    void oneFollowerPerInstance();
    void picturesThatAreNotWhatTheirHashSaysAreNotKept();
    void peerOfTheOlderProtocolIsNotOfferedAndGetsNoMessage();
    void messageFramesAreBoundedAndOnlyBetweenConnectedProfiles();
};

void TestFollow::cacheKeepsTheMostRecentlyUsedWithinItsBounds_data()
{
    QTest::addColumn<int>("maxPictures");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QString>("kept");
    // a, b, c of 10 bytes each go in; a is used again before c comes.
    QTest::newRow("count bound drops the least recently used") << 2 << qint64(1000) << QStringLiteral("ac");
    QTest::newRow("byte bound drops the least recently used") << 10 << qint64(25) << QStringLiteral("ac");
    QTest::newRow("room for all") << 10 << qint64(1000) << QStringLiteral("abc");
    QTest::newRow("a picture over the whole budget is not kept") << 10 << qint64(5) << QString();
}

void TestFollow::cacheKeepsTheMostRecentlyUsedWithinItsBounds()
{
    QFETCH(int, maxPictures);
    QFETCH(qint64, maxBytes);
    QFETCH(QString, kept);
    FollowCache cache(maxPictures, maxBytes);
    const QByteArray ten(10, 'x');
    cache.insert("a", ten);
    cache.insert("b", ten);
    cache.take("a");
    cache.insert("c", ten);
    QString held;
    for (const char *h : {"a", "b", "c"})
        if (cache.contains(h))
            held += QLatin1String(h);
    QCOMPARE(held, kept);
    QVERIFY(cache.bytes() <= maxBytes);
    QCOMPARE(cache.bytes(), qint64(kept.size()) * 10);
}

void TestFollow::showMessageOutOfRangeIsNotTaken_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("taken");
    QTest::newRow("as sent") << -1 << 0 << true;
    QTest::newRow("shape beyond the seven") << 0 << 7 << false;
    QTest::newRow("easing of no kind") << 1 << 11 << false;
    QTest::newRow("animation type of no kind") << 2 << 3 << false;
    QTest::newRow("transition of no kind") << 3 << 4 << false;
    QTest::newRow("a transition of minutes") << 4 << 60000 << false;
    QTest::newRow("a byte left over") << 5 << 0 << false;
}

void TestFollow::showMessageOutOfRangeIsNotTaken()
{
    QFETCH(int, field);
    QFETCH(int, value);
    QFETCH(bool, taken);
    FollowModel::Step step;
    step.hash = QByteArray(32, '\x5a');
    step.shape = 6;
    step.property = QStringLiteral("RotationAngle.Y");
    step.interpolation = 10;
    step.animationType = 2;
    step.transition = 3;
    step.transitionMs = 3000;
    QByteArray body = FollowModel::encodeShow(step, 123456789012, true);
    // Offsets after time (8), coming, has-hash, hash (32): shape, then the property
    // string (2 + 15), then interpolation, type, paused, transition, milliseconds.
    const int shapeAt = 8 + 1 + 1 + 32;
    const int interpolationAt = shapeAt + 1 + 2 + 15;
    switch (field) {
    case 0: body[shapeAt] = char(value); break;
    case 1: body[interpolationAt] = char(value); break;
    case 2: body[interpolationAt + 1] = char(value); break;
    case 3: body[interpolationAt + 3] = char(value); break;
    case 4: qToBigEndian(quint16(value), body.data() + interpolationAt + 4); break;
    case 5: body += '\0'; break;
    default: break;
    }
    qint64 at = 0;
    bool coming = false;
    const std::optional<FollowModel::Step> decoded = FollowModel::decodeShow(body, &at, &coming);
    QCOMPARE(decoded.has_value(), taken);
    if (taken) {
        QVERIFY(decoded->sameShowAs(step));
        QCOMPARE(at, qint64(123456789012));
        QVERIFY(coming);
    }
}

void TestFollow::followersShowTheLeadersPictureAtJoiningAndAtEachStep()
{
    Screen leader(QStringLiteral("VimorellaApp1:1")), one(QStringLiteral("VimorellaApp1:2")),
        two(QStringLiteral("VimorellaApp1:3"));
    leader.picture = Imaging::preparedPicture(filledPicture(QSize(96, 64), Qt::red));
    leader.stage.shape = 4;
    leader.stage.property = QStringLiteral("Position.X");
    leader.stage.transition = 1;
    leader.stage.transitionMs = 500;
    QVERIFY(pair(one, leader));
    QVERIFY(pair(two, leader));
    QVERIFY(leader.model->canFollow(leader.listed(one)));

    // At joining: the leader's current picture, shape, motion and transition.
    QVERIFY(joined(one, leader));
    QVERIFY(joined(two, leader));
    for (Screen *f : {&one, &two}) {
        QCOMPARE(f->shown, QColor(Qt::red));
        QCOMPARE(f->stage.shape, 4);
        QCOMPARE(f->stage.property, QStringLiteral("Position.X"));
        QCOMPARE(f->stage.transition, 1);
        QCOMPARE(f->model->role(), FollowModel::Role::Following);
        QVERIFY(!f->model->canFollow(f->listed(leader))); // already followed
    }
    QCOMPARE(leader.model->role(), FollowModel::Role::Leading);
    QCOMPARE(leader.model->followers().size(), 2);
    // The roles travel in the profiles' groups, which every paired peer sees.
    QTRY_COMPARE(one.listed(leader).ProfileGroup, SharingIdentity::kLeadsGroup);
    QTRY_COMPARE(leader.listed(one).ProfileGroup, SharingIdentity::kFollowsGroupPrefix + leader.manager.Identifier());

    // A step: the leader's own stage changes only once its followers have been told,
    // and they show the same picture.
    bool shownHere = false;
    leader.showPicture(Qt::blue, &shownHere);
    QVERIFY(!shownHere);
    QTRY_VERIFY(shownHere);
    QTRY_COMPARE(one.shown, QColor(Qt::blue));
    QTRY_COMPARE(two.shown, QColor(Qt::blue));

    // Pause and the easing go over without a picture.
    const int before = one.steps;
    leader.stage.paused = true;
    leader.stage.interpolation = 9;
    leader.model->leaderChanged();
    QTRY_VERIFY(one.steps > before && one.stage.paused && one.stage.interpolation == 9);
    QCOMPARE(one.shown, QColor(Qt::blue));

    // Stop following: the leader no longer counts it.
    one.model->stopFollowing();
    QCOMPARE(one.model->role(), FollowModel::Role::Alone);
    QTRY_COMPARE(leader.model->followers().size(), 1);
}

void TestFollow::aPictureTravelsOnceThenOnlyItsHash()
{
    Screen leader(QStringLiteral("VimorellaApp1:1")), follower(QStringLiteral("VimorellaApp1:2"));
    leader.picture = Imaging::preparedPicture(filledPicture(QSize(96, 64), Qt::green));
    QVERIFY(pair(follower, leader));
    QVERIFY(joined(follower, leader));
    QCOMPARE(follower.streams, 1);
    leader.showPicture(Qt::yellow);
    QTRY_COMPARE(follower.shown, QColor(Qt::yellow));
    QCOMPARE(follower.streams, 2);
    // Back to a picture it was sent: made from the same pixels, the same hash, so only
    // the step goes; the follower takes it from its cache.
    leader.showPicture(Qt::green);
    QTRY_COMPARE(follower.shown, QColor(Qt::green));
    leader.showPicture(Qt::yellow);
    QTRY_COMPARE(follower.shown, QColor(Qt::yellow));
    QCOMPARE(follower.streams, 2);
    QCOMPARE(follower.model->cache().count(), 2);
}

void TestFollow::followerThatLostAPictureAsksForItAgain()
{
    Screen leader(QStringLiteral("VimorellaApp1:1")), follower(QStringLiteral("VimorellaApp1:2"));
    leader.picture = Imaging::preparedPicture(filledPicture(QSize(96, 64), Qt::green));
    QVERIFY(pair(follower, leader));
    QVERIFY(joined(follower, leader));
    leader.showPicture(Qt::magenta);
    QTRY_COMPARE(follower.shown, QColor(Qt::magenta));
    // Its cache let the pictures go (the leader believes it holds them).
    follower.model->cache().clear();
    leader.showPicture(Qt::green);
    QTRY_COMPARE(follower.shown, QColor(Qt::green));
    QCOMPARE(follower.streams, 3);
    // It was sent again at its asking; asking again and again for the same picture does
    // not have it streamed each time. Once the leader has taken the asks, a stream sent
    // after them tells the follower that whatever they caused has come.
    int asks = 0;
    QObject::connect(&leader.profile, &TTetheringAppProfile::OnMessageReceived, &leader.profile,
                     [&asks](const TTetheringProfileInfo &, quint8 kind, const QByteArray &) {
                         asks += kind == FollowModel::NeedPicture ? 1 : 0;
                     });
    bool marked = false;
    QObject::connect(&follower.profile, &TTetheringAppProfile::OnResourceReceived, &follower.profile,
                     [&marked](const TRemoteResource &r) { marked = marked || r.Hint == QLatin1String("marker"); });
    for (int i = 0; i < 5; ++i)
        follower.profile.SendMessage(follower.listed(leader), FollowModel::NeedPicture, follower.model->shownHash());
    QTRY_COMPARE(asks, 5);
    leader.profile.SendStream(leader.listed(follower), QStringLiteral("marker"), QByteArray("x"), [](const QString &) {});
    QTRY_VERIFY(marked);
    QCOMPARE(follower.streams, 4); // three pictures and the marker
}

void TestFollow::followerOfAGoneLeaderReturnsToItsOwnShowAndSaysSo()
{
    auto leader = std::make_unique<Screen>(QStringLiteral("VimorellaApp1:1"));
    Screen follower(QStringLiteral("VimorellaApp1:2"));
    leader->picture = Imaging::preparedPicture(filledPicture(QSize(96, 64), Qt::green));
    QVERIFY(pair(follower, *leader));
    QVERIFY(joined(follower, *leader));
    QSignalSpy following(follower.model.get(), &FollowModel::followingChanged);
    follower.notes.clear();
    leader.reset();
    // First a note that it has gone, still following for a few seconds; then its own show.
    QTRY_COMPARE(follower.notes.size(), 1);
    QVERIFY2(follower.notes.first().contains(QLatin1String("has gone")), qPrintable(follower.notes.first()));
    QCOMPARE(follower.model->role(), FollowModel::Role::Following);
    QVERIFY(following.wait(5000));
    QCOMPARE(following.last().first().toBool(), false);
    QCOMPARE(follower.model->role(), FollowModel::Role::Alone);
    QVERIFY2(follower.notes.last().contains(QLatin1String("own show")), qPrintable(follower.notes.last()));
    QCOMPARE(follower.profile.Group(), QString());
}

void TestFollow::aFollowerDoesNotLead()
{
    Screen leader(QStringLiteral("VimorellaApp1:1")), one(QStringLiteral("VimorellaApp1:2")),
        two(QStringLiteral("VimorellaApp1:3"));
    QVERIFY(pair(one, leader));
    QVERIFY(pair(two, one));
    QVERIFY(joined(one, leader));
    // No chains: the follower refuses, and the one that asked is on its own again.
    two.model->follow(two.listed(one));
    QTRY_COMPARE(two.model->role(), FollowModel::Role::Alone);
    QVERIFY(two.notes.last().contains(QLatin1String("does not lead")));
    QVERIFY(one.model->followers().isEmpty());
}

void TestFollow::oneFollowerPerInstance()
{
    Screen leader(QStringLiteral("VimorellaApp1:1")), follower(QStringLiteral("VimorellaApp1:2"));
    // A second profile of the same instance, as a peer that makes up profiles would have.
    TTetheringAppProfile other(&follower.manager);
    other.setText(QStringLiteral("VimorellaApp1:3"));
    other.setEnabled(true);
    QVERIFY(pair(follower, leader));
    QVERIFY(joined(follower, leader));
    QTRY_VERIFY(leader.manager.RemoteProfiles().size() == 2);
    const TTetheringProfileInfo to = follower.listed(leader);
    QVERIFY(other.Connect(to));
    QVERIFY(other.SendMessage(to, FollowModel::FollowAsk, {}));
    QTRY_COMPARE(leader.model->followers().size(), 1);
    QTRY_COMPARE(leader.model->followers().first().ProfileIdentifier, other.Identifier());
}

void TestFollow::picturesThatAreNotWhatTheirHashSaysAreNotKept()
{
    Screen leader(QStringLiteral("VimorellaApp1:1")), follower(QStringLiteral("VimorellaApp1:2")),
        stranger(QStringLiteral("VimorellaApp1:3"));
    leader.picture = Imaging::preparedPicture(filledPicture(QSize(96, 64), Qt::green));
    QVERIFY(pair(follower, leader));
    QVERIFY(pair(stranger, follower));
    QVERIFY(joined(follower, leader));
    QCOMPARE(follower.model->cache().count(), 1);
    const QByteArray png = pngOf(QSize(8, 8), Qt::red);
    const QByteArray rightHash = QCryptographicHash::hash(png, QCryptographicHash::Sha256);
    auto sendFrom = [&](Screen &who, const QByteArray &named) {
        const TTetheringProfileInfo to = who.listed(follower);
        QVERIFY(who.profile.Connect(to));
        bool done = false;
        who.profile.SendStream(to, FollowModel::pictureDescription(named), png, [&done](const QString &) { done = true; });
        QTRY_VERIFY(done);
    };
    // From the leader under another picture's hash, and from a peer it does not follow.
    sendFrom(leader, QByteArray(32, '\x11'));
    sendFrom(stranger, rightHash);
    // A Show from the stranger changes nothing either.
    stranger.profile.SendMessage(stranger.listed(follower), FollowModel::Show,
                                 FollowModel::encodeShow(FollowModel::Step{}, 0, false));
    sendFrom(leader, rightHash); // the one that counts, behind the others
    QTRY_COMPARE(follower.model->cache().count(), 2);
    QVERIFY(follower.model->cache().contains(rightHash));
    QVERIFY(!follower.model->cache().contains(QByteArray(32, '\x11')));
    QCOMPARE(follower.shown, QColor(Qt::green));
}

void TestFollow::peerOfTheOlderProtocolIsNotOfferedAndGetsNoMessage()
{
    Screen screen(QStringLiteral("VimorellaApp1:1"));
    RawTetheringPeer raw;
    QCOMPARE(raw.pair(screen.manager.tcpPort(), screen.manager.Identifier(), Password), RawTetheringPeer::Outcome::Paired);
    // It lists its profile as version 1 and connects to ours, as an older program does.
    const QString rawProfile = QUuid::createUuid().toString(QUuid::WithoutBraces);
    raw.send(RawWire::Profiles, RawWire::profiles({rawProfile}));
    raw.send(RawWire::ConnectRequest, RawWire::connectRequest(1, rawProfile, screen.profile.Identifier()));
    QTRY_COMPARE(screen.manager.RemoteProfiles().size(), 1);
    const TTetheringProfileInfo old = screen.manager.RemoteProfiles().first();
    QCOMPARE(old.ProfileVersion, 1);
    QVERIFY(screen.profile.Connect(old));
    QVERIFY(!screen.model->canFollow(old));
    QVERIFY(!screen.profile.SendMessage(old, FollowModel::FollowAsk, {}));
    screen.model->follow(old);
    QCOMPARE(screen.model->role(), FollowModel::Role::Alone);
    // Asked by it to be followed: the answer would be a Message frame it cannot read,
    // so none goes (nothing but the Profiles answer and the ConnectReply comes).
    QByteArray body = RawWire::str(rawProfile) + RawWire::str(screen.profile.Identifier());
    body += char(FollowModel::FollowAsk);
    raw.send(TetheringProtocol::Message, body);
    quint8 type = 0;
    QByteArray payload;
    while (raw.next(type, payload, 500))
        QVERIFY2(type != TetheringProtocol::Message, "a Message frame went to a version 1 peer");
    QVERIFY(screen.model->followers().isEmpty());
}

void TestFollow::messageFramesAreBoundedAndOnlyBetweenConnectedProfiles()
{
    Screen screen(QStringLiteral("VimorellaApp1:1"));
    QSignalSpy messages(&screen.profile, &TTetheringAppProfile::OnMessageReceived);
    RawTetheringPeer raw;
    QCOMPARE(raw.pair(screen.manager.tcpPort(), screen.manager.Identifier(), Password), RawTetheringPeer::Outcome::Paired);
    const QString rawProfile = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto message = [&](int bodyBytes) {
        return RawWire::str(rawProfile) + RawWire::str(screen.profile.Identifier()) + char(9)
               + QByteArray(bodyBytes, 'm');
    };
    // Not connected: dropped, and the connection stays.
    raw.send(TetheringProtocol::Message, message(10));
    raw.send(RawWire::ConnectRequest, RawWire::connectRequest(1, rawProfile, screen.profile.Identifier()));
    raw.send(TetheringProtocol::Message, message(TetheringProtocol::MaxMessageBody));
    QTRY_COMPARE(messages.size(), 1);
    QCOMPARE(messages.first().at(2).toByteArray().size(), TetheringProtocol::MaxMessageBody);
    QCOMPARE(messages.first().at(1).value<quint8>(), quint8(9));
    // One byte over the body's bound closes the connection.
    raw.send(TetheringProtocol::Message, message(TetheringProtocol::MaxMessageBody + 1));
    QVERIFY(raw.closedByRemote(3000));
    QCOMPARE(messages.size(), 1);
}

QTEST_MAIN(TestFollow)
#include "tst_follow.moc"
