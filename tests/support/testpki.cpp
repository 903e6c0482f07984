#include "testpki.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace HelperTest {

namespace {

template <typename T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

QByteArray bioContents(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

PKeyPtr readPrivateKey(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr readCertificate(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

QByteArray privateKeyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioContents(bio.get());
}

QByteArray certificatePem(X509 *certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    return bioContents(bio.get());
}

void addExtension(X509 *certificate, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    if (extension) {
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}

Certificate makeCertificate(const Certificate *issuer, const QString &commonName, const QStringList &dnsNames,
                            const QStringList &ipAddresses, bool isAuthority)
{
    PKeyPtr key(EVP_RSA_gen(2048));
    X509Ptr certificate(X509_new());
    static long serial = 1000;
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 30);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME *name = X509_get_subject_name(certificate.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Kestrovia Tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()), -1,
                               -1, 0);

    X509Ptr issuerCertificate;
    PKeyPtr issuerKey;
    if (issuer) {
        issuerCertificate = readCertificate(issuer->certificatePem);
        issuerKey = readPrivateKey(issuer->keyPem);
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate.get()));
    } else {
        X509_set_issuer_name(certificate.get(), name);
    }
    X509 *signer = issuer ? issuerCertificate.get() : certificate.get();

    addExtension(certificate.get(), signer, NID_basic_constraints,
                 isAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer)
        addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isAuthority) {
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        QStringList names;
        for (const QString &dns : dnsNames)
            names << QLatin1String("DNS:") + dns;
        for (const QString &ip : ipAddresses)
            names << QLatin1String("IP:") + ip;
        if (!names.isEmpty())
            addExtension(certificate.get(), signer, NID_subject_alt_name, names.join(QLatin1Char(',')).toLatin1());
    }
    X509_sign(certificate.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256());
    return Certificate {privateKeyPem(key.get()), certificatePem(certificate.get())};
}

} // namespace

KeyPair generateRsaKeyPair(int bits)
{
    PKeyPtr key(EVP_RSA_gen(unsigned(bits)));
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    return KeyPair {privateKeyPem(key.get()), bioContents(bio.get())};
}

QByteArray signSha256(const QByteArray &privatePem, const QByteArray &data)
{
    PKeyPtr key = readPrivateKey(privatePem);
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    size_t length = 0;
    if (!key || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSignUpdate(context.get(), data.constData(), size_t(data.size())) != 1
        || EVP_DigestSignFinal(context.get(), nullptr, &length) != 1)
        return QByteArray();
    QByteArray signature(int(length), Qt::Uninitialized);
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length) != 1)
        return QByteArray();
    signature.resize(int(length));
    return signature;
}

QString opensslKeyFingerprint(const QByteArray &publicPem)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkey"), QStringLiteral("-pubin"), QStringLiteral("-outform"),
                   QStringLiteral("DER")});
    if (!openssl.waitForStarted())
        return QString();
    openssl.write(publicPem);
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished() || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return QString();
    return QString::fromLatin1(
        QCryptographicHash::hash(openssl.readAllStandardOutput(), QCryptographicHash::Sha256).toHex());
}

QSslCertificate Certificate::certificate() const
{
    return QSslCertificate(certificatePem, QSsl::Pem);
}

QSslKey Certificate::key() const
{
    return QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
}

Certificate createCertificateAuthority(const QString &commonName)
{
    return makeCertificate(nullptr, commonName, {}, {}, true);
}

Certificate issueCertificate(const Certificate &issuer, const QString &commonName, const QStringList &dnsNames,
                             const QStringList &ipAddresses, bool isAuthority)
{
    return makeCertificate(&issuer, commonName, dnsNames, ipAddresses, isAuthority);
}

bool writePemFile(const QString &path, const QList<QByteArray> &pemBlocks)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QByteArray &block : pemBlocks) {
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

} // namespace HelperTest
