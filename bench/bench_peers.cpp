// What hostile peers can make the show hold or refuse, printed beside the goals. The
// program's windows run here as the user has them; the peers are written by hand
// (tests/RawTetheringPeer.h) and run on threads of their own, from 127.x.y.z addresses.
// Run it in a network namespace of its own (scripts/isolated.sh); BENCH_DEBUG=1 prints
// every memory sample:
//  - memory (this process's resident set) while one paired peer floods for 20 s, and
//    10 s after it has gone: profile lists, events while a send waits, and requests it
//    causes towards another, silent peer;
//  - the guesses the budgets let through in 10 minutes, whatever the number of addresses;
//  - legitimate pairings while 32 addresses churn handshakes, and legitimate sends while
//    two peers hog the stream room with streams that hardly move;
//  - pictures sent from a phone's protocol (LocalSend) while 64 connections from other
//    addresses send their requests a byte at a time.

#include "BenchSupport.h"
#include "RawTetheringPeer.h"

#include "app/Application.h"
#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/localsend/TLocalSendSender.h"
#include "platform/net/GuessBudget.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "sharing/SetSend.h"
#include "common/SharingIdentity.h"
#include "stage/VimorellaM.h"

#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QThread>

#include <atomic>
#include <cstdio>

#include <malloc.h>

namespace {

double residentMiB()
{
    return statusField("VmRSS:").section(QLatin1Char(' '), 0, 0).toDouble() / 1024.0;
}

// Keeps the show running until `thread` has ended, then lets it go.
void runUntilDone(QThread *thread)
{
    while (!thread->isFinished())
        idleFor(50);
    delete thread;
}

QStringList freshIds(int count)
{
    QStringList ids;
    for (int i = 0; i < count; ++i)
        ids << QUuid::createUuid().toString(QUuid::WithoutBraces);
    return ids;
}

struct Target {
    quint16 port;
    QString manager;
    QString profile;
    QString password;
};

Target stageTarget()
{
    return {Vimorella1->TethMangr1->tcpPort(), Vimorella1->TethMangr1->Identifier(),
            Vimorella1->TetheringAppProfile1->Identifier(), SharingIdentity::password()};
}

// Room in the peer's own write buffer: a flood is paced by what the show reads, as over
// a real network, and what waits unsent is the attacker's memory, not the show's.
bool mayWrite(RawTetheringPeer &peer)
{
    if (peer.socket.bytesToWrite() < 256 * 1024)
        return true;
    peer.socket.waitForBytesWritten(100);
    return false;
}

// Drops whatever has arrived, without waiting.
void drain(RawTetheringPeer &peer)
{
    peer.socket.waitForReadyRead(0);
    peer.socket.readAll();
}

// Runs `flood` on a thread of its own for `ms` while this thread keeps the show running
// and samples memory; then the peers go, and memory is read again 10 s later.
struct Flood {
    double peak = 0;
    double after = 0;
    bool paired = false;
};

Flood measureFlood(int ms, const std::function<bool(std::atomic<bool> &)> &flood,
                   const std::function<void()> &meanwhile = {})
{
    std::atomic<bool> stop{false};
    Flood result;
    QThread *thread = QThread::create([&] { result.paired = flood(stop); });
    thread->start();
    QElapsedTimer clock;
    clock.start();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        result.peak = std::max(result.peak, residentMiB());
        if (clock.elapsed() >= ms)
            stop = true;
    });
    sampler.start(100);
    if (qEnvironmentVariableIsSet("BENCH_DEBUG"))
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            std::printf("    %5.1f s: %.1f MiB, events %d, unsent %lld\n", clock.elapsed() / 1000.0, residentMiB(),
                        Vimorella1->TethMangr1->queuedEvents(), qlonglong(Vimorella1->TethMangr1->unsentBytes()));
        });
    if (meanwhile)
        meanwhile();
    while (!stop)
        idleFor(50);
    runUntilDone(thread);
    sampler.stop();
    idleFor(10000);
    // The heap keeps freed picture buffers for the next picture (Imaging.cpp); what it
    // holds free is not the peer's.
    malloc_trim(0);
    result.after = residentMiB();
    return result;
}

void printFlood(const char *name, const Flood &f, double idle)
{
    std::printf("  %-52s peak R%+7.1f MiB (goal <= +150), 10 s after it left R%+7.1f MiB (goal <= +60)%s\n", name,
                f.peak - idle, f.after - idle, f.paired ? "" : "   [the peer did not pair]");
    std::fflush(stdout);
}

} // namespace

// LocalSend: slow requests from many addresses hold connections; a phone's send
// still gets through.
static void measureLocalSendBesideSlowClients()
{
    Vimorella1->SetLocalSend(true);   // as the peer list's menu turns it on
    idleFor(1000);
    std::printf("LocalSend receiving: %s on port %d\n", Vimorella1->LocalSend1->isRunning() ? "on" : "OFF",
                int(Vimorella1->LocalSend1->self().port));
    if (qEnvironmentVariableIsSet("BENCH_DEBUG"))
        QObject::connect(Vimorella1->LocalSend1, &TLocalSendReceiver::clientDropped,
                         [](const QHostAddress &peer, const QString &why) {
                             std::printf("    dropped %s: %s\n", qPrintable(peer.toString()), qPrintable(why));
                         });
    // Slow clients send an HTTP head, or a TLS hello (which holds a connection in its
    // handshake), a byte a second.
    struct Slow {
        int count;
        const char *what;
        QByteArray bytes;
    };
    const Slow rows[] = {
        {0, "slow requests", {}},
        {64, "slow requests", "POST /api/localsend/v2/prepare-upload?pin=0000 HTTP/1.1\r\nHost: x\r\n"},
        {64, "slow TLS hellos", QByteArray::fromHex("160301020001") + QByteArray(60, '\x01')},
    };
    for (const Slow &row : rows) {
        const int slowCount = row.count;
        LocalSend::Device device = Vimorella1->LocalSend1->self();
        device.address = QHostAddress::LocalHost;
        std::atomic<bool> stop{false};
        QThread *slow = QThread::create([&] {
            // Each slow client keeps its own address: a cut one comes back from it.
            std::vector<std::pair<QHostAddress, std::unique_ptr<QTcpSocket>>> held;
            for (int i = 0; i < slowCount; ++i) {
                const QHostAddress from(QStringLiteral("127.0.7.%1").arg(i + 1));
                auto s = std::make_unique<QTcpSocket>();
                s->bind(from);
                s->connectToHost(QHostAddress::LocalHost, device.port);
                if (s->waitForConnected(1000))
                    held.emplace_back(from, std::move(s));
            }
            const QByteArray &head = row.bytes;
            int at = 0;
            while (!stop) {
                for (auto &[from, s] : held) {
                    if (s->state() != QAbstractSocket::ConnectedState) {
                        // cut for its rate: back at once from its address, as a slowloris does
                        s = std::make_unique<QTcpSocket>();
                        s->bind(from);
                        s->connectToHost(QHostAddress::LocalHost, device.port);
                        s->waitForConnected(200);
                        continue;
                    }
                    s->write(head.mid(at % head.size(), 1));
                    s->waitForBytesWritten(10);
                    s->readAll();
                }
                ++at;
                QThread::msleep(1000);
            }
        });
        slow->start();
        idleFor(5000);
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        int sent = 0;
        QString reasons;
        for (int i = 0; i < 5; ++i) {
            TLocalSendSender sender;
            LocalSend::Device self;
            self.alias = QStringLiteral("bench phone");
            sender.setSelf(self);
            sender.setPinAsker([](const LocalSend::Device &, bool retry) -> std::optional<QString> {
                return retry ? std::nullopt : std::optional<QString>(SharingIdentity::password());
            });
            QEventLoop loop;
            QObject::connect(&sender, &TLocalSendSender::finished, &loop,
                             [&](TLocalSendSender::Outcome outcome, const QString &reason) {
                                 sent += outcome == TLocalSendSender::Outcome::Sent ? 1 : 0;
                                 if (outcome != TLocalSendSender::Outcome::Sent)
                                     reasons += QStringLiteral(" [%1]").arg(reason);
                                 loop.quit();
                             });
            if (sender.send(device, QStringLiteral("photo%1.png").arg(i), QStringLiteral("image/png"), png))
                loop.exec();
            idleFor(1000);
        }
        stop = true;
        runUntilDone(slow);
        std::printf("LocalSend sends while %d %s hold connections: %d of 5 shown   goal 5 of 5%s\n",
                    slowCount, row.what, sent, qPrintable(reasons));
    }
}

int main(int argc, char *argv[])
{
    qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");
    TApplication app(argc, argv);
    ErrorReport::setRecording(true);
    CreateWindows();
    Control1->show();
    idleFor(3000);
    if (app.arguments().contains(QStringLiteral("--localsend"))) {
        measureLocalSendBesideSlowClients();
        DestroyWindows();
        return 0;
    }
    const Target target = stageTarget();
    malloc_trim(0);
    const double idle = residentMiB();
    std::printf("The show idle: R = %.1f MiB resident\n", idle);
    std::printf("One paired peer for 20 s:\n");

    // Profile lists as fast as the connection takes them, 16 new profiles each, none of
    // them answering: every list makes the show list the peers and connect each profile.
    printFlood("profile lists (16 silent profiles each)",
               measureFlood(20000, [&](std::atomic<bool> &stop) {
                   RawTetheringPeer raw;
                   if (raw.pair(target.port, target.manager, target.password) != RawTetheringPeer::Outcome::Paired)
                       return false;
                   while (!stop && raw.socket.state() == QAbstractSocket::ConnectedState) {
                       if (mayWrite(raw))
                           raw.send(RawWire::Profiles, RawWire::profiles(freshIds(16)));
                       raw.socket.waitForBytesWritten(10);
                       drain(raw);
                   }
                   raw.socket.abort();
                   return true;
               }), idle);

    // A send to a peer that never answers it, alone (what the send itself holds: the
    // picture and its PNG) and while another peer sends lists and empty streams as fast
    // as it can.
    for (const bool flooding : {false, true}) {
        std::atomic<bool> listed{false};
        printFlood(flooding ? "events while a send waits" : "(anchor) a send that waits, no flood",
                   measureFlood(
                       20000,
                       [&](std::atomic<bool> &stop) {
                           RawTetheringPeer silent, flooder;
                           if (silent.pair(target.port, target.manager, target.password)
                                   != RawTetheringPeer::Outcome::Paired
                               || flooder.pair(target.port, target.manager, target.password)
                                      != RawTetheringPeer::Outcome::Paired)
                               return false;
                           silent.send(RawWire::Profiles, RawWire::profiles({QStringLiteral("s1")},
                                                                            QStringLiteral("VimorellaApp1:silent")));
                           silent.socket.waitForBytesWritten(1000);
                           QThread::msleep(1500);
                           listed = true;
                           flooder.send(RawWire::ConnectRequest,
                                        RawWire::connectRequest(1, QStringLiteral("f"), target.profile));
                           quint32 id = 100;
                           while (!stop && flooder.socket.state() == QAbstractSocket::ConnectedState) {
                               if (flooding && mayWrite(flooder)) {
                                   flooder.send(RawWire::Profiles, RawWire::profiles(freshIds(1)));
                                   flooder.send(RawWire::StreamBegin,
                                                RawWire::streamBegin(id++, QStringLiteral("f"), target.profile,
                                                                     QStringLiteral("Picture"), 0));
                                   flooder.socket.waitForBytesWritten(10);
                               } else {
                                   QThread::msleep(50);
                               }
                               drain(flooder);
                               drain(silent); // read, never answered
                           }
                           silent.socket.abort();
                           flooder.socket.abort();
                           return true;
                       },
                       [&] {
                           while (!listed)
                               idleFor(50);
                           idleFor(300);
                           const int index = SetSend1->CMBUSERS->findText(QStringLiteral("VimorellaApp1:silent"));
                           if (index < 0) {
                               std::printf("  (the silent peer was not listed; no send made)\n");
                               return;
                           }
                           SetSend1->CMBUSERS->setCurrentIndex(index);
                           try {
                               Vimorella1->SendPicture(); // its answer never comes
                           } catch (const std::exception &) {
                               // the peer went at the end, as the Send window reports
                           }
                       }),
                   idle);
    }

    // A peer that reads nothing, and another whose lists make the show connect to the
    // first one's profile again and again.
    printFlood("requests caused towards a silent peer",
               measureFlood(20000, [&](std::atomic<bool> &stop) {
                   RawTetheringPeer silent, flooder;
                   silent.socket.setReadBufferSize(1024);
                   silent.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
                   if (silent.pair(target.port, target.manager, target.password) != RawTetheringPeer::Outcome::Paired
                       || flooder.pair(target.port, target.manager, target.password)
                              != RawTetheringPeer::Outcome::Paired)
                       return false;
                   silent.send(RawWire::Profiles, RawWire::profiles({QStringLiteral("s1")}));
                   silent.socket.waitForBytesWritten(1000);
                   while (!stop && flooder.socket.state() == QAbstractSocket::ConnectedState) {
                       if (mayWrite(flooder))
                           flooder.send(RawWire::Profiles, RawWire::profiles(freshIds(16)));
                       flooder.socket.waitForBytesWritten(10);
                       drain(flooder);
                   }
                   silent.socket.abort();
                   flooder.socket.abort();
                   return true;
               }), idle);

    // Guessing: the budgets hold over all addresses, so 2,000 addresses guess no faster
    // than one; each side has its own budget, and the pairing side is tried only when
    // the user connects.
    {
        const TTetheringLimits limits;
        GuessBudget accepting(limits.guessBurst, limits.guessIntervalMs, limits.guessIntervalMaxMs);
        GuessBudget pairing(limits.guessBurst, limits.guessIntervalMs, limits.guessIntervalMaxMs);
        const qint64 guesses = accepting.mostWithin(0, 10 * 60 * 1000) + pairing.mostWithin(0, 10 * 60 * 1000);
        std::printf("Guessing a 6-digit password from 2,000 addresses for 10 minutes: at most %lld guesses, "
                    "expected success %.4f%%   goal <= 1%%\n",
                    qlonglong(guesses), 100.0 * double(guesses) / 1e6);
    }

    // Legitimate pairings while 32 addresses open handshakes and leave them hanging.
    {
        std::atomic<bool> stop{false};
        QThread *churn = QThread::create([&] {
            std::vector<std::unique_ptr<QTcpSocket>> open;
            int n = 0;
            while (!stop) {
                auto s = std::make_unique<QTcpSocket>();
                s->bind(QHostAddress(QStringLiteral("127.0.4.%1").arg(1 + n++ % 32)));
                s->connectToHost(QHostAddress::LocalHost, target.port);
                if (s->waitForConnected(500)) {
                    s->write(RawWire::header(RawWire::Hello, 0));
                    s->waitForBytesWritten(100);
                }
                open.push_back(std::move(s));
                if (open.size() > 64)
                    open.erase(open.begin());
                QThread::msleep(5);
            }
        });
        int paired = 0;
        QThread *legit = QThread::create([&] {
            QThread::msleep(2000);
            for (int i = 0; i < 10; ++i) {
                RawTetheringPeer peer;
                paired += peer.pair(target.port, target.manager, target.password,
                                    QHostAddress(QStringLiteral("127.0.5.%1").arg(i + 1)), 10000)
                                  == RawTetheringPeer::Outcome::Paired
                              ? 1
                              : 0;
                peer.socket.abort();
                QThread::msleep(300);
            }
        });
        churn->start();
        legit->start();
        runUntilDone(legit);
        stop = true;
        runUntilDone(churn);
        std::printf("Legitimate pairings during a 32-address handshake churn: %d of 10   goal 10 of 10\n", paired);
        std::fflush(stdout);
    }

    // Legitimate sends while two peers hold big streams open and send a byte now and then.
    {
        std::atomic<bool> stop{false};
        std::atomic<int> hogsIn{0};
        QThread *hogs = QThread::create([&] {
            RawTetheringPeer a, b;
            RawTetheringPeer *both[] = {&a, &b};
            int i = 0;
            for (RawTetheringPeer *p : both) {
                if (p->pair(target.port, target.manager, target.password,
                            QHostAddress(QStringLiteral("127.0.6.%1").arg(++i))) != RawTetheringPeer::Outcome::Paired)
                    continue;
                p->send(RawWire::ConnectRequest, RawWire::connectRequest(1, QStringLiteral("h"), target.profile));
                p->send(RawWire::StreamBegin, RawWire::streamBegin(2, QStringLiteral("h"), target.profile,
                                                                   QStringLiteral("Picture"), 30 * 1024 * 1024));
                p->socket.waitForBytesWritten(1000);
                ++hogsIn;
            }
            while (!stop) {
                for (RawTetheringPeer *p : both) {
                    if (p->paired && p->socket.state() == QAbstractSocket::ConnectedState) {
                        p->send(RawWire::StreamChunk, QByteArray(16, 'h'));
                        p->socket.waitForBytesWritten(100);
                        drain(*p);
                    }
                }
                QThread::msleep(500);
            }
        });
        int sent = 0;
        QThread *legit = QThread::create([&] {
            while (hogsIn < 2 && !stop)
                QThread::msleep(50);
            QThread::msleep(1000);
            RawTetheringPeer peer;
            if (peer.pair(target.port, target.manager, target.password, QHostAddress(QStringLiteral("127.0.6.9")),
                          10000) != RawTetheringPeer::Outcome::Paired)
                return;
            peer.send(RawWire::ConnectRequest, RawWire::connectRequest(1, QStringLiteral("legit"), target.profile));
            QByteArray reply;
            if (!peer.nextOf(RawWire::ConnectReply, reply, 10000))
                return;
            const QByteArray picture(256 * 1024, 'p');
            for (quint32 id = 10; id < 20; ++id) {
                peer.send(RawWire::StreamBegin, RawWire::streamBegin(id, QStringLiteral("legit"), target.profile,
                                                                     QStringLiteral("Picture"),
                                                                     quint32(picture.size())));
                for (int at = 0; at < picture.size(); at += 64 * 1024)
                    peer.send(RawWire::StreamChunk, picture.mid(at, 64 * 1024));
                peer.socket.waitForBytesWritten(10000);
                QByteArray answer;
                if (peer.nextOf(RawWire::StreamReply, answer, 15000) && answer == RawWire::u32(id) + QByteArray(1, '\1'))
                    ++sent;
            }
        });
        hogs->start();
        legit->start();
        runUntilDone(legit);
        stop = true;
        runUntilDone(hogs);
        std::printf("Legitimate sends while two slow streams hold room: %d of 10 answered   goal 10 of 10 "
                    "(hogs paired: %d of 2)\n",
                    sent, int(hogsIn));
    }

    measureLocalSendBesideSlowClients();
    DestroyWindows();
    return 0;
}
