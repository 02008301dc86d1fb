#pragma once
// Pictures that peers and phones send, on their way to the staged shape's materials:
// decoded while their bytes arrive (within bounds, so no sender can pile work up), one
// whole picture decoding at a time with only the newest of the others waiting, and the
// result put on the materials that are staged when its turn comes, a newer picture
// winning over an older one still decoding.

#include "platform/imaging/Imaging.h"
#include "platform/tethering/TetheringTypes.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class PictureLoader;
class QThreadPool;
class TLightMaterialSource;
class TIncomingStream;

class ReceivedPictures : public QObject
{
    Q_OBJECT
public:
    // Arriving streams decode on `arrivals` (owned by the caller, which waits for it
    // after ending the streams); the loader counts what is under way.
    ReceivedPictures(PictureLoader *loader, QThreadPool *arrivals, QObject *parent = nullptr);
    ~ReceivedPictures() override;

    using Targets = std::function<QList<TLightMaterialSource *>()>;
    // The materials a picture goes on, asked when its turn comes.
    void setTargets(Targets targets) { m_targets = std::move(targets); }
    // The largest side a picture is made ready at (the view's texture limit).
    void setMaxSide(int maxSide) { m_maxSide = maxSide; }

    // A picture's stream has begun: it decodes while its bytes come, so the picture is
    // there about when its last byte is. At most 4 at once, 2 from one sender and 8
    // waiting for a thread; beyond them a picture decodes once it has come whole.
    void arriving(const TRemoteResource &resource);
    // A picture has come whole (Value, or the stream that `arriving` saw). `fromPhone`:
    // a picture that does not decode is named by damaged(); from a peer nothing is said.
    void received(const TRemoteResource &resource, bool fromPhone);

    // Streams decoding while they arrive, and whether a whole picture decodes or waits.
    int arrivingCount() const { return int(m_arriving.size()); }
    bool busy() const { return m_decoding; }

signals:
    // A picture was put on the materials, or there was nothing staged to put it on.
    void shown();
    // A picture from a phone did not decode: its name as sent, and why.
    void damaged(const QString &name, const QString &why);

private:
    struct ArrivalJob;
    struct ArrivingPicture
    {
        std::weak_ptr<const TIncomingStream> stream;
        QFuture<Imaging::Picture> picture;
        std::shared_ptr<ArrivalJob> job;
        QString sender;
    };
    void receiveWaiting();
    void receive(const TRemoteResource &resource, bool fromPhone);

    PictureLoader *m_loader;
    QThreadPool *m_arrivals;
    Targets m_targets;
    int m_maxSide = 16384;
    // Streams that decode while they arrive, newest last; each is shown only once its
    // stream has come whole and been taken. Not kept alive from here: a stream that stops
    // short lets go of its memory once its decode gives up.
    QList<ArrivingPicture> m_arriving;
    bool m_decoding = false;
    std::optional<TRemoteResource> m_waiting;
    bool m_waitingFromPhone = false;
    // Decodes queued on the pool and not begun; they count it down when they begin.
    std::shared_ptr<std::atomic<int>> m_queued;
};
