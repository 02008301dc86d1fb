#pragma once

#include <QApplication>

// The application object. An exception that escapes an event handler is shown in the
// standard error report and the program goes on, as users of the program expect.
class TApplication : public QApplication
{
public:
    TApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
