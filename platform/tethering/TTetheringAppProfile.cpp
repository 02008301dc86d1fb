#include "TTetheringAppProfile.h"

#include "TTetheringManager.h"
#include "TetheringConnection.h"
#include "TetheringProtocol.h"

#include "platform/PrintableText.h"

#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace {

QString key(const QString &managerIdentifier, const QString &profileIdentifier)
{
    return managerIdentifier + QLatin1Char('/') + profileIdentifier;
}

} // namespace

TTetheringAppProfile::TTetheringAppProfile(TTetheringManager *manager, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
{
    if (m_manager)
        m_manager->registerProfile(this);
}

TTetheringAppProfile::~TTetheringAppProfile()
{
    if (m_manager)
        m_manager->unregisterProfile(this);
}

TTetheringManager *TTetheringAppProfile::manager() const
{
    return m_manager;
}

QString TTetheringAppProfile::Text() const
{
    return m_text;
}

void TTetheringAppProfile::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    if (m_enabled && m_manager)
        m_manager->localProfilesChanged();
}

void TTetheringAppProfile::setGroup(const QString &group)
{
    if (group == m_group)
        return;
    m_group = group;
    if (m_enabled && m_manager)
        m_manager->localProfilesChanged();
}

bool TTetheringAppProfile::Enabled() const
{
    return m_enabled;
}

void TTetheringAppProfile::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    forgetManager(QString());
    if (enabled)
        m_identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (m_manager)
        m_manager->localProfilesChanged();
}

QString TTetheringAppProfile::Identifier() const
{
    return m_identifier;
}

void TTetheringAppProfile::setTimeouts(int stallMs)
{
    m_stallTimeoutMs = qMax(1, stallMs);
}

TTetheringProfileInfo TTetheringAppProfile::info() const
{
    TTetheringProfileInfo info;
    info.ManagerIdentifier = m_manager ? m_manager->Identifier() : QString();
    info.ProfileIdentifier = m_identifier;
    info.ProfileText = m_text;
    info.ProfileGroup = m_group;
    info.ProfileType = QStringLiteral("Application");
    info.ProfileVersion = TetheringProtocol::ProfileMessagesVersion;
    return info;
}

bool TTetheringAppProfile::Connect(const TTetheringProfileInfo &profile)
{
    const QString k = key(profile.ManagerIdentifier, profile.ProfileIdentifier);
    if (!m_enabled || !m_manager || !m_manager->Enabled()) {
        m_connectedTo.remove(k);
        return false;
    }
    QPointer<TetheringConnection> connection = m_manager->connectionFor(profile.ManagerIdentifier);
    if (!connection) {
        m_connectedTo.remove(k);
        return false;
    }
    // A request to that profile still on its way, from this identity of ours over this
    // connection, serves this Connect too: a peer that does not answer then costs one
    // request and one waiting answer per profile, however often it is connected.
    qsizetype perManager = 0;
    for (qsizetype i = 0; i < m_pendingConnects.size(); ++i) {
        const PendingConnect &pending = m_pendingConnects.at(i);
        if (pending.key == k && pending.identity == m_identifier && pending.connection == connection) {
            m_connectedTo.insert(k);
            return true;
        }
        perManager += pending.manager == profile.ManagerIdentifier ? 1 : 0;
    }
    for (qsizetype i = m_pendingConnects.size() - 1; i >= 0; --i) {
        if (m_pendingConnects.at(i).key == k)
            dropPendingConnect(i);
    }
    // Full: the oldest answer still awaited is given up (of that manager first); its
    // profile stays connected, as it was once its request went out.
    if (perManager >= MaxConnectsPerManager) {
        for (qsizetype i = 0; i < m_pendingConnects.size(); ++i) {
            if (m_pendingConnects.at(i).manager == profile.ManagerIdentifier) {
                dropPendingConnect(i);
                break;
            }
        }
    }
    if (m_pendingConnects.size() >= MaxConnectsInAll)
        dropPendingConnect(0);

    // Nothing waits here: the answer is taken when it comes. The request is tied to
    // this identity of ours; an answer for an earlier one changes nothing.
    m_connectedTo.remove(k);
    const quint32 id = connection->sendConnect(m_identifier, profile.ProfileIdentifier);
    if (!connection || connection->state() == TetheringConnection::State::Closed)
        return false;
    const QString identity = m_identifier;
    m_connectedTo.insert(k);
    auto *answer = new QObject(this);
    m_pendingConnects.append({k, profile.ManagerIdentifier, identity, connection, answer});
    auto finish = [this, answer] {
        for (qsizetype i = 0; i < m_pendingConnects.size(); ++i) {
            if (m_pendingConnects.at(i).answer == answer) {
                dropPendingConnect(i);
                return;
            }
        }
    };
    connect(connection, &TetheringConnection::connectReplied, answer,
            [this, finish, id, k, identity, profile](quint32 replyId, bool ok) {
                if (replyId != id)
                    return;
                finish();
                if (identity != m_identifier)
                    return;
                if (!ok)
                    m_connectedTo.remove(k);
                emit OnConnectFinished(profile, ok && m_connectedTo.contains(k));
            });
    connect(connection, &TetheringConnection::closed, answer, [this, finish, k, identity, profile] {
        finish();
        if (identity != m_identifier)
            return;
        m_connectedTo.remove(k);
        emit OnConnectFinished(profile, false);
    });
    return true;
}

void TTetheringAppProfile::dropPendingConnect(qsizetype index)
{
    // Disconnected at once, so a reply that comes after all finds nobody waiting.
    QObject *answer = m_pendingConnects.takeAt(index).answer;
    answer->disconnect();
    answer->deleteLater();
}

void TTetheringAppProfile::SendStream(const TTetheringProfileInfo &profile, const QString &description,
                                      const QByteArray &stream, SendDone done)
{
    const QString k = key(profile.ManagerIdentifier, profile.ProfileIdentifier);
    // The peer chose this text: it goes into messages made visible.
    const QString who = printableText(profile.ProfileText.isEmpty() ? profile.ProfileIdentifier : profile.ProfileText);
    if (!m_enabled || !m_manager || !m_manager->Enabled())
        throw ETetheringException("The application profile is not enabled");
    TetheringConnection *connection = m_manager->connectionFor(profile.ManagerIdentifier);
    if (!connection || !m_connectedTo.contains(k))
        throw ETetheringException("Remote profile " + who.toStdString() + " is not connected");
    if (stream.size() > m_manager->streamLimit())
        throw ETetheringException("The stream is larger than the limit of "
                                  + std::to_string(m_manager->streamLimit()) + " bytes");
    if (description.toUtf8().size() > TetheringProtocol::MaxHintBytes)
        throw ETetheringException("The description is too long");

    const quint32 id = connection->sendStream(m_identifier, profile.ProfileIdentifier, description, stream);
    // The send's own state; its connections end with it, and it goes with this profile.
    auto *send = new QObject(this);
    auto *stall = new QTimer(send);
    stall->setSingleShot(true);
    auto ended = std::make_shared<bool>(false);
    auto finish = [this, send, k, ended, done = std::move(done)](const QString &error, bool refused) {
        if (*ended)
            return;
        *ended = true;
        send->deleteLater();
        if (refused)
            m_connectedTo.remove(k);
        done(error);
    };
    const std::string name = who.toStdString();
    // Bounded by progress rather than by total time, so a large stream on a slow link is
    // not cut off while it still moves.
    connect(stall, &QTimer::timeout, send, [finish, name] { finish(QString::fromStdString("Sending to " + name + " timed out"), false); });
    connect(connection, &TetheringConnection::sendProgress, send, [this, stall, id](quint32 sentId, qint64 sent, qint64 total) {
        if (sentId != id)
            return;
        stall->start(m_stallTimeoutMs);
        emit OnSendProgress(sent, total);
    });
    connect(connection, &TetheringConnection::closed, send, [finish, name] {
        finish(QString::fromStdString("The connection to " + name + " closed during the send"), false);
    });
    connect(connection, &TetheringConnection::streamReplied, send, [finish, name, id](quint32 replyId, bool ok) {
        if (replyId != id)
            return;
        if (ok)
            finish(QString(), false);
        else
            finish(QString::fromStdString("Remote profile " + name + " refused the stream"), true);
    });
    stall->start(m_stallTimeoutMs);
}

bool TTetheringAppProfile::TakesMessages(const TTetheringProfileInfo &profile) const
{
    // The list its manager sent, not the caller's copy: what decides is what the peer said.
    return m_manager
           && m_manager->remoteProfile(profile.ManagerIdentifier, profile.ProfileIdentifier).ProfileVersion
                  >= TetheringProtocol::ProfileMessagesVersion;
}

bool TTetheringAppProfile::SendMessage(const TTetheringProfileInfo &profile, quint8 kind, const QByteArray &body)
{
    if (!m_enabled || !m_manager || !m_manager->Enabled() || body.size() > TetheringProtocol::MaxMessageBody)
        return false;
    TetheringConnection *connection = m_manager->connectionFor(profile.ManagerIdentifier);
    if (!connection || !m_connectedTo.contains(key(profile.ManagerIdentifier, profile.ProfileIdentifier))
        || !TakesMessages(profile))
        return false;
    connection->sendMessage(m_identifier, profile.ProfileIdentifier, kind, body);
    return true;
}

bool TTetheringAppProfile::acceptsFrom(const QString &managerIdentifier, const QString &profileIdentifier) const
{
    return m_connectedFrom.value(managerIdentifier).contains(profileIdentifier);
}

void TTetheringAppProfile::markConnectedFrom(const QString &managerIdentifier, const QString &profileIdentifier)
{
    // A manager lists at most MaxConnectsPerManager profiles, so more names than that
    // from one manager are old ones or made up: the oldest goes.
    QStringList &names = m_connectedFrom[managerIdentifier];
    names.removeAll(profileIdentifier);
    names.append(profileIdentifier);
    while (names.size() > MaxConnectsPerManager)
        names.removeFirst();
}

void TTetheringAppProfile::forgetManager(const QString &managerIdentifier)
{
    if (managerIdentifier.isEmpty()) {
        m_connectedFrom.clear();
        m_connectedTo.clear();
        while (!m_pendingConnects.isEmpty())
            dropPendingConnect(0);
        return;
    }
    m_connectedFrom.remove(managerIdentifier);
    const QString prefix = managerIdentifier + QLatin1Char('/');
    for (auto it = m_connectedTo.begin(); it != m_connectedTo.end();)
        it = it->startsWith(prefix) ? m_connectedTo.erase(it) : std::next(it);
    for (qsizetype i = m_pendingConnects.size() - 1; i >= 0; --i) {
        if (m_pendingConnects.at(i).manager == managerIdentifier)
            dropPendingConnect(i);
    }
}

void TTetheringAppProfile::remoteProfilesReplaced(const QString &managerIdentifier,
                                                  const QList<TTetheringProfileInfo> &profiles)
{
    // A list replaces the last one: a profile it no longer names is connected no more.
    // Its answer, if one is awaited, still comes (a refusal, as a rule) and is bounded
    // with the others.
    const QString prefix = managerIdentifier + QLatin1Char('/');
    QSet<QString> listed;
    for (const TTetheringProfileInfo &p : profiles)
        listed.insert(key(managerIdentifier, p.ProfileIdentifier));
    for (auto it = m_connectedTo.begin(); it != m_connectedTo.end();)
        it = it->startsWith(prefix) && !listed.contains(*it) ? m_connectedTo.erase(it) : std::next(it);
}

void TTetheringAppProfile::deliver(const TRemoteResource &resource, qint64 reserved,
                                   const TetheringConnection *origin)
{
    if (!m_manager) // gone with its manager: nothing counts the bytes any more
        return;
    QPointer<TTetheringAppProfile> self(this);
    QPointer<TTetheringManager> manager = m_manager;
    const QString address = origin->peerAddress().toString();
    m_manager->post([self, manager, resource, reserved, address] {
        if (self && self->m_enabled)
            emit self->OnResourceReceived(resource);
        if (manager)
            manager->releaseStreamBytes(reserved, address);
    }, origin);
}

void TTetheringAppProfile::deliverMessage(const TTetheringProfileInfo &from, quint8 kind, const QByteArray &body,
                                          const TetheringConnection *origin)
{
    if (!m_manager)
        return;
    QPointer<TTetheringAppProfile> self(this);
    m_manager->post([self, from, kind, body] {
        if (self && self->m_enabled)
            emit self->OnMessageReceived(from, kind, body);
    }, origin);
}

void TTetheringAppProfile::announce(const std::shared_ptr<const TIncomingStream> &stream, const QString &hint,
                                   const TTetheringProfileInfo &from, const TetheringConnection *origin)
{
    if (!m_manager)
        return;
    TRemoteResource resource;
    resource.Hint = hint;
    resource.ResType = QStringLiteral("Stream");
    resource.From = from;
    resource.Arrival = stream;
    QPointer<TTetheringAppProfile> self(this);
    // Posted like the resource itself, so it always comes first.
    m_manager->post([self, resource] {
        if (self && self->m_enabled)
            emit self->OnResourceArriving(resource);
    }, origin);
}
