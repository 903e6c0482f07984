#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace KesHelper {

// The maker's public keys built into the helper (HELPER_PUBLIC_KEY): one PEM file that may hold
// several keys, so that packages signed with an old and a new key both verify while the key is
// being rotated.
constexpr char builtInPublicKeyPath[] = ":/signature/public.key";
// The keys that helper installers must be signed with (HELPER_UPDATE_PUBLIC_KEY, by default the same
// keys): kept apart so that a leaked application key cannot ship a helper.
constexpr char builtInUpdatePublicKeyPath[] = ":/signature/update.key";

// A public key's fingerprint: the SHA-256 digest of its DER SubjectPublicKeyInfo as 64 lower-case
// hexadecimal digits, what `openssl pkey -pubin -outform DER | sha256sum` prints. pem holds the key
// in PEM form; empty when it holds none.
[[nodiscard]] QString publicKeyFingerprint(const QByteArray &pem);
// The fingerprints of every PEM public key in the file (a file or resource path; empty means the
// built-in keys), in the file's order; empty when it cannot be read or holds none.
[[nodiscard]] QStringList publicKeyFingerprints(const QString &publicKeyPath);

// True only when hexSignature (hexadecimal text; other characters are skipped) is an RSA PKCS #1
// v1.5 signature over the SHA-256 digest of data, made with the private key of one of the PEM public
// keys at publicKeyPath (a file or resource path; empty means the built-in keys). keyFingerprint,
// when given, receives the fingerprint of the key that verified it (empty on failure). Every failure
// gives false; nothing is logged.
[[nodiscard]] bool verifySignature(const QByteArray &data, const QByteArray &hexSignature, const QString &publicKeyPath,
                                   QString *keyFingerprint = nullptr);

// The same check over the content of a file, read in chunks so that memory does not grow with
// the file's size. False when the file cannot be opened or read.
[[nodiscard]] bool verifyFileSignature(const QString &filePath, const QByteArray &hexSignature,
                                       const QString &publicKeyPath, QString *keyFingerprint = nullptr);

// The same check for data of which only the SHA-256 digest (32 bytes) is at hand, such as a
// download hashed while it was written. False for a digest of another length.
[[nodiscard]] bool verifyDigestSignature(const QByteArray &sha256, const QByteArray &hexSignature,
                                         const QString &publicKeyPath, QString *keyFingerprint = nullptr);

} // namespace KesHelper
