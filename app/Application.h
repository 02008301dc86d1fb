#pragma once

#include <QApplication>
#include <QThreadPool>

// The application object. An exception that escapes an event handler is shown in the
// standard error report and the program goes on, as users of the program expect.
class TApplication : public QApplication
{
public:
    TApplication(int &argc, char **argv);
    ~TApplication() override;
    bool notify(QObject *receiver, QEvent *event) override;

private:
    // Pictures are decoded, scaled and encoded here; waited for when the program ends.
    QThreadPool m_pictures;
};
