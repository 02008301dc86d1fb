#pragma once
// The self-signed certificate the HTTPS server shows. LocalSend peers do not
// check it against an authority: they know a device by its fingerprint, the
// SHA-256 of the certificate, so it is made once and kept.

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace LocalSend {

struct Identity
{
    QSslCertificate certificate;
    QSslKey key;
    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

// Loads the certificate and key kept in folder (cert.pem, key.pem), or makes a
// fresh pair (RSA 2048, ten years) and keeps it there when none is usable. The
// folder is made readable only by the user, and so is the key. A null identity
// and *error when nothing can be read or written.
Identity loadOrCreateIdentity(const QString &folder, QString *error = nullptr);

// Makes a fresh self-signed pair without keeping it anywhere.
Identity createIdentity(const QString &commonName, QString *error = nullptr);

// Lower-case hex SHA-256 of the certificate in DER form.
QString fingerprintOf(const QSslCertificate &certificate);

} // namespace LocalSend
