#include "verifiedpackages.h"

#include "appfolders.h"
#include "logger.h"

namespace KesHelper {

bool VerifiedPackages::verify(const QString &path, const QString &signature)
{
    // Compared as bytes: the same signature may be written in upper or lower case, with spaces.
    const QByteArray signatureBytes = QByteArray::fromHex(signature.toLatin1());
    const Platform::FileState before = Platform::fileState(path);
    const auto earlier = m_checks.constFind(path);
    if (earlier != m_checks.constEnd() && earlier->state == before && earlier->signature == signatureBytes) {
        logDebug() << "Earlier signature check of" << path << "reused: the file is unchanged since";
        return true;
    }
    m_checks.remove(path);
    if (!verifyPackageSignature(path, signature))
        return false;
    // A file that changed while it was read proves nothing about its state now.
    if (Platform::fileState(path) == before)
        remember(path, signatureBytes, before);
    return true;
}

void VerifiedPackages::remember(const QString &path, const QString &signature)
{
    remember(path, QByteArray::fromHex(signature.toLatin1()), Platform::fileState(path));
}

void VerifiedPackages::remember(const QString &path, const QByteArray &signature, const Platform::FileState &state)
{
    if (state.valid && state.hasSubSecondTimes())
        m_checks.insert(path, {state, signature});
}

} // namespace KesHelper
