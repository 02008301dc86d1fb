#include "app/CommandLine.h"

#include <QFileInfo>

namespace {
// Usage errors and missing files exit differently, so a script can tell them apart.
constexpr int UsageExit = 2;
constexpr int MissingExit = 1;
}

QString CommandLine::usage()
{
    return QStringLiteral(
        "Usage: vimorella [--recursive] [--localsend] [--follow HOST[:PORT]]\n"
        "                 [--display-time SECONDS] [FILE|FOLDER]...\n"
        "A 3D slide show: pictures on turning shapes, with music.\n"
        "\n"
        "Files and folders named here open as if chosen with Open: pictures (bmp, ico, jpg,\n"
        "jpeg, png, gif, tif, wmp) become the slide show, music (mp3, wma, wav, mid, rmi,\n"
        "mp4) plays in order. A folder gives its pictures and music sorted by name.\n"
        "\n"
        "  -r, --recursive  also take the pictures and music of sub-folders\n"
        "      --localsend  receive pictures from LocalSend apps for this run\n"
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
    auto fail = [&cl](const QString &message, int code) {
        cl.action = Action::Fail;
        cl.message = message;
        cl.exitCode = code;
        cl.paths.clear();
        return cl;
    };
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (!optionsEnded && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            if (arg == QLatin1String("--")) {
                optionsEnded = true;
            } else if (arg == QLatin1String("--recursive") || arg == QLatin1String("-r")) {
                cl.recursive = true;
            } else if (arg == QLatin1String("--localsend")) {
                cl.localSend = true;
            } else if (arg == QLatin1String("--display-time")) {
                bool ok = false;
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
                cl.follow = inline_ ? arg.mid(9) : arguments.at(++i);
                if (cl.follow.isEmpty() || cl.follow.startsWith(QLatin1Char('-')))
                    return fail(QStringLiteral("vimorella: --follow needs HOST or HOST:PORT"), UsageExit);
            } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
                cl.action = Action::Help;
            } else if (arg == QLatin1String("--version") || arg == QLatin1String("-v")) {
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
    if (cl.action != Action::Run) {
        cl.paths.clear();
        return cl;
    }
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
