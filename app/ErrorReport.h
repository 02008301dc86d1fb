#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The one way the program talks to the user about problems: the program's own messages
// and the standard error report for errors that escape a handler. Tests switch it to
// recording so that nothing waits for a person.
class ErrorReport
{
public:
    // A message box with an OK button (the program's own messages).
    static void showMessage(const QString &text);
    // The same message in a box that nothing waits for: what ends work that went on
    // behind the user's back (a video made), with the stage going on meanwhile.
    static void showNote(const QString &text);
    // The standard error report: a message box with the error's text.
    static void showError(const QString &text);

    static void setRecording(bool on);
    static bool isRecording();
    // Texts shown since the last clear(), messages and errors alike, in order.
    static QStringList recorded();
    static void clear();
};
