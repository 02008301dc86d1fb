#pragma once

#include <QUrl>
#include <functional>

// Opens a web page in the user's browser. Tests replace the opener.
namespace WebLinks {
using Opener = std::function<bool(const QUrl &)>;
void setOpener(Opener opener);   // an empty opener restores the desktop's
bool open(const QUrl &url);
}
