// vimorella-send: a command-line peer. Finds the running instances, pairs with
// them and sends one picture to each of their application profiles, as another
// instance's Send button would; or lists what it finds.

#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "common/DiscoveryHosts.h"
#include "common/SharingIdentity.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSet>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <unistd.h>

namespace {

using SharingIdentity::kManagerText;
using SharingIdentity::kProfilePrefix;
using SharingIdentity::printable;
// Every bound of the manager (handshake steps, profile discovery) is shorter; this
// only keeps a tool that something went wrong with from hanging.
constexpr int PairingWaitMs = 45000;
// Once every host answered, other instances on those hosts answer within a moment.
constexpr int AnsweredGraceMs = 150;

// Standard output carries the results only: what was found and what was sent. Errors and progress
// go to err(), so the results can be piped or redirected on their own.
QTextStream &out()
{
    // Built on the first call and shared by later ones. QTextStream buffers what it is given, so a
    // message has to end in Qt::endl or Qt::flush to appear at once.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// Hands its code back so that a caller can report and leave in one statement. The codes used are 2
// for a bad command line or picture and 1 for a run that failed; 0 is kept for carrying on.
int fail(int code, const QString &message)
{
    err() << "vimorella-send: " << message << Qt::endl;
    return code;
}

// A broadcast target may answer from any number of hosts, so only a discovery with
// no broadcast target can end once each target has answered.
bool isBroadcast(const QHostAddress &address)
{
    if (address == QHostAddress(QHostAddress::Broadcast))
        return true;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            // Entries without a broadcast address, such as IPv6 ones, give a null address here.
            // Without the null check, a null argument would match them and count as broadcast.
            if (!entry.broadcast().isNull() && entry.broadcast() == address)
                return true;
        }
    }
    return false;
}

// Cuts at the last colon, which separates the port, so colons inside the address part stay. The
// result is compared as text with the discovery targets in discover().
QHostAddress hostOf(const TTetheringManagerInfo &info)
{
    return QHostAddress(info.ConnectionString.left(info.ConnectionString.lastIndexOf(QLatin1Char(':'))));
}

// Runs the event loop until done() holds or ms pass.
void waitUntil(const std::function<bool()> &done, int ms)
{
    // Nothing tells the caller whether done() held or the time ran out, so a caller has to look at
    // its own state afterwards. The timers are locals and stop when the function returns.
    QEventLoop loop;
    QTimer tick;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // The first tick comes only after 20 ms and a signal may have arrived during the call that
    // started the work, so a condition that already holds returns without entering the loop.
    if (done())
        return;
    tick.start(20);
    deadline.start(ms);
    loop.exec();
}

// What readOptions() gathers and the rest of the program reads. The defaults double as "not
// given": an empty host list or a portCount of 0 makes startManager() leave the manager's own
// setting alone.
struct Options
{
    bool listOnly = false;
    QList<QHostAddress> hosts; // empty: the manager's default targets
    QString password;
    quint16 firstPort = 0;     // 0: the manager's default range
    int portCount = 0;
    int timeoutMs = TetheringDefaultDiscoveryTimeoutMs;
    QString pictureName;
    QByteArray picture;
};

// Reads the command line and the picture. Returns 0, or the exit code once it has
// said what is wrong. streamLimit: the largest picture a peer takes.
int readOptions(const QCoreApplication &app, qint64 streamLimit, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sends a picture to the running Vimorella instances, or lists them.\n"
                       "Default hosts: VIMORELLA_DISCOVERY_HOSTS, else the local broadcast addresses."));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Where to look (repeatable)."),
                                        QStringLiteral("ADDRESS"));
    const QCommandLineOption passwordOption(QStringLiteral("password"),
                                            QStringLiteral("Password the instances require (default: the program's)."),
                                            QStringLiteral("TEXT"), SharingIdentity::kDefaultPassword);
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
    // Ends the program itself on --help or an unknown option, so the code below only deals with
    // options that parsed.
    parser.process(app);

    // With --list a picture may be named but is not read; without it exactly one is required.
    options.listOnly = parser.isSet(listOption);
    const QStringList positional = parser.positionalArguments();
    if (options.listOnly ? positional.size() > 1 : positional.size() != 1)
        return fail(2, QStringLiteral("give one PICTURE to send, or --list (see --help)"));

    if (parser.isSet(rangeOption)) {
        // value() yields an empty string for a missing part, which fails to convert, so "7000" is
        // refused without an index check. "7000:10:5" converts but is refused for having three
        // parts.
        const QStringList parts = parser.value(rangeOption).split(QLatin1Char(':'));
        bool firstOk = false, countOk = false;
        const uint first = parts.value(0).toUInt(&firstOk);
        const int count = parts.value(1).toInt(&countOk);
        // The last port is first + count - 1 and must still fit 16 bits: 65535:1 passes, while
        // 65535:2 would end at 65536 and is refused. The check also makes the narrowing to quint16
        // below lossless.
        if (parts.size() != 2 || !firstOk || !countOk || first == 0 || first > 0xFFFF || count < 1
            || first + count - 1 > 0xFFFF)
            return fail(2, QStringLiteral("--port-range wants FIRST:COUNT, like %1:%2")
                               .arg(TetheringDefaultFirstPort).arg(TetheringDefaultPortCount));
        options.firstPort = quint16(first);
        options.portCount = count;
    }
    if (parser.isSet(timeoutOption)) {
        bool ok = false;
        options.timeoutMs = parser.value(timeoutOption).toInt(&ok);
        if (!ok || options.timeoutMs < 1 || options.timeoutMs > 60000)
            return fail(2, QStringLiteral("--timeout wants milliseconds from 1 to 60000"));
    }

    for (const QString &host : parser.values(hostOption)) {
        QHostAddress address;
        // setAddress() takes numeric addresses only, so anything else goes through a name lookup,
        // which blocks until it is answered. The first IPv4 result is used; a name that has none
        // leaves the address null and is reported as unresolved.
        if (!address.setAddress(host)) {
            const QHostInfo info = QHostInfo::fromName(host);
            for (const QHostAddress &a : info.addresses()) {
                if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                    address = a;
                    break;
                }
            }
        }
        if (address.isNull())
            return fail(2, QStringLiteral("cannot resolve host %1").arg(host));
        options.hosts.append(address);
    }

    if (!options.listOnly) {
        QFile file(positional.first());
        options.pictureName = QFileInfo(file).fileName();
        if (!file.open(QIODevice::ReadOnly))
            return fail(2, QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        // Checked before readAll(), so an oversized file is turned down without being loaded into
        // memory.
        if (file.size() > streamLimit)
            return fail(2, QStringLiteral("%1 is larger than %2 bytes").arg(options.pictureName).arg(streamLimit));
        options.picture = file.readAll();
        // Judged by the bytes read and not by the file's extension, before any instance is
        // contacted.
        if (!SharingIdentity::isReadablePicture(options.picture))
            return fail(2, QStringLiteral("%1 is not a PNG, JPEG, GIF, BMP or TIFF picture").arg(options.pictureName));
    }
    // Without --password this is the default value given to the option above.
    options.password = parser.value(passwordOption);
    return 0;
}

// Sets up and enables this tool's manager and profile. Returns 0 or the exit code.
int startManager(TTetheringManager &manager, TTetheringAppProfile &profile, const Options &options)
{
    // The range, targets, password and text are all set before setEnabled(true) below, so the
    // manager starts with them in place.
    if (options.portCount > 0)
        manager.setPortRange(options.firstPort, options.portCount);
    // Hosts from the command line win over those from the environment. With neither, the manager
    // keeps its own targets.
    if (!options.hosts.isEmpty()) {
        manager.setDiscoveryTargets(options.hosts);
    } else if (const DiscoveryHosts hosts = DiscoveryHosts::fromEnvironment(); hosts.named) {
        manager.setDiscoveryTargets(hosts.addresses);
        manager.setBroadcastAllowed(false);
    }
    const QString password = options.password;
    manager.setPassword(password);
    // The answer travels back through the reference parameter, so the slot must have run by the
    // time the signal returns; a queued call could not deliver it. The password is captured by
    // value and so does not depend on the life of options.
    QObject::connect(&manager, &TTetheringManager::OnRequestManagerPassword, &manager,
                     [password](const QString &, QString &answer) { answer = password; }, Qt::DirectConnection);
    manager.setText(QStringLiteral("vimorella-send"));
    manager.setDiscoverable(false); // a passing sender takes no slot of the range
    // Enabling can throw; here that becomes a message and exit code 1, so main() needs no handler
    // of its own.
    try {
        manager.setEnabled(true);
    } catch (const ETetheringException &e) {
        return fail(1, QString::fromStdString(e.what()));
    }
    profile.setText(QStringLiteral("VimorellaSend"));
    profile.setEnabled(true);
    return 0;
}

// Where discovery looks, for messages.
QString describeTargets(const TTetheringManager &manager)
{
    QStringList names;
    for (const QHostAddress &a : manager.discoveryTargets())
        names << a.toString();
    // The range is shown with both ends included: first port 7000 and count 10 read "ports
    // 7000-7009".
    return QStringLiteral("%1 (ports %2-%3)")
        .arg(names.isEmpty() ? QStringLiteral("no address") : names.join(QLatin1String(", ")))
        .arg(manager.firstPort())
        .arg(manager.firstPort() + manager.portCount() - 1);
}

// Discovery: over when the time is up, or as soon as every target has answered
// when none of them is a broadcast address.
QList<TTetheringManagerInfo> discover(TTetheringManager &manager, int timeoutMs)
{
    QObject scope; // the connections below end with this function
    QList<TTetheringManagerInfo> found;
    bool discovered = false;
    QObject::connect(&manager, &TTetheringManager::OnEndManagersDiscovery, &scope,
                     [&](const QList<TTetheringManagerInfo> &list) {
                         found = list;
                         discovered = true;
                     });
    const QList<QHostAddress> targets = manager.discoveryTargets();
    // With no explicit target there is nobody to tick off, so that case is treated like broadcast
    // and discovery runs its full time.
    bool anyBroadcast = targets.isEmpty();
    for (const QHostAddress &a : targets)
        anyBroadcast = anyBroadcast || isBroadcast(a);
    // Targets that have not answered yet, as text. A set merges a host given twice, so one answer
    // settles it.
    QSet<QString> silent;
    for (const QHostAddress &a : targets)
        silent.insert(a.toString());
    QTimer grace;
    grace.setSingleShot(true);
    // Only asks the manager to finish. The wait below still ends on OnEndManagersDiscovery, which
    // is what delivers the list.
    QObject::connect(&grace, &QTimer::timeout, &scope, [&manager] { manager.FinishManagersDiscovery(); });
    QObject::connect(&manager, &TTetheringManager::OnManagerAnswered, &scope,
                     [&](const TTetheringManagerInfo &info) {
                         silent.remove(hostOf(info).toString());
                         // isActive() keeps further answers from restarting the grace period. With
                         // two hosts, the first answer leaves one silent and does nothing; the
                         // second empties the set and starts the 150 ms.
                         if (!anyBroadcast && silent.isEmpty() && !grace.isActive())
                             grace.start(AnsweredGraceMs);
                     });
    manager.DiscoverManagers(timeoutMs);
    // The extra two seconds leave the manager room to report its own end. If it never does, the
    // list returned is empty, which main() reports as nobody having answered.
    waitUntil([&] { return discovered; }, timeoutMs + 2000);
    return found;
}

// Pairs with each of `instances` and waits for their profiles. Returns the
// identifiers that refused or failed, each reported.
QSet<QString> pairWith(TTetheringManager &manager, const QList<TTetheringManagerInfo> &instances)
{
    QObject scope;
    // Filled before the first PairManager() call, so an outcome signalled during that call already
    // finds its identifier here.
    QSet<QString> waiting, refused;
    for (const TTetheringManagerInfo &m : instances)
        waiting.insert(m.ManagerIdentifier);
    QObject::connect(&manager, &TTetheringManager::OnEndProfilesDiscovery, &scope,
                     [&](const QList<TTetheringProfileInfo> &profiles) {
                         // One profile is enough to show that its manager has got through pairing
                         // and discovery.
                         for (const TTetheringProfileInfo &p : profiles)
                             waiting.remove(p.ManagerIdentifier);
                         // A manager with no profile at all still ends its discovery.
                         for (const TTetheringManagerInfo &m : manager.PairedManagers()) {
                             bool listed = false;
                             for (const TTetheringProfileInfo &p : manager.RemoteProfiles())
                                 listed = listed || p.ManagerIdentifier == m.ManagerIdentifier;
                             // An empty list does not say whose discovery ended, so it releases
                             // each paired manager that has no known profile. A non-empty list
                             // releases only the managers it names.
                             if (!listed && profiles.isEmpty())
                                 waiting.remove(m.ManagerIdentifier);
                         }
                     });
    QObject::connect(&manager, &TTetheringManager::OnPairingFailed, &scope, [&](const QString &id) {
        waiting.remove(id);
        refused.insert(id);
    });
    for (const TTetheringManagerInfo &m : instances)
        manager.PairManager(m);
    waitUntil([&] { return waiting.isEmpty(); }, PairingWaitMs);
    for (const QString &id : std::as_const(refused))
        err() << "vimorella-send: pairing with " << id << " refused or failed (wrong password?)" << Qt::endl;
    return refused;
}

// Sends the picture to each profile in turn, with progress on a terminal.
// Returns how many sends failed, each reported.
int sendToEach(TTetheringAppProfile &profile, const QList<TTetheringProfileInfo> &targets,
               const QString &pictureName, const QByteArray &picture)
{
    QObject scope;
    const bool showProgress = isatty(fileno(stderr));
    int lastPercent = -1;
    QString sendingTo;
    QObject::connect(&profile, &TTetheringAppProfile::OnSendProgress, &scope, [&](qint64 sent, qint64 total) {
        // Multiplied in 64 bits before dividing: 50 of 200 bytes gives 25. A total of 0 counts as
        // 100 and avoids dividing by zero.
        const int percent = total > 0 ? int(sent * 100 / total) : 100;
        if (!showProgress || percent == lastPercent)
            return;
        lastPercent = percent;
        err() << "\rsending to " << sendingTo << ": " << percent << "%" << Qt::flush;
    });
    int failures = 0;
    for (const TTetheringProfileInfo &p : targets) {
        sendingTo = printable(p.ProfileText);
        // -1 is no possible percentage, so the first progress report for each profile is printed
        // even if the previous send ended on the same figure.
        lastPercent = -1;
        try {
            // Thrown so that a refused connection shares the reporting below with a failed send.
            // The catch sits inside the loop, so one failure does not keep the remaining profiles
            // from their turn.
            if (!profile.Connect(p))
                throw ETetheringException("connection refused");
            // The send is bounded by its own progress; the loop runs until it ends.
            std::optional<QString> error;
            profile.SendStream(p, SharingIdentity::pictureDescription(p.ProfileText, pictureName), picture,
                               [&error](const QString &why) { error = why; });
            // The callback writes to error by reference, so this block must not be left while a
            // send can still call it. An empty text means success, a non-empty one is the reason
            // for failure, and an unset one that the send has not ended.
            waitUntil([&] { return error.has_value(); }, std::numeric_limits<int>::max());
            if (!error || !error->isEmpty())
                throw ETetheringException(error ? error->toStdString() : std::string("the send did not end"));
            if (showProgress)
                err() << "\r\033[K" << Qt::flush;
            out() << "sent " << pictureName << " (" << picture.size() << " bytes) to " << printable(p.ProfileText)
                  << Qt::endl;
        } catch (const ETetheringException &e) {
            ++failures;
            if (showProgress)
                err() << "\r\033[K";
            // The reason quotes the peer's texts made visible already (TTetheringAppProfile).
            err() << "vimorella-send: sending to " << printable(p.ProfileText) << " failed: " << e.what() << Qt::endl;
        }
    }
    return failures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vimorella-send"));

    // Declared before the profile that is built on it, so the profile is destroyed first.
    TTetheringManager manager;
    TTetheringAppProfile profile(&manager);
    Options options;
    // Runs before the manager is enabled, so a mistake on the command line ends the program
    // without any discovery.
    if (const int code = readOptions(app, manager.streamLimit(), options))
        return code;
    if (const int code = startManager(manager, profile, options))
        return code;
    const QString where = describeTargets(manager);

    const QList<TTetheringManagerInfo> found = discover(manager, options.timeoutMs);
    if (found.isEmpty())
        return fail(1, QStringLiteral("no instance answered on %1").arg(where));
    if (options.listOnly) {
        for (const TTetheringManagerInfo &m : found)
            out() << "manager \"" << printable(m.ManagerText) << "\" " << printable(m.ManagerIdentifier) << " at "
                  << m.ConnectionString << Qt::endl;
    }

    // Pairing, with the managers that carry the program's text only.
    QList<TTetheringManagerInfo> instances;
    for (const TTetheringManagerInfo &m : found) {
        // The text must match exactly. Other managers still appear in the --list output above but
        // are not paired with.
        if (m.ManagerText == kManagerText)
            instances.append(m);
    }
    if (instances.isEmpty())
        return fail(1, QStringLiteral("%1 manager(s) answered on %2, but none is named \"%3\"")
                           .arg(found.size()).arg(where, kManagerText));
    const QSet<QString> refused = pairWith(manager, instances);

    QList<TTetheringProfileInfo> targets;
    // Gathered in list mode too, where it only decides the exit code; the listing itself shows
    // every remote profile.
    for (const TTetheringProfileInfo &p : manager.RemoteProfiles()) {
        if (SharingIdentity::isListedProfile(p.ProfileText))
            targets.append(p);
    }
    if (options.listOnly) {
        for (const TTetheringProfileInfo &p : manager.RemoteProfiles()) {
            out() << "profile \"" << printable(p.ProfileText) << "\" of " << printable(p.ManagerIdentifier);
            // Who leads a show on several screens and whom each follower follows.
            const QString leader = SharingIdentity::followedManager(p.ProfileGroup);
            if (p.ProfileGroup == SharingIdentity::kLeadsGroup) {
                out() << " leads";
            } else if (!leader.isEmpty()) {
                out() << " follows " << printable(leader);
                // The address is added only when the leader itself was found; otherwise its
                // identifier stands alone.
                for (const TTetheringManagerInfo &m : found)
                    if (m.ManagerIdentifier == leader)
                        out() << " at " << m.ConnectionString;
            }
            out() << Qt::endl;
        }
        manager.setEnabled(false);
        // Listing fails only when a pairing was refused and no usable profile turned up. One
        // refusal beside another instance's listed profile still gives 0, and so does finding no
        // profile with nothing refused.
        return targets.isEmpty() && !refused.isEmpty() ? 1 : 0;
    }
    if (targets.isEmpty()) {
        manager.setEnabled(false);
        return fail(1, QStringLiteral("no %1 profile to send to").arg(kProfilePrefix));
    }
    const int failures = sendToEach(profile, targets, options.pictureName, options.picture);
    manager.setEnabled(false);
    // A single failed send is enough for exit code 1, even if the others got through.
    return failures == 0 ? 0 : 1;
}
