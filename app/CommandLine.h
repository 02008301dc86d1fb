#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

// The program's command line: vimorella [--recursive] [--localsend] [--follow HOST[:PORT]]
// [--display-time SECONDS] [FILE|FOLDER]...
// or, to write the show as a video and end:
// vimorella --export-video OUT.mp4 [--size WxH] [--fps N] [--recursive] [FILE|FOLDER]...
// Read before any window exists, so a mistake costs no start-up.
struct CommandLine
{
    enum class Action { Run, Help, Version, Fail };

    Action action = Action::Run;
    bool recursive = false;
    bool localSend = false;   // receive from LocalSend apps for this run
    QString exportVideo;     // the video to write (absolute), or empty
    QSize exportSize{1280, 720};
    int exportFps = 30;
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
