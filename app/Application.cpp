#include "app/Application.h"

#include "app/ErrorReport.h"
#include "platform/imaging/Imaging.h"

#include <QThread>

#include <algorithm>

#include <exception>

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    Imaging::keepPictureMemory();
    // At least two, so a slow picture (a JPEG XR helper run, a huge PNG) does not hold
    // up the next one on a small machine.
    m_pictures.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    Imaging::setPicturePool(&m_pictures);
    // No display name: Qt would add it to every window's caption on X11 and Wayland, and
    // the captions are the windows' own ("Tools", "Vimorella 4").
    setApplicationName(QStringLiteral("Vimorella"));
    setOrganizationName(QStringLiteral("Vimorella"));
    setApplicationVersion(QStringLiteral("4.0"));
}

TApplication::~TApplication()
{
    m_pictures.waitForDone();
    Imaging::setPicturePool(nullptr);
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
