#include "app/Application.h"
#include "app/Control.h"
#include "app/Startup.h"

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);   // closing the Tools window ends the program
    CreateWindows();
    Control1->show();
    const int rc = app.exec();
    DestroyWindows();
    return rc;
}
