// Requests from a LocalSend sender, as bytes on the wire, to the receiver on loopback.
// An input is "offer JSON" NUL "raw upload request": the offer goes to prepare-upload
// as the body of a well-formed request, so the offer judgement sees every shape of
// JSON; then the raw bytes go to the server as they are, with $SID, $FILE and $TOKEN
// replaced by what the offer was answered with, so the upload route is reached past its
// checks. Nothing a sender writes may crash, hang or overread.

#include "platform/localsend/TLocalSendReceiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

struct Receiver
{
    QCoreApplication *app = nullptr;
    QTemporaryDir folder;
    TLocalSendReceiver *receiver = nullptr;
};

Receiver &receiver()
{
    static Receiver r = [] {
        static int argc = 1;
        static char name[] = "fuzz_localsend";
        static char *argv[] = {name, nullptr};
        Receiver made;
        made.app = new QCoreApplication(argc, argv);
        return made;
    }();
    if (!r.receiver) {
        TLocalSendSettings settings;
        settings.listenAddress = QHostAddress::LocalHost;
        settings.port = 0;
        settings.https = false; // TLS adds nothing to what the routes do with the bytes
        settings.pinRequired = false;
        settings.dataFolder = r.folder.path();
        settings.announceHosts = {QHostAddress::LocalHost};
        settings.announcePort = 9; // nothing listens there on loopback
        settings.sessionTimeoutMs = 1000;
        r.receiver = new TLocalSendReceiver;
        r.receiver->setSettings(settings);
        r.receiver->start();
    }
    return r;
}

// Writes the bytes and reads what comes back until the server closes or has said nothing
// for a little while. Bounded: a fuzz run must not hang on a server that waits for more.
QByteArray exchange(const QByteArray &bytes)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, receiver().receiver->serverPort());
    if (!socket.waitForConnected(2000))
        return {};
    socket.write(bytes);
    QByteArray answer;
    QElapsedTimer quiet;
    quiet.start();
    while (socket.state() == QAbstractSocket::ConnectedState && quiet.elapsed() < 150) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (socket.bytesAvailable() > 0) {
            answer += socket.readAll();
            quiet.restart();
        }
    }
    answer += socket.readAll();
    socket.abort();
    QCoreApplication::processEvents();
    return answer;
}

QByteArray post(const QByteArray &route, const QByteArray &body)
{
    return exchange("POST /api/localsend/v2/" + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = input.indexOf('\0');
    const QByteArray offer = split < 0 ? input : input.left(split);
    QByteArray upload = split < 0 ? QByteArray() : input.mid(split + 1);

    const QByteArray answer = post("prepare-upload", offer);
    const QJsonObject json = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
    const QString session = json.value(QStringLiteral("sessionId")).toString();
    const QJsonObject files = json.value(QStringLiteral("files")).toObject();
    if (!upload.isEmpty()) {
        upload.replace("$SID", session.toUtf8());
        if (!files.isEmpty()) {
            upload.replace("$FILE", files.begin().key().toUtf8());
            upload.replace("$TOKEN", files.begin().value().toString().toUtf8());
        }
        exchange(upload);
    }
    if (!session.isEmpty())
        post("cancel?sessionId=" + session.toUtf8(), {});
    // Outside an event loop the server's closed connections are only deleted when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
