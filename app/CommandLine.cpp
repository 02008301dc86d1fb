/*
 * Turns the program's arguments into one CommandLine value without needing a window or an event
 * loop. A single left-to-right pass takes each argument as an option, an option's value or a path,
 * and the first bad one ends the pass with a Fail result. What depends on the whole line is
 * checked afterwards: help and version return first, then the size and rate options are matched
 * against the export, then the paths are looked up on disk. Paths become absolute only once all of
 * them have passed.
 */
#include "app/CommandLine.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {
// Usage errors and missing files exit differently, so a script can tell them apart.
constexpr int UsageExit = 2;
constexpr int MissingExit = 1;
}

QString CommandLine::usage()
{
    // The defaults and ranges in this text (1280x720, 30, 1 to 120, 1 to 360) are written out by
    // hand, so a change to the checks in parse or to the header's initial values has to be
    // repeated here.
    return QStringLiteral(
        "Usage: vimorella [--recursive] [--localsend] [--follow HOST[:PORT]]\n"
        "                 [--display-time SECONDS] [FILE|FOLDER]...\n"
        "       vimorella --export-video OUT.mp4 [--size WxH] [--fps N]\n"
        "                 [--display-time SECONDS] [FILE|FOLDER]...\n"
        "A 3D slide show: pictures on turning shapes, with music.\n"
        "\n"
        "Files and folders named here open as if chosen with Open: pictures (bmp, ico, jpg,\n"
        "jpeg, png, gif, tif, wmp) become the slide show, music (mp3, wma, wav, mid, rmi,\n"
        "mp4) plays in order. A folder gives its pictures and music sorted by name.\n"
        "\n"
        "  -r, --recursive  also take the pictures and music of sub-folders\n"
        "      --localsend  receive pictures from LocalSend apps for this run\n"
        "      --export-video OUT.mp4  write the show (pictures, staged cube, motion,\n"
        "                   transition, music) as an H.264/AAC video and exit\n"
        "      --size WxH   the video's size, even numbers (1280x720)\n"
        "      --fps N      the video's frames a second, 1 to 120 (30)\n"
        "      --display-time SECONDS\n"
        "                   how long each picture stays (1 to 360, as in the Tools window)\n"
        "      --follow HOST[:PORT]\n"
        "                   show what the instance there shows (as vimorella-send --list\n"
        "                   names it), until it goes; then this show comes back\n"
        "  -h, --help       show this text and exit\n"
        "  -v, --version    show the version and exit\n");
}

QString CommandLine::versionText()
{
    return QStringLiteral("vimorella %1\n").arg(QStringLiteral(VIMORELLA_VERSION));
}

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine cl;
    // Fills the shared result and hands back a copy, so a caller can write `return fail(...)` in
    // one step. Paths collected so far are dropped; other options already read keep their values,
    // so action has to be looked at first.
    auto fail = [&cl](const QString &message, int code) {
        cl.action = Action::Fail;
        cl.message = message;
        cl.exitCode = code;
        cl.paths.clear();
        return cl;
    };
    bool optionsEnded = false;
    bool sizeOrFps = false;
    const auto usageError = [&fail](const QString &what) {
        return fail(QStringLiteral("vimorella: %1\nTry 'vimorella --help' for more information.").arg(what), UsageExit);
    };
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        // A lone "-" is not an option and goes on to the paths. After "--" everything does, which
        // is how a file called "-a.png" can be named.
        if (!optionsEnded && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            // The options that take the next argument as their value.
            if (arg == QLatin1String("--export-video") || arg == QLatin1String("--size") || arg == QLatin1String("--fps")) {
                if (i + 1 >= arguments.size())
                    return usageError(QStringLiteral("option '%1' needs a value").arg(arg));
                // Advancing i consumes the value, so the loop does not see it again as a path or
                // an option. With "--fps 24 a.png", 24 is taken here and a.png is the next
                // argument read.
                const QString value = arguments.at(++i);
                if (arg == QLatin1String("--export-video")) {
                    if (value.isEmpty())
                        return usageError(QStringLiteral("option '--export-video' needs a file name"));
                    cl.exportVideo = QFileInfo(value).absoluteFilePath();
                    continue;
                }
                sizeOrFps = true;
                if (arg == QLatin1String("--size")) {
                    static const QRegularExpression form(QStringLiteral("^([0-9]{2,5})x([0-9]{2,5})$"));
                    const QRegularExpressionMatch m = form.match(value);
                    // A text that does not match becomes 0x0 and falls to the same range test as a
                    // size that is too small. "1280x720" passes, "1281x720" fails on the odd
                    // width, and "1280*720" fails as 0x0. Five digits at most keep toInt within
                    // range.
                    const int w = m.hasMatch() ? m.captured(1).toInt() : 0;
                    const int h = m.hasMatch() ? m.captured(2).toInt() : 0;
                    if (w < 16 || h < 16 || w > 7680 || h > 4320 || w % 2 || h % 2)
                        return usageError(QStringLiteral("--size takes WIDTHxHEIGHT, even numbers from 16x16 to "
                                                         "7680x4320, not '%1'").arg(value));
                    cl.exportSize = QSize(w, h);
                } else {
                    bool ok = false;
                    const int fps = value.toInt(&ok);
                    if (!ok || fps < 1 || fps > 120)
                        return usageError(QStringLiteral("--fps takes a whole number from 1 to 120, not '%1'").arg(value));
                    cl.exportFps = fps;
                }
                continue;
            }
            if (arg == QLatin1String("--")) {
                optionsEnded = true;
            } else if (arg == QLatin1String("--recursive") || arg == QLatin1String("-r")) {
                cl.recursive = true;
            } else if (arg == QLatin1String("--localsend")) {
                cl.localSend = true;
            } else if (arg == QLatin1String("--display-time")) {
                bool ok = false;
                // Looks ahead without moving i. A missing value leaves ok false, so it is refused
                // together with text that is no number; i moves on only after the value is
                // accepted.
                const int seconds = i + 1 < arguments.size() ? arguments.at(i + 1).toInt(&ok) : 0;
                if (!ok || seconds < 1 || seconds > 360)
                    return fail(QStringLiteral("vimorella: --display-time needs whole seconds from 1 to 360"),
                                UsageExit);
                ++i;
                cl.displaySeconds = seconds;
            } else if (arg == QLatin1String("--follow") || arg.startsWith(QLatin1String("--follow="))) {
                const bool inline_ = arg.startsWith(QLatin1String("--follow="));
                if (!inline_ && i + 1 >= arguments.size())
                    return fail(QStringLiteral("vimorella: --follow needs HOST or HOST:PORT"), UsageExit);
                // "--follow=" is nine characters long, so mid(9) leaves just the address. An empty
                // rest, or a next argument that starts with a dash, as in "--follow --recursive",
                // is refused below.
                cl.follow = inline_ ? arg.mid(9) : arguments.at(++i);
                if (cl.follow.isEmpty() || cl.follow.startsWith(QLatin1Char('-')))
                    return fail(QStringLiteral("vimorella: --follow needs HOST or HOST:PORT"), UsageExit);
            } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
                cl.action = Action::Help;
            } else if (arg == QLatin1String("--version") || arg == QLatin1String("-v")) {
                // Help wins over version in whichever order the two are given.
                if (cl.action != Action::Help)
                    cl.action = Action::Version;
            } else {
                return fail(QStringLiteral("vimorella: unknown option '%1'\n"
                                           "Try 'vimorella --help' for more information.").arg(arg),
                            UsageExit);
            }
            continue;
        }
        cl.paths << arg;
    }
    // Returning before the disk checks lets "--help nosuchfile" still print the help with exit
    // code 0.
    if (cl.action != Action::Run) {
        cl.paths.clear();
        return cl;
    }
    // This has to wait for the end of the pass, because --size may stand before --export-video.
    if (sizeOrFps && cl.exportVideo.isEmpty())
        return usageError(QStringLiteral("--size and --fps go with --export-video"));
    for (const QString &path : std::as_const(cl.paths)) {
        const QFileInfo info(path);
        if (!info.exists())
            return fail(QStringLiteral("vimorella: no such file or folder: %1").arg(path), MissingExit);
        if (!info.isReadable())
            return fail(QStringLiteral("vimorella: cannot read: %1").arg(path), MissingExit);
    }
    // Absolute, as the Open dialog gives them; the current folder may change later.
    for (QString &path : cl.paths)
        path = QFileInfo(path).absoluteFilePath();
    return cl;
}
