/*
 * Builds and releases the program's windows through their global pointers, and runs the video
 * export on top of them. The export needs the stage window to exist and the event loop to be
 * running: it fills the stage's lists, stages the cube, starts the writing and returns. From then
 * on the exporter's signals print the progress and end the loop with the exit code.
 */
#include "app/Startup.h"

#include "app/CommandLine.h"
#include "app/Control.h"
#include "app/FileChoice.h"
#include "models/VideoExport.h"
#include "help/HelpWin.h"
#include "internet/GetUrl.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

void CreateWindows()
{
    // The order carries dependencies: the Tools window shows the stage's show, and the
    // Help window places itself by the stage window.
    Control1 = new TControl1();
    Vimorella1 = new TVimorella1();
    Control1->WatchShow(Vimorella1->Show());
    GetUrl1 = new TGetUrl1();
    SetSend1 = new TSetSend1();
    HelpWin1 = new THelpWin1();
}

void DestroyWindows()
{
    delete HelpWin1;
    HelpWin1 = nullptr;
    delete SetSend1;
    SetSend1 = nullptr;
    delete GetUrl1;
    GetUrl1 = nullptr;
    delete Vimorella1;
    Vimorella1 = nullptr;
    delete Control1;
    Control1 = nullptr;
}

void ExportVideoAndQuit(const CommandLine &commandLine)
{
    TVimorella1 *stage = Vimorella1;
    // The lists are the video's only: the show does not step and the music does not play.
    stage->Timer1->stop();
    stage->Timer2->stop();
    const FileChoice::Sorted chosen =
        FileChoice::sortChosen(FileChoice::expandFolders(commandLine.paths, commandLine.recursive),
                               int(stage->PICTURE_ARR.size()), int(stage->MUSIC_ARR.size()));
    for (const QString &p : chosen.pictures)
        stage->PICTURE_ARR[size_t(stage->PICTURE_CTN++)] = p;
    for (const QString &m : chosen.music)
        stage->MUSIC_ARR[size_t(stage->MUSIC_CTN++)] = m;
    stage->Cube1DblClick();
    QString error;
    if (!stage->ExportVideo(commandLine.exportVideo, commandLine.exportSize, commandLine.exportFps, &error)) {
        std::fprintf(stderr, "vimorella: %s\n", error.toLocal8Bit().constData());
        // exit() only acts on a running event loop, which is why main calls this function from a
        // timer.
        QCoreApplication::exit(1);
        return;
    }
    // A line for each tenth of the video.
    auto lastTenth = std::make_shared<int>(-1);
    // The last tenth is held by a shared pointer because the signals arrive after this function
    // has returned. Starting at -1 lets the 0% line print; 37 of 120 gives tenth 3, printed once
    // as 30%. A total of 0 counts as tenth 0, which avoids dividing by zero.
    QObject::connect(stage->VideoExporter(), &VideoExport::progress, stage, [lastTenth](qint64 done, qint64 total, double left) {
        const int tenth = total > 0 ? int(10 * done / total) : 0;
        if (tenth == *lastTenth)
            return;
        *lastTenth = tenth;
        std::fprintf(stderr, "vimorella: %d%% of the video, about %.0f s left\n", tenth * 10, qMax(0.0, left));
    });
    QObject::connect(stage->VideoExporter(), &VideoExport::finished, stage, [](bool ok, const QString &message) {
        std::fprintf(stderr, "vimorella: %s\n", message.toLocal8Bit().constData());
        QCoreApplication::exit(ok ? 0 : 1);
    });
}
