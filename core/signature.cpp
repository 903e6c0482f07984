#include "signature.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "sha256.h"

namespace KesHelper {

namespace {

constexpr qint64 fileChunkSize = 1048576;
constexpr int sha256Size = 32;

struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct KeyContextFree
{
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};

using PublicKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// Failed reads and checks leave entries in the thread's OpenSSL error queue, where later TLS code
// of the process would find them.
struct ErrorQueueClearer
{
    ErrorQueueClearer() = default;
    ~ErrorQueueClearer() { ERR_clear_error(); }
    Q_DISABLE_COPY(ErrorQueueClearer)
};

// Every PEM public key in the bytes, in order; blocks of other kinds (a certificate, a private key)
// are passed over.
std::vector<PublicKey> readPublicKeys(const QByteArray &pem)
{
    std::vector<PublicKey> keys;
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return keys;
    while (EVP_PKEY *key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr))
        keys.emplace_back(key);
    return keys;
}

std::vector<PublicKey> readPublicKeyFile(const QString &publicKeyPath)
{
    QFile keyFile(publicKeyPath.isEmpty() ? QString::fromLatin1(builtInPublicKeyPath) : publicKeyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return {};
    return readPublicKeys(keyFile.readAll());
}

QString fingerprintOf(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    if (size <= 0)
        return QString();
    Sha256 hash;
    hash.addData(reinterpret_cast<const char *>(der), size);
    OPENSSL_free(der);
    return QString::fromLatin1(hash.result().toHex());
}

bool verifiesWith(EVP_PKEY *key, const QByteArray &sha256, const QByteArray &signature)
{
    // The padding stays the key type's default: PKCS #1 v1.5 for RSA, as EVP_DigestVerify uses.
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new(key, nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1
        && EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1
        && EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                           size_t(signature.size()), reinterpret_cast<const unsigned char *>(sha256.constData()),
                           size_t(sha256.size()))
        == 1;
}

} // namespace

QString publicKeyFingerprint(const QByteArray &pem)
{
    const ErrorQueueClearer clearer;
    const std::vector<PublicKey> keys = readPublicKeys(pem);
    return keys.empty() ? QString() : fingerprintOf(keys.front().get());
}

QStringList publicKeyFingerprints(const QString &publicKeyPath)
{
    const ErrorQueueClearer clearer;
    QStringList fingerprints;
    for (const PublicKey &key : readPublicKeyFile(publicKeyPath))
        fingerprints.append(fingerprintOf(key.get()));
    return fingerprints;
}

bool verifyDigestSignature(const QByteArray &sha256, const QByteArray &hexSignature, const QString &publicKeyPath,
                           QString *keyFingerprint)
{
    const ErrorQueueClearer clearer;
    if (keyFingerprint)
        keyFingerprint->clear();
    const QByteArray signature = QByteArray::fromHex(hexSignature);
    if (sha256.size() != sha256Size || signature.isEmpty())
        return false;
    // One digest serves every key: the data is read once however many keys are trusted.
    for (const PublicKey &key : readPublicKeyFile(publicKeyPath)) {
        if (verifiesWith(key.get(), sha256, signature)) {
            if (keyFingerprint)
                *keyFingerprint = fingerprintOf(key.get());
            return true;
        }
    }
    return false;
}

bool verifySignature(const QByteArray &data, const QByteArray &hexSignature, const QString &publicKeyPath,
                     QString *keyFingerprint)
{
    Sha256 hash;
    hash.addData(data.constData(), data.size());
    return verifyDigestSignature(hash.result(), hexSignature, publicKeyPath, keyFingerprint);
}

bool verifyFileSignature(const QString &filePath, const QByteArray &hexSignature, const QString &publicKeyPath,
                         QString *keyFingerprint)
{
    if (keyFingerprint)
        keyFingerprint->clear();
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    Sha256 hash;
    std::vector<char> buffer(fileChunkSize);
    for (;;) {
        const qint64 read = file.read(buffer.data(), fileChunkSize);
        if (read < 0)
            return false;
        if (read == 0)
            break;
        hash.addData(buffer.data(), read);
    }
    return verifyDigestSignature(hash.result(), hexSignature, publicKeyPath, keyFingerprint);
}

} // namespace KesHelper
