#include "TTetheringAppProfile.h"

#include "TTetheringManager.h"
#include "TetheringConnection.h"
#include "TetheringProtocol.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QUuid>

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

bool TTetheringAppProfile::Enabled() const
{
    return m_enabled;
}

void TTetheringAppProfile::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    m_connectedFrom.clear();
    m_connectedTo.clear();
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
    info.ProfileType = QStringLiteral("Application");
    info.ProfileVersion = 1;
    return info;
}

bool TTetheringAppProfile::Connect(const TTetheringProfileInfo &profile)
{
    const QString k = key(profile.ManagerIdentifier, profile.ProfileIdentifier);
    m_connectedTo.remove(k);
    if (!m_enabled || !m_manager || !m_manager->Enabled())
        return false;
    QPointer<TetheringConnection> connection = m_manager->connectionFor(profile.ManagerIdentifier);
    if (!connection)
        return false;

    // Nothing waits here: the answer is taken when it comes. The request is tied to
    // this identity of ours; an answer for an earlier one changes nothing.
    const quint32 id = connection->sendConnect(m_identifier, profile.ProfileIdentifier);
    const QString identity = m_identifier;
    m_connectedTo.insert(k);
    auto *answer = new QObject(this);
    connect(connection, &TetheringConnection::connectReplied, answer,
            [this, answer, id, k, identity, profile](quint32 replyId, bool ok) {
                if (replyId != id)
                    return;
                answer->deleteLater();
                if (identity != m_identifier)
                    return;
                if (!ok)
                    m_connectedTo.remove(k);
                emit OnConnectFinished(profile, ok && m_connectedTo.contains(k));
            });
    connect(connection, &TetheringConnection::closed, answer, [this, answer, k, identity, profile] {
        answer->deleteLater();
        if (identity != m_identifier)
            return;
        m_connectedTo.remove(k);
        emit OnConnectFinished(profile, false);
    });
    return true;
}

bool TTetheringAppProfile::SendStream(const TTetheringProfileInfo &profile, const QString &description,
                                      const QByteArray &stream)
{
    const QString k = key(profile.ManagerIdentifier, profile.ProfileIdentifier);
    const QString who = profile.ProfileText.isEmpty() ? profile.ProfileIdentifier : profile.ProfileText;
    if (!m_enabled || !m_manager || !m_manager->Enabled())
        throw ETetheringException("The application profile is not enabled");
    QPointer<TetheringConnection> connection = m_manager->connectionFor(profile.ManagerIdentifier);
    if (!connection || !m_connectedTo.contains(k))
        throw ETetheringException("Remote profile " + who.toStdString() + " is not connected");
    if (stream.size() > m_manager->streamLimit())
        throw ETetheringException("The stream is larger than the limit of "
                                  + std::to_string(m_manager->streamLimit()) + " bytes");
    if (description.toUtf8().size() > TetheringProtocol::MaxHintBytes)
        throw ETetheringException("The description is too long");

    const quint32 id = connection->sendStream(m_identifier, profile.ProfileIdentifier, description, stream);
    enum class Outcome { Waiting, Accepted, Refused, Closed, Stalled } outcome = Outcome::Waiting;
    QEventLoop loop;
    // Bounded by progress rather than by total time, so a large stream on a slow
    // link is not cut off while it still moves.
    QTimer stall;
    stall.setSingleShot(true);
    connect(&stall, &QTimer::timeout, &loop, [&] {
        outcome = Outcome::Stalled;
        loop.quit();
    });
    QPointer<TTetheringAppProfile> me(this);
    connect(connection, &TetheringConnection::sendProgress, &loop, [&](quint32 sentId, qint64 sent, qint64 total) {
        if (sentId != id)
            return;
        stall.start(m_stallTimeoutMs);
        if (me)
            emit OnSendProgress(sent, total);
    });
    connect(connection, &TetheringConnection::closed, &loop, [&] {
        outcome = Outcome::Closed;
        loop.quit();
    });
    connect(connection, &TetheringConnection::streamReplied, &loop, [&](quint32 replyId, bool ok) {
        if (replyId != id)
            return;
        outcome = ok ? Outcome::Accepted : Outcome::Refused;
        loop.quit();
    });
    QPointer<TTetheringAppProfile> self(this);
    QPointer<TTetheringManager> manager = m_manager;
    stall.start(m_stallTimeoutMs);
    manager->beginWait();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (manager)
        manager->endWait();

    switch (outcome) {
    case Outcome::Accepted:
        return true;
    case Outcome::Refused:
        if (self)
            m_connectedTo.remove(k);
        throw ETetheringException("Remote profile " + who.toStdString() + " refused the stream");
    case Outcome::Closed:
        throw ETetheringException("The connection to " + who.toStdString() + " closed during the send");
    case Outcome::Stalled:
    case Outcome::Waiting:
        break;
    }
    throw ETetheringException("Sending to " + who.toStdString() + " timed out");
}

bool TTetheringAppProfile::acceptsFrom(const QString &managerIdentifier, const QString &profileIdentifier) const
{
    return m_connectedFrom.contains(key(managerIdentifier, profileIdentifier));
}

void TTetheringAppProfile::markConnectedFrom(const QString &managerIdentifier, const QString &profileIdentifier)
{
    m_connectedFrom.insert(key(managerIdentifier, profileIdentifier));
}

void TTetheringAppProfile::forgetManager(const QString &managerIdentifier)
{
    if (managerIdentifier.isEmpty()) {
        m_connectedFrom.clear();
        m_connectedTo.clear();
        return;
    }
    const QString prefix = managerIdentifier + QLatin1Char('/');
    auto drop = [&prefix](QSet<QString> &set) {
        for (auto it = set.begin(); it != set.end();)
            it = it->startsWith(prefix) ? set.erase(it) : std::next(it);
    };
    drop(m_connectedFrom);
    drop(m_connectedTo);
}

void TTetheringAppProfile::deliver(const TRemoteResource &resource, qint64 reserved)
{
    if (!m_manager) // gone with its manager: nothing counts the bytes any more
        return;
    QPointer<TTetheringAppProfile> self(this);
    QPointer<TTetheringManager> manager = m_manager;
    m_manager->post([self, manager, resource, reserved] {
        if (self && self->m_enabled)
            emit self->OnResourceReceived(resource);
        if (manager)
            manager->releaseStreamBytes(reserved);
    });
}

void TTetheringAppProfile::announce(const std::shared_ptr<const TIncomingStream> &stream, const QString &hint,
                                   const TTetheringProfileInfo &from)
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
    });
}
