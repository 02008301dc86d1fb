/*
 * Turns a device's description into JSON and back, and adds a picture test, random tokens and a
 * comparison for secrets. Incoming JSON is checked field by field: texts are cut to length, and
 * port and protocol must be in range. The functions share no changing state, so they can be called
 * in any order.
 */
#include "LocalSendProtocol.h"

#include <QFileInfo>
#include <QJsonValue>
#include <QRandomGenerator>

namespace LocalSend {

// An empty model is sent as JSON null and an empty version as ProtocolVersion. Without
// withAnnounce the key is left out altogether and announce is ignored.
QJsonObject Device::toJson(bool withAnnounce, bool announce) const
{
    QJsonObject o{{QStringLiteral("alias"), alias},
                  {QStringLiteral("version"), version.isEmpty() ? ProtocolVersion : version},
                  {QStringLiteral("deviceModel"), deviceModel.isEmpty() ? QJsonValue() : QJsonValue(deviceModel)},
                  {QStringLiteral("deviceType"), deviceType},
                  {QStringLiteral("fingerprint"), fingerprint},
                  {QStringLiteral("port"), int(port)},
                  {QStringLiteral("protocol"), protocol},
                  {QStringLiteral("download"), download}};
    if (withAnnounce)
        o.insert(QStringLiteral("announce"), announce);
    return o;
}

// Only alias and fingerprint must be present as strings, though they may be empty. *out is written
// at the very end, so a refused object leaves it untouched.
bool Device::fromJson(const QJsonObject &json, Device *out)
{
    const QJsonValue alias = json.value(QStringLiteral("alias"));
    const QJsonValue fingerprint = json.value(QStringLiteral("fingerprint"));
    if (!alias.isString() || !fingerprint.isString())
        return false;
    Device d;
    d.alias = alias.toString().left(128);
    d.fingerprint = fingerprint.toString().left(128);
    d.version = json.value(QStringLiteral("version")).toString().left(16);
    d.deviceModel = json.value(QStringLiteral("deviceModel")).toString().left(128);
    d.deviceType = json.value(QStringLiteral("deviceType")).toString().left(32);
    // A missing or non-numeric port becomes DefaultPort. The range is checked while the value is
    // still an int: narrowed first, 65537 would pass as port 1.
    const int port = json.value(QStringLiteral("port")).toInt(DefaultPort);
    if (port <= 0 || port > 65535)
        return false;
    d.port = quint16(port);
    // The comparison is case-sensitive, so "HTTPS" is refused, while a missing value counts as
    // https.
    const QString protocol = json.value(QStringLiteral("protocol")).toString(QStringLiteral("https"));
    if (protocol != QLatin1String("https") && protocol != QLatin1String("http"))
        return false;
    d.protocol = protocol;
    d.download = json.value(QStringLiteral("download")).toBool(false);
    *out = d;
    return true;
}

bool isPictureOffer(const QString &fileName, const QString &mimeType)
{
    static const QStringList mimes = {
        QStringLiteral("image/png"), QStringLiteral("image/jpeg"), QStringLiteral("image/jpg"),
        QStringLiteral("image/pjpeg"), QStringLiteral("image/gif"), QStringLiteral("image/bmp"),
        QStringLiteral("image/x-bmp"), QStringLiteral("image/x-ms-bmp"), QStringLiteral("image/tiff"),
        QStringLiteral("image/heic"), QStringLiteral("image/heif"), QStringLiteral("image/heic-sequence"),
        QStringLiteral("image/heif-sequence"), QStringLiteral("image/avif"), QStringLiteral("image/webp"),
        QStringLiteral("image/jxl")};
    // What senders put when they do not know the type.
    static const QStringList generic = {QString(), QStringLiteral("application/octet-stream"), QStringLiteral("*/*")};
    static const QStringList extensions = {
        QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("jpe"),
        QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("tif"), QStringLiteral("tiff"),
        QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("avif"), QStringLiteral("webp"),
        QStringLiteral("jxl")};
    // Parameters and case are dropped: "Image/JPEG; q=1" becomes "image/jpeg".
    const QString mime = mimeType.trimmed().section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (mimes.contains(mime))
        return true;
    // The file name counts only when the type says nothing. "photo.PNG" passes with an empty type
    // but not with "text/plain", and a name without a suffix fails.
    return generic.contains(mime) && extensions.contains(QFileInfo(fileName).suffix().toLower());
}

// Each byte gives two characters, so 16 bytes make 32. The array starts uninitialized and the loop
// must fill all of it; bounded(256) yields 0 to 255.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

// Differences are gathered with no early exit, so the time taken does not tell where the first
// mismatch lies.
bool sameSecret(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // The shorter text is padded with zeros below, so the lengths must count too: "ab" and "ab"
    // plus a zero byte differ only here, by 2 ^ 3 = 1.
    unsigned diff = unsigned(x.size() ^ y.size());
    const qsizetype n = qMax(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= unsigned(uchar(i < x.size() ? x[i] : 0) ^ uchar(i < y.size() ? y[i] : 0));
    return diff == 0;
}

} // namespace LocalSend
