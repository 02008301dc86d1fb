#pragma once
// Records and constants shared by the tethering manager, the application profile
// and the wire code (docs/tethering-protocol.md describes the wire).

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <stdexcept>

// UDP discovery range used when nobody sets another: each manager binds the first
// free port of it, and probes go to every port of it, so several instances can
// share one host.
constexpr quint16 TetheringDefaultFirstPort = 47310;
constexpr int TetheringDefaultPortCount = 8;

constexpr int TetheringDefaultDiscoveryTimeoutMs = 2900;
constexpr int TetheringProfileDiscoveryTimeoutMs = 5000;
constexpr qint64 TetheringDefaultStreamLimit = 64 * 1024 * 1024;

// A manager as another manager sees it. ConnectionString is "address:tcpPort",
// the address being where its discovery answer came from.
struct TTetheringManagerInfo
{
    QString ManagerIdentifier;
    QString ManagerName;
    QString ManagerText;
    QString ConnectionString;
    QString ManagerAdapters;
    QString Version;
    QString Adapter;
};

struct TTetheringProfileInfo
{
    QString ManagerIdentifier;
    QString ProfileIdentifier;
    QString ProfileText;
    QString ProfileGroup;
    QString ProfileType;
    int ProfileVersion = 0;
    int AllowedConnections = 0;
};

// What a remote application profile sent us.
struct TRemoteResource
{
    QString Hint;         // the sender's description
    QByteArray Value;     // the stream's bytes
    QString ResType;      // "Stream"
    TTetheringProfileInfo From;
};

class ETetheringException : public std::runtime_error
{
public:
    using runtime_error::runtime_error;
};

Q_DECLARE_METATYPE(TTetheringManagerInfo)
Q_DECLARE_METATYPE(TTetheringProfileInfo)
Q_DECLARE_METATYPE(TRemoteResource)
