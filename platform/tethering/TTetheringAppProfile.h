#pragma once
// An application profile of a manager: the end that remote profiles connect to and
// send streams to, and that connects and sends to remote profiles itself.

#include "TetheringTypes.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class TTetheringManager;

class TTetheringAppProfile : public QObject
{
    Q_OBJECT
public:
    explicit TTetheringAppProfile(TTetheringManager *manager, QObject *parent = nullptr);
    ~TTetheringAppProfile() override;

    TTetheringManager *manager() const;

    // The text remote managers see as this profile's ProfileText.
    QString Text() const;
    void setText(const QString &text);

    // Only an enabled profile is listed to peers, accepts connections and receives.
    bool Enabled() const;
    void setEnabled(bool enabled);

    // Fresh for each enabling.
    QString Identifier() const;

    // Connects this profile to a remote one of a paired manager; a profile connected
    // already is connected anew. Waits in a local event loop (user input excluded,
    // bounded by a time-out). true when connected afterwards.
    bool Connect(const TTetheringProfileInfo &profile);

    // Sends the whole stream with the description, which the remote gets as the
    // resource's Hint. Waits, bounded, until the remote has taken it. Throws
    // ETetheringException when the profile is unknown or not connected, the stream
    // is over the limit, or the transfer fails.
    bool SendStream(const TTetheringProfileInfo &profile, const QString &description,
                    const QByteArray &stream);

    // Time-outs of the waits above; Connect's also bounds the wait for a send's
    // acknowledgement once the bytes are out.
    void setTimeouts(int connectMs, int stallMs);

signals:
    void OnResourceReceived(const TRemoteResource &AResource);

private:
    friend class TTetheringManager;
    friend class TetheringConnection;

    // Called by the manager's connections.
    bool acceptsFrom(const QString &managerIdentifier, const QString &profileIdentifier) const;
    void markConnectedFrom(const QString &managerIdentifier, const QString &profileIdentifier);
    void forgetManager(const QString &managerIdentifier);
    void deliver(const TRemoteResource &resource);
    TTetheringProfileInfo info() const;

    QPointer<TTetheringManager> m_manager;
    QString m_text;
    QString m_identifier;
    bool m_enabled = false;
    int m_connectTimeoutMs = 5000;
    int m_stallTimeoutMs = 10000;
    // Remote profiles that connected to us ("manager/profile"), and those we
    // connected to, which SendStream requires.
    QSet<QString> m_connectedFrom;
    QSet<QString> m_connectedTo;
};
