// vimorella-send: a command-line peer. Finds the running instances, pairs with
// them and sends one picture to each of their application profiles, as another
// instance's Send button would; or lists what it finds.

#include "TTetheringAppProfile.h"
#include "TTetheringManager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QSet>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <functional>

namespace {

// A manager is paired with only when its text equals this exactly; a profile needs only to start
// with the prefix below.
const QString ManagerText = QStringLiteral("Vimorella");
const QString ProfilePrefix = QStringLiteral("VimorellaApp1");
// Handshake (2 s) plus profile discovery (5 s), with room to spare.
constexpr int PairingWaitMs = 8000;

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// Returns the code it was given, so main can report and leave in one statement. Code 2 means bad
// arguments or an unusable input file, 1 means the network part did not succeed.
int fail(int code, const QString &message)
{
    err() << "vimorella-send: " << message << Qt::endl;
    return code;
}

// The receiving program reads only these, recognised by their first bytes.
bool isAcceptedPicture(const QByteArray &b)
{
    // Compares the leading bytes in order. Data shorter than the pattern does not match, so an
    // empty file is refused.
    auto starts = [&b](std::initializer_list<int> bytes) {
        int i = 0;
        for (int v : bytes) {
            if (i >= b.size() || quint8(b.at(i)) != v)
                return false;
            ++i;
        }
        return true;
    };
    return starts({0x47, 0x49, 0x46}) || starts({0x42, 0x4D}) || starts({0x89, 0x50, 0x4E, 0x47})
           || starts({0x49, 0x49, 0x2A}) || starts({0x4D, 0x4D, 0x2A}) || starts({0xFF, 0xD8, 0xFF, 0xE0})
           || starts({0xFF, 0xD8, 0xFF, 0xE1});
}

// Runs the event loop until done() holds or ms pass.
void waitUntil(const std::function<bool()> &done, int ms)
{
    // Polls done() every 20 ms while the loop delivers the signals that change its result. It does
    // not report which of the two ended the wait, so callers look at their own state afterwards.
    QEventLoop loop;
    QTimer tick;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // Checked before the loop starts, so a condition that already holds costs no wait.
    if (done())
        return;
    tick.start(20);
    deadline.start(ms);
    loop.exec();
}

} // namespace

// Checks the arguments and the picture before the manager is enabled, so bad input never reaches
// the network. Then it discovers, pairs and sends in turn, each step working on what the one
// before left.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vimorella-send"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sends a picture to the running Vimorella instances, or lists them.\n"
                       "Default hosts: VIMORELLA_DISCOVERY_HOSTS, else the local broadcast addresses."));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Where to look (repeatable)."),
                                        QStringLiteral("ADDRESS"));
    const QCommandLineOption passwordOption(QStringLiteral("password"),
                                            QStringLiteral("Password the instances require (default 8461)."),
                                            QStringLiteral("TEXT"), QStringLiteral("8461"));
    const QCommandLineOption rangeOption(
        QStringLiteral("port-range"),
        QStringLiteral("Discovery port range (default %1:%2).").arg(TetheringDefaultFirstPort).arg(TetheringDefaultPortCount),
        QStringLiteral("FIRST:COUNT"));
    const QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("Only list what is found."));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Discovery time in milliseconds (default %1).")
                                               .arg(TetheringDefaultDiscoveryTimeoutMs),
                                           QStringLiteral("MS"));
    parser.addOptions({hostOption, passwordOption, rangeOption, listOption, timeoutOption});
    parser.addPositionalArgument(QStringLiteral("PICTURE"), QStringLiteral("PNG, JPEG, GIF, BMP or TIFF file to send."));
    // Prints the help or a parse error and exits the process itself, so the code below sees only
    // known options.
    parser.process(app);

    const bool listOnly = parser.isSet(listOption);
    const QStringList positional = parser.positionalArguments();
    // With --list a picture may be given but is not read; without it exactly one is needed.
    if (listOnly ? positional.size() > 1 : positional.size() != 1)
        return fail(2, QStringLiteral("give one PICTURE to send, or --list (see --help)"));

    TTetheringManager manager;
    // Declared after the manager it is built on, so it is destroyed first.
    TTetheringAppProfile profile(&manager);

    if (parser.isSet(rangeOption)) {
        const QStringList parts = parser.value(rangeOption).split(QLatin1Char(':'));
        bool firstOk = false, countOk = false;
        // value() yields an empty string for a missing part, which fails the conversion and clears
        // the flag instead of reading out of range.
        const uint first = parts.value(0).toUInt(&firstOk);
        const int count = parts.value(1).toInt(&countOk);
        // The last port is first + count - 1, so 65535:1 is accepted and 65535:2 is refused. Both
        // terms are bounded by the earlier tests, so the unsigned sum cannot wrap.
        if (parts.size() != 2 || !firstOk || !countOk || first == 0 || first > 0xFFFF || count < 1
            || first + count - 1 > 0xFFFF)
            return fail(2, QStringLiteral("--port-range wants FIRST:COUNT, like %1:%2")
                               .arg(TetheringDefaultFirstPort).arg(TetheringDefaultPortCount));
        manager.setPortRange(quint16(first), count);
    }
    int timeoutMs = TetheringDefaultDiscoveryTimeoutMs;
    if (parser.isSet(timeoutOption)) {
        bool ok = false;
        timeoutMs = parser.value(timeoutOption).toInt(&ok);
        if (!ok || timeoutMs < 1 || timeoutMs > 60000)
            return fail(2, QStringLiteral("--timeout wants milliseconds from 1 to 60000"));
    }

    QList<QHostAddress> hosts;
    for (const QString &host : parser.values(hostOption)) {
        QHostAddress address;
        // setAddress() takes literal addresses, IPv6 included. Anything else is looked up by name,
        // which blocks, and the first IPv4 result is used.
        if (!address.setAddress(host)) {
            const QHostInfo info = QHostInfo::fromName(host);
            for (const QHostAddress &a : info.addresses()) {
                if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                    address = a;
                    break;
                }
            }
        }
        // Still null when the lookup failed or gave no IPv4 address.
        if (address.isNull())
            return fail(2, QStringLiteral("cannot resolve host %1").arg(host));
        hosts.append(address);
    }
    // Without --host the manager keeps its own default targets.
    if (!hosts.isEmpty())
        manager.setDiscoveryTargets(hosts);

    QByteArray picture;
    QString pictureName;
    if (!listOnly) {
        QFile file(positional.first());
        pictureName = QFileInfo(file).fileName();
        if (!file.open(QIODevice::ReadOnly))
            return fail(2, QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        // Tested before reading, so an oversized file is never loaded into memory.
        if (file.size() > manager.streamLimit())
            return fail(2, QStringLiteral("%1 is larger than %2 bytes").arg(pictureName).arg(manager.streamLimit()));
        picture = file.readAll();
        if (!isAcceptedPicture(picture))
            return fail(2, QStringLiteral("%1 is not a PNG, JPEG, GIF, BMP or TIFF picture").arg(pictureName));
    }

    const QString password = parser.value(passwordOption);
    manager.setPassword(password);
    // The answer is handed back through a reference, so the handler must run before the signal
    // returns; the direct connection ensures that.
    QObject::connect(&manager, &TTetheringManager::OnRequestManagerPassword, &manager,
                     [&password](const QString &, QString &answer) { answer = password; }, Qt::DirectConnection);
    manager.setText(QStringLiteral("vimorella-send"));
    manager.setDiscoverable(false); // a passing sender takes no slot of the range
    try {
        manager.setEnabled(true);
    } catch (const ETetheringException &e) {
        return fail(1, QString::fromStdString(e.what()));
    }
    profile.setText(QStringLiteral("VimorellaSend"));
    profile.setEnabled(true);

    // Asked of the manager rather than taken from the options, so messages also name the default
    // targets.
    const QList<QHostAddress> targets = manager.discoveryTargets();
    QStringList targetNames;
    for (const QHostAddress &a : targets)
        targetNames << a.toString();
    // For first port 47310 and a count of 8 this reads "ports 47310-47317".
    const QString where = QStringLiteral("%1 (ports %2-%3)")
                              .arg(targetNames.isEmpty() ? QStringLiteral("no address") : targetNames.join(QLatin1String(", ")))
                              .arg(manager.firstPort())
                              .arg(manager.firstPort() + manager.portCount() - 1);

    // Discovery.
    QList<TTetheringManagerInfo> found;
    bool discovered = false;
    // Connected before discovery starts, so its end cannot be missed.
    QObject::connect(&manager, &TTetheringManager::OnEndManagersDiscovery, &manager,
                     [&](const QList<TTetheringManagerInfo> &list) {
                         found = list;
                         discovered = true;
                     });
    manager.DiscoverManagers(timeoutMs);
    // The extra 2 seconds let the manager report its own end first. If it does not, the list stays
    // empty and counts as no answer.
    waitUntil([&] { return discovered; }, timeoutMs + 2000);
    if (found.isEmpty())
        return fail(1, QStringLiteral("no instance answered on %1").arg(where));
    // Lists every manager found, whatever its text. The run then goes on to pairing, because
    // profiles are known only after it.
    if (listOnly) {
        for (const TTetheringManagerInfo &m : found)
            out() << "manager \"" << m.ManagerText << "\" " << m.ManagerIdentifier << " at " << m.ConnectionString << Qt::endl;
    }

    // Pairing, with the managers that carry the program's text only.
    QSet<QString> waiting, refused;
    for (const TTetheringManagerInfo &m : std::as_const(found)) {
        if (m.ManagerText == ManagerText)
            waiting.insert(m.ManagerIdentifier);
    }
    if (waiting.isEmpty())
        return fail(1, QStringLiteral("%1 manager(s) answered on %2, but none is named \"%3\"")
                           .arg(found.size()).arg(where, ManagerText));
    // A list with entries settles the managers it names. An empty one names nobody, so it settles
    // each paired manager that has no known profile.
    QObject::connect(&manager, &TTetheringManager::OnEndProfilesDiscovery, &manager,
                     [&](const QList<TTetheringProfileInfo> &profiles) {
                         for (const TTetheringProfileInfo &p : profiles)
                             waiting.remove(p.ManagerIdentifier);
                         // A manager with no profile at all still ends its discovery.
                         for (const TTetheringManagerInfo &m : manager.PairedManagers()) {
                             bool listed = false;
                             for (const TTetheringProfileInfo &p : manager.RemoteProfiles())
                                 listed = listed || p.ManagerIdentifier == m.ManagerIdentifier;
                             if (!listed && profiles.isEmpty())
                                 waiting.remove(m.ManagerIdentifier);
                         }
                     });
    QObject::connect(&manager, &TTetheringManager::OnPairingFailed, &manager, [&](const QString &id) {
        waiting.remove(id);
        // Kept apart from waiting, because the message and the --list exit code below need to know
        // who failed.
        refused.insert(id);
    });
    for (const TTetheringManagerInfo &m : std::as_const(found)) {
        if (m.ManagerText == ManagerText)
            manager.PairManager(m);
    }
    // Ends as soon as every manager is settled. After a time-out the run continues with the
    // profiles known by then, so one silent manager does not stop delivery to the others.
    waitUntil([&] { return waiting.isEmpty(); }, PairingWaitMs);
    // Names only managers that reported a failure; one still waiting at the time-out is not
    // mentioned.
    for (const QString &id : std::as_const(refused))
        err() << "vimorella-send: pairing with " << id << " refused or failed (wrong password?)" << Qt::endl;

    QList<TTetheringProfileInfo> targetsFound;
    for (const TTetheringProfileInfo &p : manager.RemoteProfiles()) {
        if (p.ProfileText.startsWith(ProfilePrefix))
            targetsFound.append(p);
    }
    // Prints all remote profiles, including those without the prefix that a send would skip.
    if (listOnly) {
        for (const TTetheringProfileInfo &p : manager.RemoteProfiles())
            out() << "profile \"" << p.ProfileText << "\" of " << p.ManagerIdentifier << Qt::endl;
        manager.setEnabled(false);
        // Finding no matching profile is an error here only if some pairing also failed; otherwise
        // an empty listing returns 0.
        return targetsFound.isEmpty() && !refused.isEmpty() ? 1 : 0;
    }
    if (targetsFound.isEmpty()) {
        manager.setEnabled(false);
        return fail(1, QStringLiteral("no %1 profile to send to").arg(ProfilePrefix));
    }

    int failures = 0;
    for (const TTetheringProfileInfo &p : std::as_const(targetsFound)) {
        // Each profile has its own try block, so a failure is counted and the next profile still
        // gets the picture.
        try {
            // Throwing here sends a refused connection through the same report as an error from
            // SendStream().
            if (!profile.Connect(p))
                throw ETetheringException("connection refused");
            // The hint joins the profile text and the bare file name: for VimorellaApp1 and
            // cat.png it is "PictureVimorellaApp1|cat.png".
            profile.SendStream(p, QStringLiteral("Picture") + p.ProfileText + QLatin1Char('|') + pictureName, picture);
            out() << "sent " << pictureName << " (" << picture.size() << " bytes) to " << p.ProfileText << Qt::endl;
        } catch (const ETetheringException &e) {
            ++failures;
            err() << "vimorella-send: sending to " << p.ProfileText << " failed: " << e.what() << Qt::endl;
        }
    }
    manager.setEnabled(false);
    // One failed profile is enough for exit code 1, even when others received the picture.
    return failures == 0 ? 0 : 1;
}
