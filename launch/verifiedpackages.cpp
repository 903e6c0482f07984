#include "verifiedpackages.h"

#include <QFile>

#include <vector>

#include "appfolders.h"
#include "logger.h"
#include "sha256.h"

namespace KesHelper {

namespace {

constexpr qint64 readChunkSize = 1048576;

} // namespace

bool VerifiedPackages::verify(const QString &path, const QString &signature)
{
    // Compared as bytes: the same signature may be written in upper or lower case, with spaces.
    const QByteArray signatureBytes = QByteArray::fromHex(signature.toLatin1());
    const auto earlier = m_checks.constFind(path);
    if (earlier != m_checks.constEnd() && earlier->state == Platform::fileState(path)
        && earlier->signature == signatureBytes) {
        logDebug() << "Earlier signature check of" << path << "reused: the file is unchanged since";
        return true;
    }
    m_checks.remove(path);
    // Read through one descriptor, whose state is the one remembered: looks at the path before and
    // after could see one file (a link turned to another one and back) while another was read.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const Platform::FileState before = Platform::openFileState(file.handle());
    if (m_observer)
        m_observer(CheckStep::Opened);
    Sha256 digest;
    std::vector<char> buffer(readChunkSize);
    for (;;) {
        const qint64 read = file.read(buffer.data(), readChunkSize);
        if (read < 0)
            return false;
        if (read == 0)
            break;
        digest.addData(buffer.data(), read);
    }
    if (m_observer)
        m_observer(CheckStep::Read);
    if (!verifyPackageDigest(digest.result(), signature))
        return false;
    // Remembered only when the file did not change while it was read and the path still leads to it.
    if (Platform::openFileState(file.handle()) == before && Platform::fileState(path) == before)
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
