// The pairing handshake as a stranger drives it: each input is written to a real
// manager's TCP port on 127.0.0.1 (as frames from a pairing side), and the
// manager's connection state machine reads it until it closes the connection or
// has nothing more to read. The manager must survive every input and pair with
// nobody who does not know the password.

#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Target
{
    Target()
    {
        static int argc = 1;
        static char name[] = "fuzz_pairing";
        static char *argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        manager = new TTetheringManager;
        manager->setText(QStringLiteral("Vimorella"));
        manager->setPassword(QStringLiteral("fuzz-password"));
        manager->setDiscoveryTargets({QHostAddress(QHostAddress::LocalHost)});
        manager->setDiscoverable(false); // ports of the system's choosing: no clash
        TTetheringLimits limits;
        limits.handshakeStepMs = 200;
        limits.backoffStartMs = 0; // every input starts afresh
        limits.backoffMaxMs = 0;
        manager->setLimits(limits);
        manager->setEnabled(true);
        profile = new TTetheringAppProfile(manager);
        profile->setText(QStringLiteral("VimorellaApp1:1"));
        profile->setEnabled(true);
    }

    QCoreApplication *app;
    TTetheringManager *manager;
    TTetheringAppProfile *profile;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Target target;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, target.manager->tcpPort());
    if (!socket.waitForConnected(2000))
        return 0;
    // The manager's identifier stands where a seed wrote 36 'V's, so a Hello can
    // be meant for it.
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    bytes.replace(QByteArray(36, 'V'), target.manager->Identifier().toUtf8());
    socket.write(bytes);
    socket.flush();
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        socket.readAll();
    }
    socket.abort();
    QCoreApplication::processEvents();
    if (!target.manager->PairedManagers().isEmpty())
        std::abort(); // paired without the password
    return 0;
}
