#pragma once

#include <QString>

// How this program is known on the network: the manager text peers pair with, and the
// start of the profile texts that peer lists show.
inline const QString kManagerText = QStringLiteral("Vimorella");
inline const QString kProfilePrefix = QStringLiteral("VimorellaApp1");
