// The stage window's side of device sharing: finding peers, sending the current picture
// and showing pictures that peers send.
#include "stage/VimorellaM.h"
#include "stage/SharingIdentity.h"

#include "app/ErrorReport.h"
#include "sharing/SetSend.h"

#include "platform/imaging/Imaging.h"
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
#include "platform/tethering/TTetheringManager.h"
#include "platform/widgets/TCornerButton.h"

#include <QComboBox>
#include <QPushButton>

QList<TTetheringProfileInfo> TVimorella1::PeerProfiles() const { return m_peerProfiles; }

void TVimorella1::FindList()
{
    SetSend1->CMBUSERS->clear();
    m_peerProfiles.clear();
    SetSend1->SendPictBtn->setEnabled(false);
    const QList<TTetheringManagerInfo> paired = TethMangr1->PairedManagers();
    for (int i = int(paired.size()) - 1; i >= 0; --i)
        TethMangr1->UnPairManager(paired.at(i));
    TethMangr1->DiscoverManagers(TetheringDefaultDiscoveryTimeoutMs, TSetSend1::DiscoveryTargetText(TethMangr1->discoveryTargets()));
}

void TVimorella1::TethMangr1EndManagersDiscovery(QObject *, const QList<TTetheringManagerInfo> &ARemoteManagers)
{
    for (const TTetheringManagerInfo &m : ARemoteManagers)
        if (m.ManagerText == kManagerText)
            TethMangr1->PairManager(m);
    if (!ARemoteManagers.isEmpty())
        SetSend1->SendPictBtn->setEnabled(true);
}

void TVimorella1::TethMangr1EndProfilesDiscovery(QObject *, const QList<TTetheringProfileInfo> &)
{
    ListProfiles();
}

void TVimorella1::TethMangr1RemoteManagerShutdown(QObject *, const QString &)
{
    ListProfiles();
}

void TVimorella1::TethMangr1RequestManagerPassword(QObject *, const QString &, QString &Password)
{
    Password = SharingPassword();
}

void TVimorella1::ListProfiles()
{
    SetSend1->CMBUSERS->clear();
    m_peerProfiles.clear();
    SetSend1->SendPictBtn->setEnabled(false);
    for (const TTetheringProfileInfo &p : TethMangr1->RemoteProfiles()) {
        if (p.ProfileText.size() >= kProfilePrefix.size() && p.ProfileText.left(kProfilePrefix.size()) == kProfilePrefix) {
            SetSend1->CMBUSERS->addItem(p.ProfileText);
            m_peerProfiles.append(p);
        }
    }
    if (m_peerProfiles.isEmpty())
        return;
    SetSend1->CMBUSERS->setCurrentIndex(0);
    // Each listed profile is connected anew; one that does not answer does not stop the walk.
    const QList<TTetheringProfileInfo> peers = m_peerProfiles;
    for (const TTetheringProfileInfo &p : peers)
        TetheringAppProfile1->Connect(p);
    SetSend1->SendPictBtn->setEnabled(true);
}

void TVimorella1::SendPicture()
{
    TLightMaterialSource *source = MaterialForShapeIndex(SHAPE_FLG);
    const QImage copy = source ? source->texture() : QImage();
    if (copy.width() == 0 || copy.height() == 0) {
        ErrorReport::showMessage(QStringLiteral("Please, Select a Photo before Sending"));
        return;
    }
    const int index = SetSend1->CMBUSERS->currentIndex();
    if (index < 0 || index >= m_peerProfiles.size())
        return;
    const TTetheringProfileInfo target = m_peerProfiles.at(index);
    const QString entryText = SetSend1->CMBUSERS->itemText(index);
    TetheringAppProfile1->Connect(target);
    const QByteArray png = Imaging::encodePng(copy);
    const QString description = QStringLiteral("Picture") + entryText + QLatin1Char('|') + CURRENT_PATH;
    // A failure of the tethering layer escapes to the error report; the Send window stays.
    TetheringAppProfile1->SendStream(target, description, png);
}

void TVimorella1::TetheringAppProfile1ResourceReceived(QObject *, const TRemoteResource &AResource)
{
    if (AResource.Hint.startsWith(QLatin1String("File")) || AResource.Hint.startsWith(QLatin1String("Media")))
        return;

    QList<TLightMaterialSource *> targets;
    TObject3D *staged = StagedShape();
    if (staged == Cube1) targets = {LightMaterialSource1};
    else if (staged == Sphere1) targets = {LightMaterialSource2};
    else if (staged == RoundCube1) targets = {LightMaterialSource4};
    else if (staged == Cone1) targets = {LightMaterialSource3};
    else if (staged == Plane1) targets = {LightMaterialSource5};
    else if (staged == Disk1) targets = {LightMaterialSource6};
    else if (staged == Text3D1) targets = {LightMaterialSource7, LightMaterialSource2, LightMaterialSource3};

    if (!targets.isEmpty()) {
        QImage picture;
        bool wasEmpty = false;
        if (!Imaging::loadPictureData(AResource.Value, &picture, Viewport3D->maxTextureSize(), nullptr, &wasEmpty)) {
            if (!wasEmpty)
                return;   // not a picture we read: nothing changes and nothing is said
            // No bytes at all clear each texture, which keeps its size.
            for (TLightMaterialSource *m : targets) {
                QImage cleared(m->texture().size(), QImage::Format_ARGB32);
                cleared.fill(Qt::transparent);
                m->setTexture(cleared);
            }
        } else {
            for (TLightMaterialSource *m : targets)
                m->setTexture(picture);
        }
    }
    Viewport3D->update();
}
