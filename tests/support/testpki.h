#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

// Keys, certificates and signatures made by the tests themselves, so no private key is committed.
namespace HelperTest {

struct KeyPair
{
    QByteArray privatePem;
    QByteArray publicPem;
};

// A fresh RSA key pair (PKCS#8 private key, SubjectPublicKeyInfo public key, both PEM).
KeyPair generateRsaKeyPair(int bits = 2048);

// RSA PKCS#1 v1.5 signature over the SHA-256 digest of data, as raw bytes.
QByteArray signSha256(const QByteArray &privatePem, const QByteArray &data);

// The fingerprint of the first public key in the PEM text as the openssl command line tells it:
// the SHA-256 digest of `openssl pkey -pubin -outform DER`, in lower-case hexadecimal; empty when
// the tool fails.
QString opensslKeyFingerprint(const QByteArray &publicPem);

struct Certificate
{
    QByteArray keyPem;
    QByteArray certificatePem;

    QSslCertificate certificate() const;
    QSslKey key() const;
};

// A self-signed root certificate authority.
Certificate createCertificateAuthority(const QString &commonName);

// A certificate signed by issuer: a server certificate for the given DNS names and IP addresses,
// or (isAuthority) an intermediate authority that can sign further certificates.
Certificate issueCertificate(const Certificate &issuer, const QString &commonName,
                             const QStringList &dnsNames = {QStringLiteral("localhost")},
                             const QStringList &ipAddresses = {QStringLiteral("127.0.0.1")}, bool isAuthority = false);

// Writes the given PEM blocks, in order, to one file; returns false if it cannot be written.
bool writePemFile(const QString &path, const QList<QByteArray> &pemBlocks);

} // namespace HelperTest
