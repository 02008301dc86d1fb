/*
 * Makes, keeps and reloads the key and self-signed certificate that a device is known by. A stored
 * pair that parses and is not about to expire is returned, so the fingerprint stays the same from
 * run to run. Otherwise OpenSSL builds a new pair in memory, which crosses into Qt's classes as
 * PEM text and is written to the folder before it is handed back. Failure shows as a null
 * Identity, with the reason in *error if the caller passed one.
 */
#include "LocalSendCertificate.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace LocalSend {
namespace {

// The free function is a template argument, so the deleter holds no state. unique_ptr does not
// call it for a null pointer.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// The memory still belongs to the BIO, so the bytes are copied out and outlive it. An empty BIO
// gives an empty array.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? QByteArray(data, int(n)) : QByteArray();
}

// QSaveFile fills a temporary file and commit() renames it over path, so a failed or short write
// leaves the earlier file as it was.
bool writePrivate(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Narrow the rights before any byte of the key is written.
    if (!file.setPermissions(permissions))
        return false;
    return file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

Identity createIdentity(const QString &commonName, QString *error)
{
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) {
        fail(error, QStringLiteral("cannot make a key"));
        return Identity();
    }
    CertPtr cert(X509_new());
    if (!cert) {
        fail(error, QStringLiteral("out of memory"));
        return Identity();
    }
    // X.509 counts versions from zero: 2 means version 3.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;   // a positive serial number
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // The validity starts a day in the past, so a peer whose clock runs some hours slow does not
    // find the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This points into the certificate itself, so the entry added below needs no setter and the
    // name must not be freed.
    X509_NAME *name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), int(cn.size()), -1, 0);
    // Issuer and subject are the same name, as self-signing needs. The signature covers these
    // fields, so each must be set before X509_sign.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        fail(error, QStringLiteral("cannot sign the certificate"));
        return Identity();
    }

    // No cipher is given for the key, so its PEM text reads back without a passphrase.
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail(error, QStringLiteral("cannot encode the certificate"));
        return Identity();
    }
    Identity id;
    id.certificate = QSslCertificate(bioBytes(certBio.get()), QSsl::Pem);
    id.key = QSslKey(bioBytes(keyBio.get()), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    // The identity is returned even when one half did not parse, so callers must test isNull().
    if (id.isNull())
        fail(error, QStringLiteral("the new certificate does not read back"));
    return id;
}

Identity loadOrCreateIdentity(const QString &folder, QString *error)
{
    const QString certPath = QDir(folder).filePath(QStringLiteral("cert.pem"));
    const QString keyPath = QDir(folder).filePath(QStringLiteral("key.pem"));

    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
        Identity id;
        id.certificate = QSslCertificate(certFile.read(1 << 20), QSsl::Pem);
        id.key = QSslKey(keyFile.read(1 << 20), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // A certificate with 20 hours left is replaced, one with two days left is kept. Replacing
        // it changes the fingerprint peers know.
        if (!id.isNull() && id.certificate.expiryDate() > now.addDays(1)) {
            // Keep whatever rights the user may have loosened from getting wider.
            keyFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            return id;
        }
    }
    certFile.close();
    keyFile.close();

    if (!QDir().mkpath(folder)) {
        fail(error, QStringLiteral("cannot make the folder %1").arg(folder));
        return Identity();
    }
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Identity id = createIdentity(QStringLiteral("Vimorella"), error);
    if (id.isNull())
        return Identity();
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // The certificate is readable by others because clients are shown it anyway. A pair that could
    // not be stored is not returned, since the next start would make another with a different
    // fingerprint.
    if (!writePrivate(keyPath, id.key.toPem(), ownerOnly)
        || !writePrivate(certPath, id.certificate.toPem(), ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
        fail(error, QStringLiteral("cannot keep the certificate in %1").arg(folder));
        return Identity();
    }
    return id;
}

// The 32 bytes of the hash become 64 characters. Hashing the DER form keeps PEM line breaks out of
// the result.
QString fingerprintOf(const QSslCertificate &certificate)
{
    return QString::fromLatin1(QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex());
}

} // namespace LocalSend
