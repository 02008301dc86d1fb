#pragma once
// The list the Send window shows: the peers' profiles that answered, then the LocalSend
// devices heard, the one chosen, whether Send has anyone to send to, and the line under
// the list. The stage's sharing handlers feed it; the Send window only shows it.

#include "platform/localsend/LocalSendProtocol.h"
#include "platform/tethering/TetheringTypes.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

class PeerListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    // Display: a peer's profile text, a device as "LocalSend: alias"; made visible.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Replaces the peers; the devices go too, until they are listed again. The first
    // peer is chosen.
    void setPeers(const QList<TTetheringProfileInfo> &peers);
    // Replaces the devices after the peers. A device chosen before stays chosen while it
    // is listed; with nothing chosen, the first entry is.
    void setDevices(const QList<LocalSend::Device> &devices);
    void clear();

    QList<TTetheringProfileInfo> peers() const { return m_peers; }
    // A note after a peer's text (who leads and who follows), by manager and profile
    // identifier; peers not named have none.
    void setMarks(const QHash<QString, QString> &marks);
    static QString markKey(const TTetheringProfileInfo &peer);
    QString mark(int row) const;
    QList<LocalSend::Device> devices() const { return m_devices; }
    static QString deviceText(const LocalSend::Device &device);

    // The chosen row, -1 for none; the Send window sets it as the user chooses.
    int currentRow() const { return m_current; }
    void setCurrentRow(int row);
    // What Send goes to: the chosen peer's profile or device.
    const TTetheringProfileInfo *currentPeer() const;
    const LocalSend::Device *currentDevice() const;

    // Whether Send has anyone to send to (or soon will: a discovery was answered).
    bool sendable() const { return m_sendable; }
    void setSendable(bool sendable);
    // The line under the list.
    QString status() const { return m_status; }
    void setStatus(const QString &status);

signals:
    void currentRowChanged(int row);
    void sendableChanged(bool sendable);
    void statusChanged(const QString &status);

private:
    QList<TTetheringProfileInfo> m_peers;
    QList<LocalSend::Device> m_devices;
    QHash<QString, QString> m_marks;
    int m_current = -1;
    bool m_sendable = true;   // as the Send window starts: until a search says otherwise
    QString m_status;
};
