/*
 * Wraps an OpenSSL digest context that the constructor starts, addData() feeds and result()
 * finishes and restarts. A failure in any step is remembered in m_ok, so later data is ignored
 * until result() reports it as an empty array.
 */
#include "sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace KesHelper {

void Sha256::ContextFree::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::addData(const char *data, qint64 size)
{
    if (m_ok && size > 0)
        m_ok = EVP_DigestUpdate(m_context.get(), data, size_t(size)) == 1;
}

QByteArray Sha256::result()
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    const bool ok = m_ok
        && EVP_DigestFinal_ex(m_context.get(), reinterpret_cast<unsigned char *>(digest.data()), &length) == 1;
    // The outcome is already held in ok, so restarting here lets the object be reused even after a
    // failure.
    m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
    if (!ok) {
        // Left in the thread's error queue, it would confuse later TLS code of the process.
        ERR_clear_error();
        return QByteArray();
    }
    // The buffer has room for OpenSSL's largest digest, so it is cut to the length actually
    // written.
    digest.resize(int(length));
    return digest;
}

} // namespace KesHelper
