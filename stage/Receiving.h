#pragma once
// What the stage holds of the pictures that peers and phones send it, for its own .cpp
// files only.

#include "stage/VimorellaM.h"

#include "platform/imaging/Imaging.h"
#include "platform/tethering/TetheringIncoming.h"
#include "platform/tethering/TetheringTypes.h"

#include <QFuture>
#include <QList>

#include <memory>
#include <optional>

struct TVimorella1::Receiving
{
    // Peers' streams that decode while they arrive, newest last; each is shown only
    // once its stream has come whole and been taken. Not kept alive from here: a stream
    // that stops short lets go of its memory once its decode gives up.
    // A decode on the arrival pool holds its stream only once it runs: one still queued
    // holds nothing, and one taken off the list before it runs never does.
    struct ArrivingPicture
    {
        std::weak_ptr<const TIncomingStream> stream;
        QFuture<Imaging::Picture> picture;
        std::shared_ptr<ArrivalJob> job;
        QString manager; // the peer it comes from
    };
    QList<ArrivingPicture> arriving;
    // One received picture decoding, the newest of the others waiting.
    bool decoding = false;
    std::optional<TRemoteResource> waiting;
    bool waitingFromPhone = false;
};
