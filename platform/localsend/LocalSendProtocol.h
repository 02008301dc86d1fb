#pragma once
// LocalSend protocol v2: the device description peers exchange, which offered
// files we take, and the small pieces of the wire that both ends share.

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace LocalSend {

inline constexpr quint16 DefaultPort = 53317;
inline const QString DefaultMulticastGroup = QStringLiteral("224.0.0.167");
inline const QString ApiPrefix = QStringLiteral("/api/localsend/v2/");
inline const QString ProtocolVersion = QStringLiteral("2.0");

// What a peer tells about itself in an announcement, a register call or /info.
struct Device
{
    QString alias;
    QString version;
    QString deviceModel;
    QString deviceType;
    QString fingerprint;
    quint16 port = DefaultPort;
    QString protocol = QStringLiteral("https");
    bool download = false;
    QHostAddress address;   // where it was heard from; not on the wire

    QJsonObject toJson(bool withAnnounce = false, bool announce = false) const;
    // False when a required field is missing or of the wrong type.
    static bool fromJson(const QJsonObject &json, Device *out);
};

// One file of a prepare-upload request.
struct OfferedFile
{
    QString id;
    QString fileName;
    qint64 size = -1;
    QString fileType;   // a MIME type
};

// True for an offer of a picture the stage reads from received bytes (PNG, JPEG, GIF,
// BMP, TIFF, HEIF/HEIC, AVIF, WebP, JPEG XL): its MIME type names one, or, where the
// sender gave no type or a generic one (application/octet-stream, */*), its name has
// one's suffix. The bytes that come have the last word (TLocalSendReceiver).
bool isPictureOffer(const QString &fileName, const QString &mimeType);

// A fresh random hex string of 2 * bytes characters from the system's generator.
QString randomHex(int bytes);

// Compares secrets in time independent of where they differ.
bool sameSecret(const QString &a, const QString &b);

} // namespace LocalSend
