// The stage window's side of LocalSend: pictures that phones and other computers
// send with a LocalSend app are shown as a picture from a peer is, and the pictures
// of one session become the slide show's picture list, held in memory.
#include "stage/VimorellaM.h"

#include "app/ErrorReport.h"

#include "platform/imaging/Imaging.h"
#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringAppProfile.h"

#include <QCoreApplication>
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
    return t;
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
    m_localSendWanted = QSettings().value(QStringLiteral("localsend/enabled"), false).toBool()
                        || QCoreApplication::arguments().contains(QStringLiteral("--localsend"));
}

void TVimorella1::SetLocalSend(bool on)
{
    m_localSendWanted = on;
    QSettings().setValue(QStringLiteral("localsend/enabled"), on);
    if (!on) {
        LocalSendClose();
        return;
    }
    if (!isVisible())
        return;   // starts when the stage window shows
    LocalSendShow();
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
}

void TVimorella1::ReceivePicture(const QByteArray &data, const QString &name)
{
    TRemoteResource resource;
    resource.Hint = QStringLiteral("Picture") + TetheringAppProfile1->Text() + QLatin1Char('|') + name;
    resource.Value = data;
    resource.ResType = QStringLiteral("Stream");
    TetheringAppProfile1ResourceReceived(LocalSend1, resource);
}

void TVimorella1::LocalSend1PictureReceived(const QByteArray &data, const QString &name, const QString &)
{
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
        const QString path = kHeldPrefix + QString::number(i + 1) + QLatin1Char('/') + pictures.at(i).first;
        m_heldPictures.insert(path, pictures.at(i).second);
        PICTURE_ARR[size_t(i)] = path;
    }
    PICTURE_CTN = int(pictures.size());
    CURPATH_CTN = 0;
}

