// vimorella-send: a command-line peer. Finds the running instances, pairs with
// them and sends one picture to each of their application profiles, as another
// instance's Send button would; or lists what it finds.

#include "TTetheringAppProfile.h"
#include "TTetheringManager.h"
#include "sharing/SharingIdentity.h"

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
            if (!entry.broadcast().isNull() && entry.broadcast() == address)
                return true;
        }
    }
    return false;
}

QHostAddress hostOf(const TTetheringManagerInfo &info)
{
    return QHostAddress(info.ConnectionString.left(info.ConnectionString.lastIndexOf(QLatin1Char(':'))));
}

// Runs the event loop until done() holds or ms pass.
void waitUntil(const std::function<bool()> &done, int ms)
{
    QEventLoop loop;
    QTimer tick;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    if (done())
        return;
    tick.start(20);
    deadline.start(ms);
    loop.exec();
}

} // namespace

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
    parser.process(app);

    const bool listOnly = parser.isSet(listOption);
    const QStringList positional = parser.positionalArguments();
    if (listOnly ? positional.size() > 1 : positional.size() != 1)
        return fail(2, QStringLiteral("give one PICTURE to send, or --list (see --help)"));

    TTetheringManager manager;
    TTetheringAppProfile profile(&manager);

    if (parser.isSet(rangeOption)) {
        const QStringList parts = parser.value(rangeOption).split(QLatin1Char(':'));
        bool firstOk = false, countOk = false;
        const uint first = parts.value(0).toUInt(&firstOk);
        const int count = parts.value(1).toInt(&countOk);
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
        hosts.append(address);
    }
    if (!hosts.isEmpty())
        manager.setDiscoveryTargets(hosts);

    QByteArray picture;
    QString pictureName;
    if (!listOnly) {
        QFile file(positional.first());
        pictureName = QFileInfo(file).fileName();
        if (!file.open(QIODevice::ReadOnly))
            return fail(2, QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        if (file.size() > manager.streamLimit())
            return fail(2, QStringLiteral("%1 is larger than %2 bytes").arg(pictureName).arg(manager.streamLimit()));
        picture = file.readAll();
        if (!SharingIdentity::isReadablePicture(picture))
            return fail(2, QStringLiteral("%1 is not a PNG, JPEG, GIF, BMP or TIFF picture").arg(pictureName));
    }

    const QString password = parser.value(passwordOption);
    manager.setPassword(password);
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

    const QList<QHostAddress> targets = manager.discoveryTargets();
    QStringList targetNames;
    for (const QHostAddress &a : targets)
        targetNames << a.toString();
    const QString where = QStringLiteral("%1 (ports %2-%3)")
                              .arg(targetNames.isEmpty() ? QStringLiteral("no address") : targetNames.join(QLatin1String(", ")))
                              .arg(manager.firstPort())
                              .arg(manager.firstPort() + manager.portCount() - 1);

    // Discovery: over when the time is up, or as soon as every target has answered
    // when none of them is a broadcast address.
    QList<TTetheringManagerInfo> found;
    bool discovered = false;
    QObject::connect(&manager, &TTetheringManager::OnEndManagersDiscovery, &manager,
                     [&](const QList<TTetheringManagerInfo> &list) {
                         found = list;
                         discovered = true;
                     });
    bool anyBroadcast = targets.isEmpty();
    for (const QHostAddress &a : targets)
        anyBroadcast = anyBroadcast || isBroadcast(a);
    QSet<QString> silent;
    for (const QHostAddress &a : targets)
        silent.insert(a.toString());
    QTimer grace;
    grace.setSingleShot(true);
    QObject::connect(&grace, &QTimer::timeout, &manager, [&manager] { manager.FinishManagersDiscovery(); });
    QObject::connect(&manager, &TTetheringManager::OnManagerAnswered, &manager,
                     [&](const TTetheringManagerInfo &info) {
                         silent.remove(hostOf(info).toString());
                         if (!anyBroadcast && silent.isEmpty() && !grace.isActive())
                             grace.start(AnsweredGraceMs);
                     });
    manager.DiscoverManagers(timeoutMs);
    waitUntil([&] { return discovered; }, timeoutMs + 2000);
    if (found.isEmpty())
        return fail(1, QStringLiteral("no instance answered on %1").arg(where));
    if (listOnly) {
        for (const TTetheringManagerInfo &m : found)
            out() << "manager \"" << printable(m.ManagerText) << "\" " << printable(m.ManagerIdentifier) << " at "
                  << m.ConnectionString << Qt::endl;
    }

    // Pairing, with the managers that carry the program's text only.
    QSet<QString> waiting, refused;
    for (const TTetheringManagerInfo &m : std::as_const(found)) {
        if (m.ManagerText == kManagerText)
            waiting.insert(m.ManagerIdentifier);
    }
    if (waiting.isEmpty())
        return fail(1, QStringLiteral("%1 manager(s) answered on %2, but none is named \"%3\"")
                           .arg(found.size()).arg(where, kManagerText));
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
        refused.insert(id);
    });
    for (const TTetheringManagerInfo &m : std::as_const(found)) {
        if (m.ManagerText == kManagerText)
            manager.PairManager(m);
    }
    waitUntil([&] { return waiting.isEmpty(); }, PairingWaitMs);
    for (const QString &id : std::as_const(refused))
        err() << "vimorella-send: pairing with " << id << " refused or failed (wrong password?)" << Qt::endl;

    QList<TTetheringProfileInfo> targetsFound;
    for (const TTetheringProfileInfo &p : manager.RemoteProfiles()) {
        if (SharingIdentity::isListedProfile(p.ProfileText))
            targetsFound.append(p);
    }
    if (listOnly) {
        for (const TTetheringProfileInfo &p : manager.RemoteProfiles())
            out() << "profile \"" << printable(p.ProfileText) << "\" of " << printable(p.ManagerIdentifier) << Qt::endl;
        manager.setEnabled(false);
        return targetsFound.isEmpty() && !refused.isEmpty() ? 1 : 0;
    }
    if (targetsFound.isEmpty()) {
        manager.setEnabled(false);
        return fail(1, QStringLiteral("no %1 profile to send to").arg(kProfilePrefix));
    }

    // Progress of a send, on a terminal only.
    const bool showProgress = isatty(fileno(stderr));
    int lastPercent = -1;
    QString sendingTo;
    QObject::connect(&profile, &TTetheringAppProfile::OnSendProgress, &profile, [&](qint64 sent, qint64 total) {
        const int percent = total > 0 ? int(sent * 100 / total) : 100;
        if (!showProgress || percent == lastPercent)
            return;
        lastPercent = percent;
        err() << "\rsending to " << sendingTo << ": " << percent << "%" << Qt::flush;
    });
    int failures = 0;
    for (const TTetheringProfileInfo &p : std::as_const(targetsFound)) {
        sendingTo = printable(p.ProfileText);
        lastPercent = -1;
        try {
            if (!profile.Connect(p))
                throw ETetheringException("connection refused");
            profile.SendStream(p, SharingIdentity::pictureDescription(p.ProfileText, pictureName), picture);
            if (showProgress)
                err() << "\r\033[K" << Qt::flush;
            out() << "sent " << pictureName << " (" << picture.size() << " bytes) to " << printable(p.ProfileText)
                  << Qt::endl;
        } catch (const ETetheringException &e) {
            ++failures;
            if (showProgress)
                err() << "\r\033[K";
            err() << "vimorella-send: sending to " << printable(p.ProfileText) << " failed: " << e.what() << Qt::endl;
        }
    }
    manager.setEnabled(false);
    return failures == 0 ? 0 : 1;
}
