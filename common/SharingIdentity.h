#pragma once
// How this program is known on the network, in one place for the program and for
// vimorella-send: the manager text peers pair with, the start of the profile texts
// that peer lists show, how a sent picture is described, the password setting and
// the pictures the receiving side reads.

#include "platform/PrintableText.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <initializer_list>

namespace SharingIdentity {

inline const QString kManagerText = QStringLiteral("Vimorella");
inline const QString kProfilePrefix = QStringLiteral("VimorellaApp1");

// The password every edition answers with unless the user sets another one under
// this settings key; kept as a setting's default, never written into a pairing.
inline const QString kPasswordKey = QStringLiteral("sharing/password");
inline const QString kDefaultPassword = QStringLiteral("8461");

inline QString password()
{
    QSettings settings;
    return settings.value(kPasswordKey, kDefaultPassword).toString();
}

// Who leads and who follows, as a profile's group says it to every paired peer: a
// leader's "leads", a follower's "follows " and its leader's manager identifier.
inline const QString kLeadsGroup = QStringLiteral("leads");
inline const QString kFollowsGroupPrefix = QStringLiteral("follows ");
// The leader a follower's group names, or empty.
inline QString followedManager(const QString &group)
{
    return group.startsWith(kFollowsGroupPrefix) ? group.mid(kFollowsGroupPrefix.size()) : QString();
}

// A remote profile is listed when its text starts with the prefix, case-sensitive.
inline bool isListedProfile(const QString &profileText)
{
    return profileText.startsWith(kProfilePrefix);
}

// "Picture", the receiving profile's text, "|", the sender's picture name.
inline QString pictureDescription(const QString &receiverProfileText, const QString &pictureName)
{
    return QStringLiteral("Picture") + receiverProfileText + QLatin1Char('|') + pictureName;
}

// The pictures the receiving side reads, recognised by their first bytes.
inline bool isReadablePicture(const QByteArray &b)
{
    auto starts = [&b](std::initializer_list<int> bytes) {
        int i = 0;
        for (int v : bytes) {
            if (i >= b.size() || quint8(b.at(i)) != v)
                return false;
            ++i;
        }
        return true;
    };
    return starts({0x47, 0x49, 0x46}) || starts({0x42, 0x4D}) || starts({0x89, 0x50, 0x4E, 0x47})
           || starts({0x49, 0x49, 0x2A}) || starts({0x4D, 0x4D, 0x2A}) || starts({0xFF, 0xD8, 0xFF, 0xE0})
           || starts({0xFF, 0xD8, 0xFF, 0xE1});
}

// Text from a peer shown to the user, control characters made visible (PrintableText.h).
inline QString printable(const QString &text)
{
    return printableText(text);
}

} // namespace SharingIdentity
