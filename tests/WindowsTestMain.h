#pragma once

// A main() for tests of the windows: the program's own application object (so an exception
// escaping a handler reaches the error report), the error report recording instead of
// showing message boxes, and the five windows created in their start-up order. Nothing is
// shown: a test shows what it needs (Control1->show() runs the start-up showing).

#include "app/Application.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"

#include <QTest>

#define VIMORELLA_WINDOWS_TEST_MAIN(TestObject)                                  \
    int main(int argc, char *argv[])                                             \
    {                                                                            \
        qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");                       \
        TApplication app(argc, argv);                                            \
        app.setQuitOnLastWindowClosed(false);                                    \
        ErrorReport::setRecording(true);                                         \
        TestObject tc;                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                               \
        return QTest::qExec(&tc, argc, argv);                                    \
    }
