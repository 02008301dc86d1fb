#pragma once
// A send to a peer run to its end and told as a caller that waited for it would see it:
// true, or the reason thrown as the tethering layer's exception.

#include "platform/tethering/TTetheringAppProfile.h"

#include <QTest>

#include <memory>
#include <optional>

inline bool sendAndWait(TTetheringAppProfile &profile, const TTetheringProfileInfo &target,
                        const QString &description, const QByteArray &stream)
{
    auto error = std::make_shared<std::optional<QString>>();
    profile.SendStream(target, description, stream, [error](const QString &why) { *error = why; });
    if (!QTest::qWaitFor([&] { return error->has_value(); }, 120000))
        throw ETetheringException("the send ended with no outcome");
    if (!(*error)->isEmpty())
        throw ETetheringException((*error)->toStdString());
    return true;
}
