// The stage window's side of device sharing: finding peers, sending the current picture
// and showing pictures that peers send.
#include "stage/VimorellaM.h"
#include "stage/Receiving.h"
#include "common/SharingIdentity.h"
#include "models/PeerListModel.h"
#include "models/PictureLoader.h"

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
    const QList<TTetheringManagerInfo> paired = TethMangr1->PairedManagers();
    for (int i = int(paired.size()) - 1; i >= 0; --i)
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
}

void TVimorella1::TethMangr1EndProfilesDiscovery(QObject *, const QList<TTetheringProfileInfo> &ARemoteProfiles)
{
    ListProfiles(ARemoteProfiles);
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
    }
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

// What the tethering layer hands out while a stream arrives, as the decoder reads it.
class StreamBytes : public Imaging::ArrivingBytes
{
public:
    explicit StreamBytes(std::shared_ptr<const TIncomingStream> stream)
        : m_stream(std::move(stream))
    {
    }
    qint64 size() const override { return m_stream->size(); }
    qint64 waitFor(qint64 count) const override { return m_stream->waitFor(count); }
    const char *data() const override { return m_stream->data(); }
    QByteArray bytes() const override { return m_stream->bytes(); }

private:
    std::shared_ptr<const TIncomingStream> m_stream;
};

// Arriving pictures decoded at once, in all and from one peer, and decodes waiting for
// a thread of the pool; beyond them a picture is decoded once it has come whole.
constexpr int kArrivingKept = 4;
constexpr int kArrivingPerPeer = 2;
constexpr int kArrivalsQueued = 8;
std::atomic<int> g_arrivalsQueued{0};

bool isPictureHint(const QString &hint)
{
    return !hint.startsWith(QLatin1String("File")) && !hint.startsWith(QLatin1String("Media"));
}

} // namespace

struct TVimorella1::ArrivalJob
{
    QMutex mutex;
    bool started = false;
    bool cancelled = false;
    std::weak_ptr<const TIncomingStream> stream;

    // The pool's side: the stream, or none when the decode was called off first.
    std::shared_ptr<const TIncomingStream> start()
    {
        QMutexLocker lock(&mutex);
        if (cancelled)
            return {};
        started = true;
        return stream.lock();
    }
    // The stage's side: false when it had not started, and now never will.
    bool keep()
    {
        QMutexLocker lock(&mutex);
        cancelled = cancelled || !started;
        return started;
    }
};

void TVimorella1::TetheringAppProfile1ResourceArriving(const TRemoteResource &AResource)
{
    if (!AResource.Arrival || !isPictureHint(AResource.Hint))
        return;
    // A PNG decodes while its bytes come, so the picture is there about when its last
    // byte is; a stream that stops short just fails its decode.
    m_receiving->arriving.removeIf([](const Receiving::ArrivingPicture &a) {
        const auto stream = a.stream.lock();
        return !stream || stream->stopped();
    });
    // Room is made from the same peer first, so one peer cannot take the others' turns.
    const QString manager = AResource.From.ManagerIdentifier;
    auto dropFirst = [this](const std::function<bool(const Receiving::ArrivingPicture &)> &which) {
        for (qsizetype i = 0; i < m_receiving->arriving.size(); ++i) {
            if (which(m_receiving->arriving.at(i))) {
                m_receiving->arriving.takeAt(i).job->keep(); // decoded again from its bytes if it does come whole
                return;
            }
        }
    };
    const auto fromPeer = [&manager](const Receiving::ArrivingPicture &a) { return a.manager == manager; };
    if (std::count_if(m_receiving->arriving.cbegin(), m_receiving->arriving.cend(), fromPeer) >= kArrivingPerPeer)
        dropFirst(fromPeer);
    while (m_receiving->arriving.size() >= kArrivingKept)
        dropFirst([](const Receiving::ArrivingPicture &) { return true; });
    // The pool's threads may all wait on slow streams: what cannot start soon is not queued.
    if (g_arrivalsQueued.load() >= kArrivalsQueued)
        return;
    auto job = std::make_shared<ArrivalJob>();
    job->stream = AResource.Arrival;
    const int maxSide = Viewport3D->maxTextureSize();
    ++g_arrivalsQueued;
    QFuture<Imaging::Picture> picture = QtConcurrent::run(m_arrivals.get(), [job, maxSide] {
        --g_arrivalsQueued;
        const std::shared_ptr<const TIncomingStream> stream = job->start();
        Imaging::Picture picture;
        if (!stream || !Imaging::preparePictureArriving(StreamBytes(stream), &picture, maxSide))
            return Imaging::Picture();
        return picture;
    });
    m_receiving->arriving.append({AResource.Arrival, picture, job, manager});
}

void TVimorella1::TetheringAppProfile1ResourceReceived(QObject *, const TRemoteResource &AResource)
{
    if (!isPictureHint(AResource.Hint))
        return;
    const bool fromPhone = std::exchange(m_receivingFromPhone, false);
    // One received picture decodes at a time; of those that come meanwhile only the
    // newest waits, as it would win anyway. A peer sending pictures faster than they
    // decode so holds two of them, not a pile of decoded textures.
    if (m_receiving->decoding) {
        if (!m_receiving->waiting)
            m_loader->otherStarted(); // waiting counts as loading
        m_receiving->waiting = AResource;
        m_receiving->waitingFromPhone = fromPhone;
        return;
    }
    receivePicture(AResource, fromPhone);
}

void TVimorella1::receiveWaitingPicture()
{
    if (m_receiving->decoding || !m_receiving->waiting)
        return;
    const TRemoteResource next = *std::exchange(m_receiving->waiting, std::nullopt);
    m_loader->otherEnded(false);
    receivePicture(next, m_receiving->waitingFromPhone);
}

void TVimorella1::receivePicture(const TRemoteResource &AResource, bool fromPhone)
{
    // Decoded already while it arrived, or still decoding.
    QFuture<Imaging::Picture> arriving;
    for (int i = 0; AResource.Arrival && i < m_receiving->arriving.size(); ++i) {
        if (m_receiving->arriving.at(i).stream.lock() == AResource.Arrival) {
            const Receiving::ArrivingPicture taken = m_receiving->arriving.takeAt(i);
            // Not begun yet: the bytes are whole, so the usual decode serves.
            if (taken.job->keep())
                arriving = taken.picture;
            break;
        }
    }

    const QList<TLightMaterialSource *> targets = StagedMaterials();
    if (targets.isEmpty()) {
        Viewport3D->requestFrame();
        return;
    }

    // Decoded at the drawn size on a worker, so a large picture never stops the stage; a
    // newer picture for the same material wins over one still decoding.
    QList<quint64> reservations;
    for (TLightMaterialSource *m : targets)
        reservations.append(m->reservePicture());
    struct Received {
        QList<Imaging::Picture> pictures;   // one for each target, or none when it does not decode
        QString damage;                     // why not, for a picture from a phone
    };
    // From a phone, whose user waits to see it: a picture that does not decode is named in a
    // quiet note. From a peer: nothing is said.
    const QString name = AResource.Hint.section(QLatin1Char('|'), 1, -1);
    auto apply = [this, targets, reservations, fromPhone, name](const Received &received) {
        m_loader->otherEnded();
        m_receiving->decoding = false;
        if (m_receiving->waiting)
            QMetaObject::invokeMethod(this, &TVimorella1::receiveWaitingPicture, Qt::QueuedConnection);
        // Not a picture we read: nothing changes.
        if (received.pictures.isEmpty()) {
            if (fromPhone && !received.damage.isEmpty())
                showOverlay(tr("Cannot show %1: %2").arg(SharingIdentity::printable(name), received.damage));
            return;
        }
        for (int i = 0; i < targets.size(); ++i)
            targets.at(i)->setReservedTexture(reservations.at(i), received.pictures.at(i));
        Viewport3D->requestFrame();
    };
    m_loader->otherStarted();
    m_receiving->decoding = true;
    if (arriving.isValid()) {
        const qsizetype count = targets.size();
        Imaging::whenPictureTaskDone(this, arriving, [apply, count](const Imaging::Picture &picture) {
            Received received;
            if (!picture.isNull())
                received.pictures = QList<Imaging::Picture>(count, picture);
            apply(received);
        });
        return;
    }
    const QByteArray data = AResource.Value;
    const int maxSide = Viewport3D->maxTextureSize();
    QList<QSize> sizes;
    for (TLightMaterialSource *m : targets)
        sizes.append(m->texture().size());
    Imaging::runPictureTask(
        this,
        [data, maxSide, sizes] {
            Received received;
            if (data.isEmpty()) {
                // No bytes at all clear each texture, which keeps its size.
                for (const QSize &size : sizes) {
                    QImage cleared(size, QImage::Format_RGBA8888);
                    cleared.fill(Qt::transparent);
                    received.pictures.append(Imaging::preparedPicture(cleared, maxSide));
                }
                return received;
            }
            Imaging::Picture picture;
            if (Imaging::preparePictureData(data, &picture, maxSide, &received.damage))
                received.pictures = QList<Imaging::Picture>(sizes.size(), picture);
            return received;
        },
        apply);
}
