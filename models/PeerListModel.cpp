/*
 * Shows two lists as one: peers fill the first rows and devices follow, so a row number, the
 * chosen one included, means something only against the current peer count. Replacing either list
 * resets the model and then chooses a row again through setCurrentRow, which tells the listeners.
 * Because setPeers empties the devices, a refresh of both calls it before setDevices.
 */
#include "models/PeerListModel.h"

#include "common/SharingIdentity.h"

int PeerListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_peers.size() + m_devices.size());
}

QVariant PeerListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    const int row = index.row();
    if (row < m_peers.size()) {
        const QString text = SharingIdentity::printable(m_peers.at(row).ProfileText);
        const QString note = mark(row);
        return note.isEmpty() ? text : text + QStringLiteral(" — ") + note;
    }
    // With 3 peers, row 4 is device 1.
    return deviceText(m_devices.at(row - m_peers.size()));
}

QString PeerListModel::markKey(const TTetheringProfileInfo &peer)
{
    return peer.ManagerIdentifier + QLatin1Char('/') + peer.ProfileIdentifier;
}

QString PeerListModel::mark(int row) const
{
    return row >= 0 && row < m_peers.size() ? m_marks.value(markKey(m_peers.at(row))) : QString();
}

void PeerListModel::setMarks(const QHash<QString, QString> &marks)
{
    if (marks == m_marks)
        return;
    // Marks are keyed by identifiers, not rows, so they outlive setPeers and clear and still match
    // a peer that is listed again elsewhere.
    m_marks = marks;
    if (!m_peers.isEmpty())
        emit dataChanged(index(0), index(int(m_peers.size()) - 1));
}

QString PeerListModel::deviceText(const LocalSend::Device &device)
{
    // Told apart from the peers at a glance; the alias is the device's own text.
    return QStringLiteral("LocalSend: ") + SharingIdentity::printable(device.alias);
}

void PeerListModel::setPeers(const QList<TTetheringProfileInfo> &peers)
{
    beginResetModel();
    m_peers = peers;
    m_devices.clear();
    // Listeners to the reset find no choice rather than an old row number applied to the new list.
    m_current = -1;
    endResetModel();
    setCurrentRow(m_peers.isEmpty() ? -1 : 0);
}

void PeerListModel::setDevices(const QList<LocalSend::Device> &devices)
{
    const LocalSend::Device *chosen = currentDevice();
    // Copied out because chosen points into m_devices, which is replaced below.
    const QString fingerprint = chosen ? chosen->fingerprint : QString();
    const int peerRow = currentPeer() ? m_current : -1;
    beginResetModel();
    m_devices = devices;
    m_current = -1;
    endResetModel();
    int row = peerRow;
    // With 2 peers and the fingerprint found at i = 1, row becomes 3. A device without a
    // fingerprint can't be found again, so the choice falls back to row 0.
    for (int i = 0; i < m_devices.size() && !fingerprint.isEmpty(); ++i) {
        if (m_devices.at(i).fingerprint == fingerprint)
            row = int(m_peers.size()) + i;
    }
    if (row < 0 && rowCount() > 0)
        row = 0;
    setCurrentRow(row);
}

void PeerListModel::clear()
{
    beginResetModel();
    m_peers.clear();
    m_devices.clear();
    m_current = -1;
    endResetModel();
    setCurrentRow(-1);
}

void PeerListModel::setCurrentRow(int row)
{
    if (row < -1 || row >= rowCount())
        row = -1;
    // Said even when unchanged: a reset has just moved the view's own choice.
    m_current = row;
    emit currentRowChanged(row);
}

const TTetheringProfileInfo *PeerListModel::currentPeer() const
{
    // The pointer reaches into m_peers, so use it before the list is next replaced.
    return m_current >= 0 && m_current < m_peers.size() ? &m_peers.at(m_current) : nullptr;
}

const LocalSend::Device *PeerListModel::currentDevice() const
{
    // Negative while a peer is chosen.
    const int device = m_current - int(m_peers.size());
    return m_current >= 0 && device >= 0 && device < m_devices.size() ? &m_devices.at(device) : nullptr;
}

void PeerListModel::setSendable(bool sendable)
{
    if (sendable == m_sendable)
        return;
    m_sendable = sendable;
    emit sendableChanged(sendable);
}

void PeerListModel::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged(status);
}
