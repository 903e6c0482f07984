#include "verifiedpackages.h"

#include "appfolders.h"
#include "logger.h"

namespace KesHelper {

bool VerifiedPackages::verify(const QString &path, const QString &signature, QString *keyFingerprint)
{
    // Compared as bytes: the same signature may be written in upper or lower case, with spaces.
    const QByteArray signatureBytes = QByteArray::fromHex(signature.toLatin1());
    const Platform::FileState before = Platform::fileState(path);
    const auto earlier = m_checks.constFind(path);
    if (earlier != m_checks.constEnd() && earlier->state == before && earlier->signature == signatureBytes) {
        logDebug() << "Earlier signature check of" << path << "reused: the file is unchanged since";
        if (keyFingerprint)
            *keyFingerprint = earlier->keyFingerprint;
        return true;
    }
    m_checks.remove(path);
    QString fingerprint;
    const bool verified = verifyPackageSignature(path, signature, &fingerprint);
    if (keyFingerprint)
        *keyFingerprint = fingerprint;
    if (!verified)
        return false;
    // A file that changed while it was read proves nothing about its state now.
    if (Platform::fileState(path) == before)
        remember(path, {before, signatureBytes, fingerprint});
    return true;
}

void VerifiedPackages::remember(const QString &path, const QString &signature, const QString &keyFingerprint)
{
    remember(path, {Platform::fileState(path), QByteArray::fromHex(signature.toLatin1()), keyFingerprint});
}

void VerifiedPackages::remember(const QString &path, const Check &check)
{
    if (check.state.valid && check.state.hasSubSecondTimes())
        m_checks.insert(path, check);
}

} // namespace KesHelper
