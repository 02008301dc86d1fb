// The stage window's side of device sharing: finding peers, sending the current picture
// and showing pictures that peers send.
#include "stage/VimorellaM.h"
#include "common/SharingIdentity.h"
#include "models/FollowModel.h"
#include "models/PeerListModel.h"
#include "models/PictureLoader.h"
#include "models/ReceivedPictures.h"

#include "app/ErrorReport.h"
#include "sharing/SetSend.h"

#include "platform/imaging/Imaging.h"
#include "platform/imaging/PictureTask.h"
#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/scene/TCone.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TDisk.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TPlane.h"
#include "platform/scene/TRoundCube.h"
#include "platform/scene/TSphere.h"
#include "platform/scene/TText3D.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TetheringIncoming.h"
#include "platform/tethering/TTetheringManager.h"
#include "platform/widgets/TCornerButton.h"

#include <QComboBox>
#include <QSet>
#include <QMutex>
#include <QPushButton>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <functional>

QList<TTetheringProfileInfo> TVimorella1::PeerProfiles() const { return m_peerList->peers(); }

void TVimorella1::FindList()
{
    m_peerList->clear();
    m_peerList->setSendable(false);
    // A search starts afresh, except with the instances this one leads or follows: ending
    // those pairings would end the shared show.
    QSet<QString> following;
    if (const auto leader = m_follow->leader())
        following.insert(leader->ManagerIdentifier);
    for (const TTetheringProfileInfo &f : m_follow->followers())
        following.insert(f.ManagerIdentifier);
    const QList<TTetheringManagerInfo> paired = TethMangr1->PairedManagers();
    for (int i = int(paired.size()) - 1; i >= 0; --i)
        if (!following.contains(paired.at(i).ManagerIdentifier))
            TethMangr1->UnPairManager(paired.at(i));
    TethMangr1->DiscoverManagers(-1, TSetSend1::DiscoveryTargetText(TethMangr1->discoveryTargets()));
    // LocalSend devices come back to the list as they answer.
    LocalSend1->announce();
    // Whoever looks for peers is about to send: the picture's PNG is made while they
    // answer, so Send has it at once.
    SentPicturePng();
}

QFuture<QByteArray> TVimorella1::SentPicturePng()
{
    TLightMaterialSource *source = MaterialForShapeIndex(SHAPE_FLG);
    if (!source || source->texture().isNull()) {
        m_sentPng = QFuture<QByteArray>();
        m_sentPngMaterial = nullptr;
        return m_sentPng;
    }
    if (m_sentPng.isValid() && m_sentPngMaterial == source && m_sentPngSerial == source->textureSerial())
        return m_sentPng;
    // The whole picture is decoded again from its file's bytes where it is drawn
    // smaller; only the PNG is kept.
    const Imaging::Picture copy = source->picture();
    m_sentPng = Imaging::startPictureTask([copy] { return Imaging::encodePng(Imaging::wholePicture(copy)); });
    m_sentPngMaterial = source;
    m_sentPngSerial = source->textureSerial();
    return m_sentPng;
}

void TVimorella1::TethMangr1EndManagersDiscovery(QObject *, const QList<TTetheringManagerInfo> &ARemoteManagers)
{
    // Each pairing lets the one answering test one password, and anyone may answer a
    // discovery, many times over: one Connect pairs with a few at the most.
    constexpr int kPairingsPerConnect = 16;
    int pairings = 0;
    for (const TTetheringManagerInfo &m : ARemoteManagers)
        if (m.ManagerText == SharingIdentity::kManagerText && pairings++ < kPairingsPerConnect)
            TethMangr1->PairManager(m);
    if (!ARemoteManagers.isEmpty())
        m_peerList->setSendable(true);
    if (!m_followAddress.isEmpty()
        && std::none_of(ARemoteManagers.begin(), ARemoteManagers.end(),
                        [this](const TTetheringManagerInfo &m) { return isFollowAddress(m.ConnectionString); })) {
        showOverlay(tr("No show to follow at %1").arg(m_followAddress));
        m_followAddress.clear();
    }
}

void TVimorella1::TethMangr1EndProfilesDiscovery(QObject *, const QList<TTetheringProfileInfo> &ARemoteProfiles)
{
    ListProfiles(ARemoteProfiles);
}

void TVimorella1::TethMangr1RemoteManagerShutdown(QObject *, const QString &AManagerIdentifier)
{
    m_follow->managerGone(AManagerIdentifier);
    ListProfiles();
}

void TVimorella1::TethMangr1RequestManagerPassword(QObject *, const QString &, QString &Password)
{
    Password = SharingPassword();
}

void TVimorella1::ListProfiles()
{
    ListProfiles(QList<TTetheringProfileInfo>());
}

void TVimorella1::ListProfiles(const QList<TTetheringProfileInfo> &fresh)
{
    QList<TTetheringProfileInfo> listed;
    for (const TTetheringProfileInfo &p : TethMangr1->RemoteProfiles()) {
        if (SharingIdentity::isListedProfile(p.ProfileText))
            listed.append(p);
    }
    // A peer's text is shown with its control characters made visible; the first is chosen.
    m_peerList->setPeers(listed);
    m_peerList->setSendable(!listed.isEmpty());
    if (!listed.isEmpty()) {
        // The profiles of the list that just came are connected anew; the others' were
        // when their lists came, and one peer's list makes no requests to another peer.
        // Connect only sends the request, so a peer that is slow to answer, or never
        // does, holds up neither the walk nor the user.
        for (const TTetheringProfileInfo &p : fresh) {
            if (SharingIdentity::isListedProfile(p.ProfileText))
                TetheringAppProfile1->Connect(p);
        }
        for (const TTetheringProfileInfo &p : fresh) {
            if (SharingIdentity::isListedProfile(p.ProfileText) && followsAddress(p.ManagerIdentifier)) {
                m_followAddress.clear();
                FollowPeer(p);
                break;
            }
        }
    }
    markFollowRoles();
    ListLocalSendDevices();
}

void TVimorella1::SendPicture()
{
    TLightMaterialSource *source = MaterialForShapeIndex(SHAPE_FLG);
    const Imaging::Picture copy = source ? source->picture() : Imaging::Picture();
    if (copy.image.width() == 0 || copy.image.height() == 0) {
        ErrorReport::showMessage(QStringLiteral("Please, Select a Photo before Sending"));
        return;
    }
    if (const LocalSend::Device *device = m_peerList->currentDevice()) {
        SendPictureToLocalSend(*device);
        return;
    }
    if (!m_peerList->currentPeer())
        return;
    const TTetheringProfileInfo target = *m_peerList->currentPeer();
    // The entry's own profile text (the list shows it escaped), and the picture's path
    // as it is now, whatever the slide show does meanwhile.
    const QString description = SharingIdentity::pictureDescription(target.ProfileText, CURRENT_PATH);
    TetheringAppProfile1->Connect(target);
    ++m_peerSends;
    // Each step continues from the event loop: the PNG, made on a worker while the stage
    // keeps moving unless the Send window has made it already, then the stream.
    Imaging::whenPictureTaskDone(this, SentPicturePng(), [this, target, description](const QByteArray &png) {
        if (png.isEmpty())
            m_sentPng = QFuture<QByteArray>(); // out of memory: tried afresh next time
        try {
            TetheringAppProfile1->SendStream(target, description, png,
                                             [this](const QString &error) { PeerSendFinished(error); });
        } catch (const ETetheringException &e) {
            PeerSendFinished(QString::fromUtf8(e.what()));
        }
    });
}

void TVimorella1::PeerSendFinished(const QString &error)
{
    --m_peerSends;
    if (!error.isEmpty()) {
        // A failure of the tethering layer goes to the error report; the Send window stays.
        ErrorReport::showError(error);
        return;
    }
    if (SetSend1 && SetSend1->isVisible() && !Sending())
        SetSend1->close();
}

namespace {

bool isPictureHint(const QString &hint)
{
    return !hint.startsWith(QLatin1String("File")) && !hint.startsWith(QLatin1String("Media"));
}

} // namespace

void TVimorella1::TetheringAppProfile1ResourceArriving(const TRemoteResource &AResource)
{
    // A followed show's pictures are held by their hash, not shown as they come.
    if (!isPictureHint(AResource.Hint) || FollowModel::isPictureDescription(AResource.Hint))
        return;
    m_received->setMaxSide(Viewport3D->maxTextureSize());
    m_received->arriving(AResource);
}

void TVimorella1::TetheringAppProfile1ResourceReceived(QObject *, const TRemoteResource &AResource)
{
    const bool fromPhone = std::exchange(m_receivingFromPhone, false);
    if (FollowModel::isPictureDescription(AResource.Hint)) {
        m_follow->pictureReceived(AResource.From, AResource.Hint, AResource.Value);
        return;
    }
    if (!isPictureHint(AResource.Hint))
        return;
    m_received->setMaxSide(Viewport3D->maxTextureSize());
    m_received->received(AResource, fromPhone);
}
