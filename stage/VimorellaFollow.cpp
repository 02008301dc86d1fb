// The stage window's side of following: it tells the follow model what it shows, takes
// the steps of the show it follows, and marks who leads and who follows in the Send
// window's list. The rules live in FollowModel (models/).
#include "stage/VimorellaM.h"
#include "common/SharingIdentity.h"
#include "models/FollowModel.h"
#include "models/PeerListModel.h"
#include "models/PictureLoader.h"
#include "models/ReceivedPictures.h"

#include "app/Control.h"

#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"

#include <QFile>
#include <QListWidget>
#include <QTimer>

#include <cmath>

// The picture it wore matters: a show of one picture has no next one to step back to.
struct TVimorella1::OwnShow : FollowModel::Snapshot
{
};

FollowStep TVimorella1::shownStep() const
{
    FollowStep step;
    step.shape = SHAPE_FLG;
    step.property = FloatAnimation1->propertyName();
    step.interpolation = int(FloatAnimation1->interpolation());
    step.animationType = int(FloatAnimation1->animationType());
    step.paused = ShowPaused();
    step.transition = int(m_show->transition());
    step.transitionMs = int(std::lround(m_show->transitionSeconds() * 1000));
    return step;
}

void TVimorella1::applyStep(const FollowStep &step)
{
    // A motion this program does not name is left as it is.
    if (step.shape != SHAPE_FLG) {
        for (const ShapeRow &row : m_shapes)
            if (row.index == step.shape)
                (this->*row.staging)(nullptr);
    }
    if (!Control1->ListBox1->findItems(step.property, Qt::MatchExactly).isEmpty())
        FloatAnimation1->setPropertyName(step.property);
    FloatAnimation1->setInterpolation(TInterpolationType(step.interpolation));
    FloatAnimation1->setAnimationType(TAnimationType(step.animationType));
    if (step.paused != ShowPaused()) {
        m_show->setPaused(step.paused);
        FloatAnimation1->setPaused(step.paused);
    }
    m_show->setTransition(ShowModel::Transition(step.transition));
    m_show->setTransitionSeconds(step.transitionMs / 1000.0);
}

void TVimorella1::buildFollow()
{
    m_follow = new FollowModel(TetheringAppProfile1, [this] {
        FollowModel::Snapshot snap;
        if (TLightMaterialSource *m = MaterialForShapeIndex(SHAPE_FLG))
            snap.picture = m->picture();
        snap.step = shownStep();
        return snap;
    }, this);
    // A leader's pictures appear when its followers' do.
    m_loader->setGate([this](const Imaging::Picture &picture, std::function<void()> show) {
        m_follow->setMaxSide(Viewport3D->maxTextureSize());
        m_follow->leaderPicture(picture, std::move(show));
    });
    auto changed = [this] { m_follow->leaderChanged(); };
    connect(m_show, &ShowModel::stagedShapeChanged, m_follow, changed);
    connect(m_show, &ShowModel::pausedChanged, m_follow, changed);
    connect(m_show, &ShowModel::transitionChanged, m_follow, changed);
    connect(FloatAnimation1, &TFloatAnimation::easingChanged, m_follow, changed);
    connect(FloatAnimation1, &TFloatAnimation::propertyNameChanged, m_follow, changed);
    connect(m_received, &ReceivedPictures::shown, m_follow, changed);

    connect(m_follow, &FollowModel::note, this, &TVimorella1::showOverlay);
    connect(m_follow, &FollowModel::rolesChanged, this, &TVimorella1::markFollowRoles);
    connect(m_follow, &FollowModel::followingChanged, this, &TVimorella1::followingChanged);
    connect(m_follow, &FollowModel::stepDue, this, [this](const FollowModel::Step &step, const Imaging::Picture *picture) {
        // The leader's show on this stage: its shape, motion, pause and transition, then
        // its picture on that shape.
        applyStep(step);
        if (picture) {
            if (TLightMaterialSource *m = MaterialForShapeIndex(step.shape)) {
                m->setReservedTexture(m->reservePicture(), *picture);
                restageAfterLoad();
            }
        }
        Viewport3D->requestFrame();
    });

    // For measurements and tests: each picture change that reaches the screen, on the
    // monotonic clock all processes of one machine share (bench_follow reads it), and the
    // notes on following that the stage shows.
    const QString logPath = qEnvironmentVariable("VIMORELLA_STAGE_LOG");
    if (!logPath.isEmpty()) {
        m_frameLog = new QFile(logPath, this);
        if (m_frameLog->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            auto logged = std::make_shared<QByteArray>();
            connect(Viewport3D, &TViewport3D::frameSwapped, this, [this, logged] {
                const QByteArray hash = m_follow->shownHash();
                if (hash.isEmpty() || hash == *logged)
                    return;
                *logged = hash;
                m_frameLog->write("frame " + QByteArray::number(m_follow->now()) + ' ' + hash.toHex().left(16) + '\n');
                m_frameLog->flush();
            });
            connect(m_follow, &FollowModel::note, this, [this](const QString &text) {
                m_frameLog->write("note " + text.toUtf8() + '\n');
                m_frameLog->flush();
            });
        }
    }
}

void TVimorella1::TetheringAppProfile1MessageReceived(const TTetheringProfileInfo &AFrom, quint8 AKind,
                                                      const QByteArray &ABody)
{
    m_follow->setMaxSide(Viewport3D->maxTextureSize());
    m_follow->messageReceived(AFrom, AKind, ABody);
}

void TVimorella1::FollowPeer(const TTetheringProfileInfo &peer)
{
    m_follow->setMaxSide(Viewport3D->maxTextureSize());
    m_follow->follow(peer);
}

void TVimorella1::StopFollowing()
{
    if (m_follow->role() != FollowModel::Role::Following)
        return;
    m_follow->stopFollowing();
    showOverlay(tr("Back to this screen's own show"));
}

void TVimorella1::followingChanged(bool following)
{
    if (following) {
        // The leader's show decides from now on; this one's own waits aside.
        Timer1->stop();
        if (!m_ownShow) {
            m_ownShow = std::make_shared<OwnShow>();
            if (const TLightMaterialSource *worn = MaterialForShapeIndex(SHAPE_FLG))
                m_ownShow->picture = worn->picture();
            m_ownShow->step = shownStep();
        }
        return;
    }
    if (!m_ownShow)
        return;
    const std::shared_ptr<OwnShow> own = std::exchange(m_ownShow, nullptr);
    applyStep(own->step);
    if (!own->step.paused && PICTURE_CTN >= 2) {
        // Its own next picture at once.
        Timer1Timer(Timer1);
    } else if (!own->picture.isNull()) {
        // No next picture of its own to step to: the one it wore comes back.
        if (TLightMaterialSource *material = MaterialForShapeIndex(SHAPE_FLG))
            material->setTexture(own->picture);
    }
    if (!own->step.paused)
        Timer1->start();
}

void TVimorella1::markFollowRoles()
{
    QHash<QString, QString> marks;
    if (const auto leader = m_follow->leader())
        marks.insert(PeerListModel::markKey(*leader), tr("followed"));
    for (const TTetheringProfileInfo &f : m_follow->followers())
        marks.insert(PeerListModel::markKey(f), tr("follows this show"));
    m_peerList->setMarks(marks);
}

bool TVimorella1::isFollowAddress(const QString &connectionString) const
{
    // "host:port" names one instance; "host" the first one there.
    return !m_followAddress.isEmpty()
           && (connectionString == m_followAddress
               || connectionString.section(QLatin1Char(':'), 0, -2) == m_followAddress);
}

bool TVimorella1::followsAddress(const QString &managerIdentifier) const
{
    for (const TTetheringManagerInfo &m : TethMangr1->PairedManagers())
        if (m.ManagerIdentifier == managerIdentifier)
            return isFollowAddress(m.ConnectionString);
    return false;
}

void TVimorella1::FollowAddress(const QString &address)
{
    m_followAddress = address;
    const QString host = address.contains(QLatin1Char(':')) ? address.section(QLatin1Char(':'), 0, -2) : address;
    TethMangr1->DiscoverManagers(-1, host);
}
