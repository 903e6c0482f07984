#pragma once

#include <QByteArray>

#include <memory>

struct evp_md_ctx_st;

namespace KesHelper {

// The SHA-256 digest of bytes fed in any number of pieces, through OpenSSL (several times faster
// than QCryptographicHash here). Downloads hash what they write, so a package's signature can be
// checked without reading the file again.
class Sha256 final
{
public:
    Sha256();
    ~Sha256();
    Q_DISABLE_COPY(Sha256)

    void addData(const char *data, qint64 size);
    // The 32 bytes of the digest; the hash starts again empty afterwards. Empty if hashing failed.
    QByteArray result();

private:
    struct ContextFree
    {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFree> m_context;
    bool m_ok = false;
};

} // namespace KesHelper
