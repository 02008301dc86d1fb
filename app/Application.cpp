#include "app/Application.h"

#include "app/ErrorReport.h"
#include "platform/BackgroundPriority.h"

#include <exception>

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    askForShortTurns();
    setApplicationName(QStringLiteral("Vimorella"));
    setApplicationDisplayName(QStringLiteral("Vimorella"));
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
