#include "signingkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "signature.h"

namespace KesHelper::SigningKey {

namespace {

template <typename T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ContextPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

constexpr qint64 chunkSize = 1048576;

// OpenSSL's reason for the last failure, and an empty error queue for whatever comes next.
QString openSslReason()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return QString();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

QByteArray bioContents(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

KeyPtr readPrivateKey(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    // No passphrase prompt: a key that needs one is refused.
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(
                   bio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr)
                   : nullptr);
    ERR_clear_error();
    return key;
}

// The public half in PEM form, whose fingerprint the helper's own function gives.
QByteArray publicPemOf(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return bioContents(bio.get());
}

// The private key's file is for its owner alone from its first byte on.
ToolResult writeNewFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return ToolResult::failure(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
    if (!file.setPermissions(permissions) || file.write(content) != content.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        file.remove();
        return ToolResult::failure(QStringLiteral("cannot write %1: %2").arg(path, reason));
    }
    return ToolResult::success();
}

QByteArray readFile(const QString &path, ToolResult *result)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *result = ToolResult::failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return QByteArray();
    }
    return file.readAll();
}

} // namespace

KeyPairFiles generate(const QString &folder)
{
    KeyPairFiles files;
    const QDir dir(folder);
    files.privateKeyPath = dir.filePath(QStringLiteral("private.pem"));
    files.publicKeyPath = dir.filePath(QStringLiteral("public.pem"));
    for (const QString &path : {files.privateKeyPath, files.publicKeyPath}) {
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            files.result = ToolResult::failure(QStringLiteral("%1 exists already: a key is never replaced").arg(path));
            return files;
        }
    }
    if (!QDir().mkpath(folder)) {
        files.result = ToolResult::failure(QStringLiteral("cannot create the folder %1").arg(folder));
        return files;
    }

    const KeyPtr key(EVP_RSA_gen(keyBits));
    BioPtr privateBio(BIO_new(BIO_s_mem()));
    BioPtr publicBio(BIO_new(BIO_s_mem()));
    if (!key || !privateBio || !publicBio
        || PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
        files.result = ToolResult::failure(QStringLiteral("cannot make an RSA key: %1").arg(openSslReason()));
        return files;
    }
    files.result = writeNewFile(files.privateKeyPath, bioContents(privateBio.get()),
                                QFile::ReadOwner | QFile::WriteOwner);
    if (!files.result.ok)
        return files;
    files.result = writeNewFile(files.publicKeyPath, bioContents(publicBio.get()),
                                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (!files.result.ok) {
        QFile::remove(files.privateKeyPath);
        return files;
    }
    files.fingerprint = publicKeyFingerprint(bioContents(publicBio.get()));
    return files;
}

QByteArray signFile(const QString &filePath, const QString &privateKeyPath, ToolResult *result)
{
    *result = ToolResult::success();
    const QByteArray pem = readFile(privateKeyPath, result);
    if (!result->ok)
        return QByteArray();
    const KeyPtr key = readPrivateKey(pem);
    if (!key) {
        *result = ToolResult::failure(
            QStringLiteral("%1 holds no private key (an unencrypted PEM private key is needed)").arg(privateKeyPath));
        return QByteArray();
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *result = ToolResult::failure(
            QStringLiteral("%1 is no RSA key: the helper checks RSA signatures").arg(privateKeyPath));
        return QByteArray();
    }
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *result = ToolResult::failure(QStringLiteral("cannot read %1: %2").arg(filePath, file.errorString()));
        return QByteArray();
    }
    const ContextPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        *result = ToolResult::failure(QStringLiteral("cannot sign: %1").arg(openSslReason()));
        return QByteArray();
    }
    std::vector<char> buffer(chunkSize);
    for (;;) {
        const qint64 read = file.read(buffer.data(), chunkSize);
        if (read < 0) {
            *result = ToolResult::failure(QStringLiteral("cannot read %1: %2").arg(filePath, file.errorString()));
            return QByteArray();
        }
        if (read == 0)
            break;
        if (EVP_DigestSignUpdate(context.get(), buffer.data(), size_t(read)) != 1) {
            *result = ToolResult::failure(QStringLiteral("cannot sign: %1").arg(openSslReason()));
            return QByteArray();
        }
    }
    size_t size = 0;
    QByteArray signature;
    if (EVP_DigestSignFinal(context.get(), nullptr, &size) == 1) {
        signature.resize(int(size));
        if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size) == 1) {
            signature.resize(int(size));
            return signature.toHex();
        }
    }
    *result = ToolResult::failure(QStringLiteral("cannot sign: %1").arg(openSslReason()));
    return QByteArray();
}

QString fingerprintOfPrivateKeyFile(const QString &privateKeyPath)
{
    ToolResult result;
    const QByteArray pem = readFile(privateKeyPath, &result);
    const KeyPtr key = result.ok ? readPrivateKey(pem) : nullptr;
    return publicKeyFingerprint(publicPemOf(key.get()));
}

} // namespace KesHelper::SigningKey
