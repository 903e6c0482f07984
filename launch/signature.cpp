#include "signature.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace KesHelper {

namespace {

constexpr qint64 fileChunkSize = 1048576;

struct ContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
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

constexpr int sha256Size = 32;

// The PEM public key at the path (empty: the built-in one); null when it cannot be read.
std::unique_ptr<EVP_PKEY, KeyFree> readPublicKey(const QString &publicKeyPath)
{
    QFile keyFile(publicKeyPath.isEmpty() ? QString::fromLatin1(builtInPublicKeyPath) : publicKeyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray pem = keyFile.readAll();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, KeyFree>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// One signature check: the key is read and the digest started on construction, data is fed in
// any number of pieces, and finish() compares the signature.
class SignatureCheck final
{
public:
    explicit SignatureCheck(const QString &publicKeyPath)
        : m_key(readPublicKey(publicKeyPath))
    {
        m_context.reset(EVP_MD_CTX_new());
        m_ok = m_key && m_context
            && EVP_DigestVerifyInit(m_context.get(), nullptr, EVP_sha256(), nullptr, m_key.get()) == 1;
    }

    ~SignatureCheck()
    {
        // Failed reads and checks leave entries in the thread's OpenSSL error queue, where later
        // TLS code of the process would find them.
        ERR_clear_error();
    }

    Q_DISABLE_COPY(SignatureCheck)

    void update(const char *data, qint64 size)
    {
        if (m_ok && size > 0)
            m_ok = EVP_DigestVerifyUpdate(m_context.get(), data, size_t(size)) == 1;
    }

    bool finish(const QByteArray &hexSignature)
    {
        const QByteArray signature = QByteArray::fromHex(hexSignature);
        if (!m_ok || signature.isEmpty())
            return false;
        return EVP_DigestVerifyFinal(m_context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                     size_t(signature.size()))
            == 1;
    }

private:
    std::unique_ptr<EVP_PKEY, KeyFree> m_key;
    std::unique_ptr<EVP_MD_CTX, ContextFree> m_context;
    bool m_ok = false;
};

} // namespace

bool verifyDigestSignature(const QByteArray &sha256, const QByteArray &hexSignature, const QString &publicKeyPath)
{
    const QByteArray signature = QByteArray::fromHex(hexSignature);
    const std::unique_ptr<EVP_PKEY, KeyFree> key = readPublicKey(publicKeyPath);
    if (!key || sha256.size() != sha256Size || signature.isEmpty())
        return false;
    // The padding stays the key type's default: PKCS #1 v1.5 for RSA, as EVP_DigestVerify uses.
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    const bool verified = context && EVP_PKEY_verify_init(context.get()) == 1
        && EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1
        && EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                           size_t(signature.size()), reinterpret_cast<const unsigned char *>(sha256.constData()),
                           size_t(sha256.size()))
            == 1;
    ERR_clear_error();
    return verified;
}

bool verifySignature(const QByteArray &data, const QByteArray &hexSignature, const QString &publicKeyPath)
{
    SignatureCheck check(publicKeyPath);
    check.update(data.constData(), data.size());
    return check.finish(hexSignature);
}

bool verifyFileSignature(const QString &filePath, const QByteArray &hexSignature, const QString &publicKeyPath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    SignatureCheck check(publicKeyPath);
    std::vector<char> buffer(fileChunkSize);
    for (;;) {
        const qint64 read = file.read(buffer.data(), fileChunkSize);
        if (read < 0)
            return false;
        if (read == 0)
            break;
        check.update(buffer.data(), read);
    }
    return check.finish(hexSignature);
}

} // namespace KesHelper
