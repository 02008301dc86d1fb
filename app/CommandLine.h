#pragma once

#include <QString>
#include <QStringList>

// The program's command line: vimorella [--recursive] [--localsend] [--follow HOST[:PORT]]
// [--display-time SECONDS] [FILE|FOLDER]...
// Read before any window exists, so a mistake costs no start-up.
struct CommandLine
{
    enum class Action { Run, Help, Version, Fail };

    Action action = Action::Run;
    bool recursive = false;
    bool localSend = false;   // receive from LocalSend apps for this run
    int displaySeconds = 0;   // --display-time, 0 when not given
    QString follow;           // --follow: the instance whose show this one follows
    QStringList paths;   // as given, in order; each names an existing file or folder
    QString message;     // for Fail: what went wrong, one line
    int exitCode = 0;    // for Help, Version and Fail

    // `arguments` without the program name.
    static CommandLine parse(const QStringList &arguments);
    static QString usage();
    static QString versionText();
};
