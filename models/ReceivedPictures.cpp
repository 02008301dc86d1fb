#include "ReceivedPictures.h"

#include "models/PictureLoader.h"

#include "platform/imaging/PictureTask.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/tethering/TetheringIncoming.h"

#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>

namespace {

// Arriving pictures decoded at once, in all and from one sender, and decodes waiting for
// a thread of the pool; beyond them a picture is decoded once it has come whole.
constexpr int kArrivingKept = 4;
constexpr int kArrivingPerSender = 2;
constexpr int kArrivalsQueued = 8;

// What the tethering layer hands out while a stream arrives, as the decoder reads it.
class StreamBytes : public Imaging::ArrivingBytes
{
public:
    explicit StreamBytes(std::shared_ptr<const TIncomingStream> stream) : m_stream(std::move(stream)) {}
    qint64 size() const override { return m_stream->size(); }
    qint64 waitFor(qint64 count) const override { return m_stream->waitFor(count); }
    const char *data() const override { return m_stream->data(); }
    QByteArray bytes() const override { return m_stream->bytes(); }

private:
    std::shared_ptr<const TIncomingStream> m_stream;
};

} // namespace

// A decode on the arrival pool holds its stream only once it runs: one still queued
// holds nothing, and one taken off the list before it runs never does.
struct ReceivedPictures::ArrivalJob
{
    QMutex mutex;
    bool started = false;
    bool cancelled = false;
    std::weak_ptr<const TIncomingStream> stream;
    std::shared_ptr<std::atomic<int>> queued;

    // The pool's side: the stream, or none when the decode was called off first.
    std::shared_ptr<const TIncomingStream> start()
    {
        QMutexLocker lock(&mutex);
        if (cancelled)
            return {};
        started = true;
        return stream.lock();
    }
    // The receiver's side: false when it had not started, and now never will.
    bool keep()
    {
        QMutexLocker lock(&mutex);
        cancelled = cancelled || !started;
        return started;
    }
};

ReceivedPictures::ReceivedPictures(PictureLoader *loader, QThreadPool *arrivals, QObject *parent)
    : QObject(parent), m_loader(loader), m_arrivals(arrivals), m_queued(std::make_shared<std::atomic<int>>(0))
{
}

ReceivedPictures::~ReceivedPictures() = default;

void ReceivedPictures::arriving(const TRemoteResource &resource)
{
    if (!resource.Arrival)
        return;
    // A stream that stops short just fails its decode.
    m_arriving.removeIf([](const ArrivingPicture &a) {
        const auto stream = a.stream.lock();
        return !stream || stream->stopped();
    });
    // Room is made from the same sender first, so one sender cannot take the others' turns.
    const QString sender = resource.From.ManagerIdentifier;
    auto dropFirst = [this](const std::function<bool(const ArrivingPicture &)> &which) {
        for (qsizetype i = 0; i < m_arriving.size(); ++i) {
            if (which(m_arriving.at(i))) {
                m_arriving.takeAt(i).job->keep(); // decoded again from its bytes if it does come whole
                return;
            }
        }
    };
    const auto fromSender = [&sender](const ArrivingPicture &a) { return a.sender == sender; };
    if (std::count_if(m_arriving.cbegin(), m_arriving.cend(), fromSender) >= kArrivingPerSender)
        dropFirst(fromSender);
    while (m_arriving.size() >= kArrivingKept)
        dropFirst([](const ArrivingPicture &) { return true; });
    // The pool's threads may all wait on slow streams: what cannot start soon is not queued.
    if (m_queued->load() >= kArrivalsQueued)
        return;
    auto job = std::make_shared<ArrivalJob>();
    job->stream = resource.Arrival;
    job->queued = m_queued;
    const int maxSide = m_maxSide;
    ++*m_queued;
    QFuture<Imaging::Picture> picture = QtConcurrent::run(m_arrivals, [job, maxSide] {
        --*job->queued;
        const std::shared_ptr<const TIncomingStream> stream = job->start();
        Imaging::Picture picture;
        if (!stream || !Imaging::preparePictureArriving(StreamBytes(stream), &picture, maxSide))
            return Imaging::Picture();
        return picture;
    });
    m_arriving.append({resource.Arrival, picture, job, sender});
}

void ReceivedPictures::received(const TRemoteResource &resource, bool fromPhone)
{
    // One received picture decodes at a time; of those that come meanwhile only the
    // newest waits, as it would win anyway. A sender faster than the decoding so holds
    // two of them, not a pile of decoded textures.
    if (m_decoding) {
        if (!m_waiting)
            m_loader->otherStarted(); // waiting counts as loading
        m_waiting = resource;
        m_waitingFromPhone = fromPhone;
        return;
    }
    receive(resource, fromPhone);
}

void ReceivedPictures::receiveWaiting()
{
    if (m_decoding || !m_waiting)
        return;
    const TRemoteResource next = *std::exchange(m_waiting, std::nullopt);
    m_loader->otherEnded(false);
    receive(next, m_waitingFromPhone);
}

void ReceivedPictures::receive(const TRemoteResource &resource, bool fromPhone)
{
    // Decoded already while it arrived, or still decoding.
    QFuture<Imaging::Picture> arriving;
    for (int i = 0; resource.Arrival && i < m_arriving.size(); ++i) {
        if (m_arriving.at(i).stream.lock() == resource.Arrival) {
            const ArrivingPicture taken = m_arriving.takeAt(i);
            // Not begun yet: the bytes are whole, so the usual decode serves.
            if (taken.job->keep())
                arriving = taken.picture;
            break;
        }
    }

    const QList<TLightMaterialSource *> targets = m_targets ? m_targets() : QList<TLightMaterialSource *>();
    if (targets.isEmpty()) {
        emit shown();
        return;
    }

    // Decoded at the drawn size on a worker, so a large picture never stops the stage; a
    // newer picture for the same material wins over one still decoding.
    QList<quint64> reservations;
    for (TLightMaterialSource *m : targets)
        reservations.append(m->reservePicture());
    struct Received {
        QList<Imaging::Picture> pictures;   // one for each target, or none when it does not decode
        QString damage;                     // why not
    };
    const QString name = resource.Hint.section(QLatin1Char('|'), 1, -1);
    auto apply = [this, targets, reservations, fromPhone, name](const Received &received) {
        m_loader->otherEnded();
        m_decoding = false;
        if (m_waiting)
            QMetaObject::invokeMethod(this, &ReceivedPictures::receiveWaiting, Qt::QueuedConnection);
        // Not a picture we read: nothing changes.
        if (received.pictures.isEmpty()) {
            if (fromPhone && !received.damage.isEmpty())
                emit damaged(name, received.damage);
            return;
        }
        for (int i = 0; i < targets.size(); ++i)
            targets.at(i)->setReservedTexture(reservations.at(i), received.pictures.at(i));
        emit shown();
    };
    m_loader->otherStarted();
    m_decoding = true;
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
    const QByteArray data = resource.Value;
    const int maxSide = m_maxSide;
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
