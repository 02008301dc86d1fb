#include "app/Startup.h"

#include "app/Control.h"
#include "help/HelpWin.h"
#include "internet/GetUrl.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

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
