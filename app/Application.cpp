#include "app/Application.h"

#include "app/ErrorReport.h"
#include "platform/BackgroundPriority.h"
#include "platform/imaging/Imaging.h"

#include <QThread>

#include <algorithm>

#include <exception>

namespace {

// Set before Qt opens its display connection. On X11 the stage's frames go to the server
// from memory of the view's own (FramePresenter); what Qt still paints is widgets, small
// areas. Qt shares its backing store's memory with the server only by waiting for the
// server before every paint over an area it sent before, a round trip that lasts as long
// as the server waits for a core; sent as copies, those paints never wait. A setting the
// user made stands.
int &beforeDisplay(int &argc)
{
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    return argc;
}

} // namespace

TApplication::TApplication(int &argc, char **argv)
    : QApplication(beforeDisplay(argc), argv)
{
    askForShortTurns();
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
