#include "app/Application.h"

#include "app/ErrorReport.h"

#include <exception>

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    // No display name: Qt would add it to every window's caption on X11 and Wayland, and
    // the captions are the windows' own ("Tools", "Vimorella 4").
    setApplicationName(QStringLiteral("Vimorella"));
    setOrganizationName(QStringLiteral("Vimorella"));
    setApplicationVersion(QStringLiteral("4.0"));
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ErrorReport::showError(QString::fromUtf8(e.what()));
    } catch (...) {
        ErrorReport::showError(QStringLiteral("Unknown error"));
    }
    return false;
}
