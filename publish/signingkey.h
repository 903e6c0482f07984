#pragma once

#include <QByteArray>
#include <QString>

#include "toolresult.h"

namespace KesHelper {

// The maker's RSA keys as PEM files, through OpenSSL's EVP interface: making a pair, signing files
// as the helper verifies them (PKCS #1 v1.5 over the SHA-256 digest), and the fingerprints that tell
// keys apart.
namespace SigningKey {

constexpr int keyBits = 3072;

struct KeyPairFiles
{
    ToolResult result;
    QString privateKeyPath;
    QString publicKeyPath;
    QString fingerprint;
};

// Writes private.pem (PKCS #8, mode 0600) and public.pem (SubjectPublicKeyInfo, what the helper is
// built with) into the folder, made if missing. Never replaces an existing key file.
KeyPairFiles generate(const QString &folder);

// The signature of the file's content in lower-case hexadecimal, the text of a manifest's
// <signature> and of a feed's sparkle:dsaSignature; the file is read in chunks.
QByteArray signFile(const QString &filePath, const QString &privateKeyPath, ToolResult *result);

// The fingerprint (publicKeyFingerprint) of the public half of a PEM private key; empty when the
// file holds no private key that can be read.
QString fingerprintOfPrivateKeyFile(const QString &privateKeyPath);

} // namespace SigningKey

} // namespace KesHelper
