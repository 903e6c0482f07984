#pragma once

#include <QByteArray>
#include <QString>

namespace KesHelper {

// The maker's public key built into the helper.
constexpr char builtInPublicKeyPath[] = ":/signature/public.key";

// True only when hexSignature (hexadecimal text; other characters are skipped) is an RSA PKCS #1
// v1.5 signature over the SHA-256 digest of data, made with the private key that belongs to the
// PEM public key at publicKeyPath (a file or resource path; empty means the built-in key).
// Every failure gives false; nothing is logged.
[[nodiscard]] bool verifySignature(const QByteArray &data, const QByteArray &hexSignature,
                                   const QString &publicKeyPath);

// The same check over the content of a file, read in chunks so that memory does not grow with
// the file's size. False when the file cannot be opened or read.
[[nodiscard]] bool verifyFileSignature(const QString &filePath, const QByteArray &hexSignature,
                                       const QString &publicKeyPath);

// The same check for data of which only the SHA-256 digest (32 bytes) is at hand, such as a
// download hashed while it was written. False for a digest of another length.
[[nodiscard]] bool verifyDigestSignature(const QByteArray &sha256, const QByteArray &hexSignature,
                                         const QString &publicKeyPath);

} // namespace KesHelper
