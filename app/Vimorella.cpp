#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/Control.h"
#include "app/Startup.h"
#include "stage/VimorellaM.h"

#include <QSpinBox>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Read before the application object exists, so --help, --version and mistakes need
    // no display.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = CommandLine::parse(arguments);
    switch (commandLine.action) {
    case CommandLine::Action::Help:
        std::fputs(CommandLine::usage().toLocal8Bit().constData(), stdout);
        return commandLine.exitCode;
    case CommandLine::Action::Version:
        std::fputs(CommandLine::versionText().toLocal8Bit().constData(), stdout);
        return commandLine.exitCode;
    case CommandLine::Action::Fail:
        std::fprintf(stderr, "%s\n", commandLine.message.toLocal8Bit().constData());
        return commandLine.exitCode;
    case CommandLine::Action::Run:
        break;
    }

    TApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);   // closing the Tools window ends the program
    CreateWindows();
    if (commandLine.displaySeconds > 0)
        Control1->SpinBox2->setValue(commandLine.displaySeconds);
    if (!commandLine.exportVideo.isEmpty()) {
        // A script's run: no window is shown and nothing plays.
        QTimer::singleShot(0, Vimorella1, [&commandLine] { ExportVideoAndQuit(commandLine); });
        const int rc = app.exec();
        DestroyWindows();
        return rc;
    }
    if (commandLine.localSend)
        Vimorella1->ReceiveFromLocalSendThisRun();
    Control1->show();
    if (!commandLine.follow.isEmpty())
        QTimer::singleShot(0, Vimorella1, [&commandLine] { Vimorella1->FollowAddress(commandLine.follow); });
    // From inside the event loop, so an error on the way reaches the error report.
    if (!commandLine.paths.isEmpty())
        QTimer::singleShot(0, Control1, [&commandLine] {
            Control1->OpenPaths(commandLine.paths, commandLine.recursive);
        });
    const int rc = app.exec();
    DestroyWindows();
    return rc;
}
