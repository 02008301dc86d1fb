/*
 * Sends a URL to the replaceable opener when one is set, otherwise to the desktop.
 */
#include "app/WebLinks.h"

#include <QDesktopServices>

namespace {
WebLinks::Opener g_opener;
}

void WebLinks::setOpener(Opener opener) { g_opener = std::move(opener); }

bool WebLinks::open(const QUrl &url)
{
    if (g_opener)
        return g_opener(url);
    return QDesktopServices::openUrl(url);
}
