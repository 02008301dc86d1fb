#pragma once
// A peer that speaks the tethering wire by hand (docs/tethering-protocol.md), for
// tests and measurements that play a hostile or broken peer: it pairs from any
// loopback address, sends what it likes and reads only when asked to.

#include "platform/tethering/TetheringCrypto.h"
#include "platform/tethering/TetheringTypes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <QTest>
#include <QUuid>
#include <QtEndian>

namespace RawWire {

inline QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray str(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return u16(quint16(utf8.size())) + utf8;
}

inline QByteArray header(quint8 type, qint64 length)
{
    return u32(quint32(length)) + QByteArray(1, char(type));
}

inline QByteArray hello(const QString &id, const QString &to, const QByteArray &nonce)
{
    return QByteArray(1, char(2)) + str(id) + str(to) + str(QStringLiteral("Raw")) + str(QString()) + u16(0) + nonce;
}

// A Profiles payload naming these profile identifiers, each with the given text.
inline QByteArray profiles(const QStringList &ids, const QString &text = QStringLiteral("VimorellaApp1:9"))
{
    QByteArray p(1, char(ids.size()));
    for (const QString &id : ids)
        p += str(id) + str(text) + str(QString()) + str(QStringLiteral("Application")) + u16(1) + u16(0);
    return p;
}

inline QByteArray connectRequest(quint32 id, const QString &from, const QString &to)
{
    return u32(id) + str(from) + str(to);
}

inline QByteArray streamBegin(quint32 id, const QString &from, const QString &to, const QString &hint, quint32 size)
{
    return u32(id) + str(from) + str(to) + str(hint) + u32(size);
}

enum : quint8 {
    Hello = 0x01, Challenge = 0x02, Share = 0x03, Welcome = 0x04, Confirm = 0x05,
    ProfilesRequest = 0x10, Profiles = 0x11, ConnectRequest = 0x20, ConnectReply = 0x21,
    StreamBegin = 0x30, StreamReply = 0x31, StreamChunk = 0x32, Bye = 0x40, Ping = 0x41,
};

} // namespace RawWire

struct RawTetheringPeer
{
    QTcpSocket socket;
    QByteArray in;
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    TetheringCrypto::Sealer sealOut;
    TetheringCrypto::Sealer sealIn;
    bool paired = false;

    // Connects to 127.0.0.1:port from `from` (any 127.x.y.z address reaches lo).
    bool open(quint16 port, const QHostAddress &from = QHostAddress::LocalHost, int ms = 3000)
    {
        if (from != QHostAddress(QHostAddress::LocalHost) && !socket.bind(from))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, ms);
    }
    bool closedByRemote(int ms)
    {
        return QTest::qWaitFor([&] {
            in += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, ms);
    }
    // One frame as this peer would send it now (sealed once paired).
    QByteArray encode(quint8 type, const QByteArray &payload)
    {
        if (!paired)
            return RawWire::header(type, payload.size()) + payload;
        const QByteArray h = RawWire::header(type, payload.size() + TetheringCrypto::SealOverhead);
        return h + sealOut.seal(h, payload);
    }
    void send(quint8 type, const QByteArray &payload) { socket.write(encode(type, payload)); }
    // The next frame from the manager, opened once paired; false after ms.
    bool next(quint8 &type, QByteArray &payload, int ms = 3000)
    {
        const bool got = QTest::qWaitFor([&] {
            in += socket.readAll();
            return in.size() >= 5 && in.size() >= 5 + qint64(qFromBigEndian<quint32>(in.constData()));
        }, ms);
        if (!got)
            return false;
        const quint32 length = qFromBigEndian<quint32>(in.constData());
        type = quint8(in.at(4));
        const QByteArray h = in.left(5);
        payload = in.mid(5, length);
        in.remove(0, 5 + length);
        return !paired || sealIn.open(h, payload);
    }
    // The next frame if it has come whole already; never waits.
    bool tryNext(quint8 &type, QByteArray &payload)
    {
        in += socket.readAll();
        if (in.size() < 5 || in.size() < 5 + qint64(qFromBigEndian<quint32>(in.constData())))
            return false;
        return next(type, payload, 0);
    }
    // Frames until one of this type; false when none comes within ms.
    bool nextOf(quint8 wanted, QByteArray &payload, int ms = 3000)
    {
        quint8 type = 0;
        while (next(type, payload, ms)) {
            if (type == wanted)
                return true;
        }
        return false;
    }

    enum class Outcome { Paired, WrongPassword, Refused };
    // Runs the pairing key exchange as the pairing side with the manager `remoteId`
    // listening on port, proving `password` (one guess). Refused: the manager closed or
    // never sent its Welcome, so no guess was tested.
    Outcome pair(quint16 port, const QString &remoteId, const QString &password,
                 const QHostAddress &from = QHostAddress::LocalHost, int ms = 3000)
    {
        namespace C = TetheringCrypto;
        if (socket.state() != QAbstractSocket::ConnectedState && !open(port, from, ms))
            return Outcome::Refused;
        const QByteArray nonceI = QUuid::createUuid().toRfc4122();
        const QByteArray ada = RawWire::hello(id, remoteId, nonceI);
        send(RawWire::Hello, ada);
        quint8 type = 0;
        QByteArray adb;
        if (!next(type, adb, ms) || type != RawWire::Challenge)
            return Outcome::Refused;
        const QByteArray sid = nonceI + adb.right(16);
        const QByteArray g = C::calculateGenerator(password.toUtf8(), C::channelIdentifier(id, remoteId), sid);
        const QByteArray y = C::sampleScalar();
        const QByteArray ya = C::scalarMultVfy(y, g);
        send(RawWire::Share, ya);
        QByteArray welcome;
        if (!next(type, welcome, ms) || type != RawWire::Welcome || welcome.size() != 64)
            return Outcome::Refused;
        const QByteArray yb = welcome.left(32);
        const QByteArray isk = C::intermediateKey(sid, C::scalarMultVfy(y, yb), ya, ada, yb, adb);
        if (welcome.mid(32) != C::confirmationTag(isk, sid, yb, adb))
            return Outcome::WrongPassword;
        send(RawWire::Confirm, C::confirmationTag(isk, sid, ya, ada));
        sealOut = C::Sealer(C::directionKey(isk, true));
        sealIn = C::Sealer(C::directionKey(isk, false));
        paired = true;
        return Outcome::Paired;
    }
};

// The accepting side written by hand: answers every pairing with a Challenge and a
// Welcome made with its own password, as a manager that answered a discovery would,
// and counts how far each pairing came.
struct RawTetheringAcceptor
{
    QTcpServer server;
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString password;
    int hellos = 0;
    int confirms = 0;

    explicit RawTetheringAcceptor(const QString &pw) : password(pw) {}

    bool listen(const QHostAddress &at)
    {
        if (!server.listen(at))
            return false;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                serve(socket);
        });
        return true;
    }
    TTetheringManagerInfo info() const
    {
        TTetheringManagerInfo m;
        m.ManagerIdentifier = id;
        m.ManagerText = QStringLiteral("Vimorella");
        m.ConnectionString = QStringLiteral("%1:%2").arg(server.serverAddress().toString()).arg(server.serverPort());
        return m;
    }

private:
    void serve(QTcpSocket *socket)
    {
        namespace C = TetheringCrypto;
        struct State { QByteArray in, ada, adb, sid, yb, isk; };
        auto state = std::make_shared<State>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, state] {
            state->in += socket->readAll();
            while (state->in.size() >= 5 && state->in.size() >= 5 + qint64(qFromBigEndian<quint32>(state->in.constData()))) {
                const quint32 length = qFromBigEndian<quint32>(state->in.constData());
                const quint8 type = quint8(state->in.at(4));
                const QByteArray payload = state->in.mid(5, length);
                state->in.remove(0, 5 + length);
                if (type == RawWire::Hello) {
                    ++hellos;
                    state->ada = payload;
                    const QByteArray nonceA = QUuid::createUuid().toRfc4122();
                    state->sid = payload.right(16) + nonceA;
                    state->adb = QByteArray(1, char(2)) + RawWire::str(id) + RawWire::str(QStringLiteral("Vimorella"))
                                 + RawWire::str(QString()) + RawWire::u16(server.serverPort()) + nonceA;
                    socket->write(RawWire::header(RawWire::Challenge, state->adb.size()) + state->adb);
                } else if (type == RawWire::Share) {
                    // The pairing side's identifier is the first string after the version.
                    const quint16 idLength = qFromBigEndian<quint16>(state->ada.constData() + 1);
                    const QString initiator = QString::fromUtf8(state->ada.mid(3, idLength));
                    const QByteArray g = C::calculateGenerator(password.toUtf8(), C::channelIdentifier(initiator, id),
                                                               state->sid);
                    const QByteArray y = C::sampleScalar();
                    state->yb = C::scalarMultVfy(y, g);
                    state->isk = C::intermediateKey(state->sid, C::scalarMultVfy(y, payload), payload, state->ada,
                                                    state->yb, state->adb);
                    const QByteArray welcome = state->yb + C::confirmationTag(state->isk, state->sid, state->yb, state->adb);
                    socket->write(RawWire::header(RawWire::Welcome, welcome.size()) + welcome);
                } else if (type == RawWire::Confirm) {
                    ++confirms;
                }
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};
