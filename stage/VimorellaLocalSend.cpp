// The stage window's side of LocalSend: pictures that phones and other computers
// send with a LocalSend app are shown as a picture from a peer is, and the pictures
// of one session become the slide show's picture list, held in memory. The devices
// found are listed in the Send window after the peers, and the current picture can
// go to one of them.
#include "stage/VimorellaM.h"

#include "app/ErrorReport.h"
#include "sharing/SetSend.h"
#include "common/DiscoveryHosts.h"
#include "common/SharingIdentity.h"
#include "models/PeerListModel.h"

#include "platform/imaging/Imaging.h"
#include "platform/imaging/PictureTask.h"
#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/localsend/TLocalSendSender.h"
#include "platform/widgets/TCornerButton.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringAppProfile.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Paths of received pictures in the picture list; never looked for on disk.
const QString kHeldPrefix = QStringLiteral("localsend:");

TLocalSendSettings localSendSettings()
{
    QSettings s;
    s.beginGroup(QStringLiteral("localsend"));
    TLocalSendSettings t;
    const QString listen = s.value(QStringLiteral("listenAddress")).toString();
    if (!listen.isEmpty())
        t.listenAddress = QHostAddress(listen);
    t.port = quint16(s.value(QStringLiteral("port"), t.port).toUInt());
    t.https = s.value(QStringLiteral("protocol"), QStringLiteral("https")).toString() != QLatin1String("http");
    t.announcePort = quint16(s.value(QStringLiteral("announcePort"), t.announcePort).toUInt());
    t.multicastGroup = s.value(QStringLiteral("multicastGroup"), t.multicastGroup).toString();
    t.multicastPort = quint16(s.value(QStringLiteral("multicastPort"), t.multicastPort).toUInt());
    t.pinRequired = s.value(QStringLiteral("pinRequired"), true).toBool();
    t.pin = TVimorella1::SharingPassword();
    t.limits.idleTimeoutMs = s.value(QStringLiteral("idleTimeoutMs"), t.limits.idleTimeoutMs).toInt();
    t.limits.headTimeoutMs = s.value(QStringLiteral("headTimeoutMs"), t.limits.headTimeoutMs).toInt();
    t.limits.keepAliveTimeoutMs = s.value(QStringLiteral("keepAliveTimeoutMs"), t.limits.keepAliveTimeoutMs).toInt();
    t.sessionTimeoutMs = s.value(QStringLiteral("sessionTimeoutMs"), t.sessionTimeoutMs).toInt();
    t.dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/localsend");
    if (const DiscoveryHosts hosts = DiscoveryHosts::fromEnvironment(); hosts.named) {
        t.announceHosts = hosts.addresses;
        t.multicast = false;
    }
    return t;
}

TLocalSendSendSettings sendSettings()
{
    QSettings s;
    s.beginGroup(QStringLiteral("localsend"));
    TLocalSendSendSettings t;
    t.connectTimeoutMs = s.value(QStringLiteral("sendConnectTimeoutMs"), t.connectTimeoutMs).toInt();
    t.answerTimeoutMs = s.value(QStringLiteral("sendAnswerTimeoutMs"), t.answerTimeoutMs).toInt();
    t.transferTimeoutMs = s.value(QStringLiteral("sendTransferTimeoutMs"), t.transferTimeoutMs).toInt();
    return t;
}

TVimorella1::PinAnswer s_pinAnswer;

// The name the picture goes by: the current picture's own, as the PNG it is sent as.
QString sentFileName(const QString &currentPath)
{
    QString base = QFileInfo(currentPath.section(QLatin1Char('?'), 0, 0)).completeBaseName();
    if (base.isEmpty())
        base = QStringLiteral("Vimorella");
    return base + QStringLiteral(".png");
}

} // namespace

void TVimorella1::buildLocalSend()
{
    LocalSend1 = new TLocalSendReceiver(this);
    LocalSend1->setObjectName(QStringLiteral("LocalSend1"));
    connect(LocalSend1, &TLocalSendReceiver::pictureReceived, this,
            [this](const QByteArray &data, const QString &name, const QString &session) {
                LocalSend1PictureReceived(data, name, session);
            });
    connect(LocalSend1, &TLocalSendReceiver::sessionEnded, this,
            [this](const QString &session) { LocalSend1SessionEnded(session); });
    connect(LocalSend1, &TLocalSendReceiver::devicesChanged, this, [this] { ListLocalSendDevices(); });

    LocalSendSender1 = new TLocalSendSender(this);
    LocalSendSender1->setObjectName(QStringLiteral("LocalSendSender1"));
    LocalSendSender1->setPinAsker([this](const LocalSend::Device &device, bool retry) -> std::optional<QString> {
        if (s_pinAnswer)
            return s_pinAnswer(device.alias, retry);
        const QString alias = SharingIdentity::printable(device.alias);
        const QString label = retry ? QStringLiteral("That PIN was not accepted. PIN of \"%1\":").arg(alias)
                                    : QStringLiteral("\"%1\" asks for a PIN:").arg(alias);
        bool ok = false;
        QWidget *parent = SetSend1 && SetSend1->isVisible() ? static_cast<QWidget *>(SetSend1) : this;
        const QString pin = QInputDialog::getText(parent, QStringLiteral("LocalSend PIN"), label,
                                                  QLineEdit::Password, QString(), &ok);
        return ok ? std::optional<QString>(pin) : std::nullopt;
    });
    connect(LocalSendSender1, &TLocalSendSender::finished, this,
            [this](TLocalSendSender::Outcome outcome, const QString &reason) {
                LocalSendSender1Finished(int(outcome), reason);
            });
    m_localSendWanted = QSettings().value(QStringLiteral("localsend/enabled"), false).toBool();
}

void TVimorella1::setLocalSendPinAnswer(PinAnswer answer)
{
    s_pinAnswer = std::move(answer);
}

QString TVimorella1::LocalSendEntryText(const LocalSend::Device &device)
{
    return PeerListModel::deviceText(device);
}

QList<LocalSend::Device> TVimorella1::LocalSendTargets() const
{
    return m_peerList->devices();
}

void TVimorella1::ListLocalSendDevices()
{
    const QList<LocalSend::Device> devices = LocalSend1->isRunning() ? LocalSend1->devices() : QList<LocalSend::Device>();
    m_peerList->setDevices(devices);
    if (!devices.isEmpty())
        m_peerList->setSendable(true);
}

void TVimorella1::SendPictureToLocalSend(const LocalSend::Device &device)
{
    if (m_localSendSending) {
        ErrorReport::showMessage(QStringLiteral("A picture is still on its way to a LocalSend device"));
        return;
    }
    m_localSendSending = true;
    m_localSendAlias = device.alias;
    m_peerList->setStatus(QStringLiteral("Sending to ") + SharingIdentity::printable(device.alias)
                          + QStringLiteral("\u2026"));
    const QString name = sentFileName(CURRENT_PATH);
    // The PNG is the one a peer gets (made while peers were sought, or now on a
    // worker); the HTTP exchange runs on its own while the stage keeps moving.
    Imaging::whenPictureTaskDone(
        this, SentPicturePng(),
        [this, device, name](const QByteArray &png) {
            if (png.isEmpty())
                m_sentPng = QFuture<QByteArray>(); // out of memory: tried afresh next time
            LocalSendSender1->setSettings(sendSettings());
            LocalSendSender1->setSelf(LocalSend1->self());
            if (png.isEmpty() || !LocalSendSender1->send(device, name, QStringLiteral("image/png"), png))
                LocalSendSender1Finished(int(TLocalSendSender::Outcome::Failed),
                                         QStringLiteral("the picture could not be made ready"));
        });
}

void TVimorella1::LocalSendSender1Finished(int outcome, const QString &reason)
{
    m_localSendSending = false;
    m_peerList->setStatus(TetheringAppProfile1->Text());
    const QString alias = m_localSendAlias;
    switch (TLocalSendSender::Outcome(outcome)) {
    case TLocalSendSender::Outcome::Sent:
        if (SetSend1 && SetSend1->isVisible())
            SetSend1->close();
        break;
    case TLocalSendSender::Outcome::Failed:
        // As a failed send to a peer: the error report, and the Send window stays open.
        ErrorReport::showError(QStringLiteral("The picture could not be sent to \"%1\": %2.")
                                   .arg(SharingIdentity::printable(alias), reason));
        break;
    case TLocalSendSender::Outcome::Cancelled:
        break;
    }
}

void TVimorella1::ReceiveFromLocalSendThisRun()
{
    m_localSendWanted = true;
}

void TVimorella1::SetLocalSend(bool on)
{
    m_localSendWanted = on;
    QSettings().setValue(QStringLiteral("localsend/enabled"), on);
    if (SetSend1)
        SetSend1->UpdatePasswordNote(); // a shared default is every phone's PIN too while on
    if (!on) {
        LocalSendClose();
        return;
    }
    if (!isVisible())
        return;   // starts when the stage window shows
    LocalSendShow();
    ListLocalSendDevices();
    if (!LocalSend1->isRunning())
        ErrorReport::showError(QStringLiteral("LocalSend receiving could not start"));
}

void TVimorella1::LocalSendShow()
{
    if (!m_localSendWanted)
        return;
    // Known to LocalSend apps by the number the Send window shows.
    const QString number = TetheringAppProfile1->Text().section(QLatin1Char(':'), 1);
    LocalSend1->setSettings(localSendSettings());
    LocalSend1->setAlias(QStringLiteral("Vimorella ") + number);
    QString error;
    if (!LocalSend1->start(&error))
        qWarning("LocalSend: %s", qPrintable(error));
}

void TVimorella1::LocalSendClose()
{
    LocalSend1->stop();
    m_sessionPictures.clear();
    ListLocalSendDevices();   // its devices leave the Send window's list
}

void TVimorella1::ReceivePicture(const QByteArray &data, const QString &name)
{
    TRemoteResource resource;
    resource.Hint = QStringLiteral("Picture") + TetheringAppProfile1->Text() + QLatin1Char('|') + name;
    resource.Value = data;
    resource.ResType = QStringLiteral("Stream");
    m_receivingFromPhone = true;
    TetheringAppProfile1ResourceReceived(LocalSend1, resource);
    m_receivingFromPhone = false;
}

bool TVimorella1::IsHeldPicturePath(const QString &path)
{
    return path.startsWith(kHeldPrefix);
}

void TVimorella1::LocalSend1PictureReceived(const QByteArray &data, const QString &name, const QString &)
{
    if (data.isEmpty())
        return; // never one (uploads begin as a picture), and no bytes would clear the stage
    ReceivePicture(data, name);
    if (int(m_sessionPictures.size()) < int(PICTURE_ARR.size()))
        m_sessionPictures.append({name, data});
}

void TVimorella1::LocalSend1SessionEnded(const QString &)
{
    const QList<std::pair<QString, QByteArray>> pictures = std::exchange(m_sessionPictures, {});
    // One picture is only shown; several become the picture list, as several chosen files do.
    if (pictures.size() < 2)
        return;
    m_heldPictures.clear();
    for (int i = 0; i < int(pictures.size()); ++i) {
        // The sender's name is a label, shown as it is sent: no separator of ours in it,
        // nothing a terminal or the list would obey.
        QString label = SharingIdentity::printable(pictures.at(i).first);
        label.replace(QLatin1Char('/'), QLatin1Char('_'));
        const QString path = kHeldPrefix + QString::number(i + 1) + QLatin1Char('/') + label;
        m_heldPictures.insert(path, pictures.at(i).second);
        PICTURE_ARR[size_t(i)] = path;
    }
    PICTURE_CTN = int(pictures.size());
    CURPATH_CTN = 0;
}

