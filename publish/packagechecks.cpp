#include "packagechecks.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "appfolders.h"
#include "console.h"
#include "launchjob.h"
#include "signature.h"
#include "unzippackage.h"

namespace KesHelper {

CheckOutcome CheckOutcome::fail(int code, const QString &reason)
{
    return {false, code, LaunchJob::failureText(LaunchJob::Result(code)), reason, QString()};
}

namespace PackageChecks {

namespace {

QString loggedReason(const QString &fallback)
{
    const QStringList errors = Console::takeLoggedErrors();
    return errors.isEmpty() ? fallback : errors.join(QLatin1String("; "));
}

} // namespace

QStringList describeKeys(const QStringList &keyPaths)
{
    QStringList keys;
    // A helper in the middle of a key rotation has several built in, and a key file may hold several.
    if (keyPaths.isEmpty()) {
        for (const QString &fingerprint : publicKeyFingerprints(QString::fromLatin1(builtInPublicKeyPath)))
            keys.append(fingerprint + QLatin1String(" (built into the helper)"));
    }
    for (const QString &path : keyPaths) {
        for (const QString &fingerprint : publicKeyFingerprints(path))
            keys.append(fingerprint + QLatin1String(" (") + path + QLatin1Char(')'));
    }
    return keys;
}

CheckOutcome signature(const QByteArray &sha256, const QString &signature, const QStringList &keyPaths)
{
    QString fingerprint;
    if (keyPaths.isEmpty()) {
        if (verifyPackageDigest(sha256, signature, &fingerprint))
            return CheckOutcome::pass(QStringLiteral("made with the key %1 (built into the helper)").arg(fingerprint));
    } else {
        for (const QString &path : keyPaths) {
            if (verifyDigestSignature(sha256, signature.toLatin1(), path, &fingerprint))
                return CheckOutcome::pass(QStringLiteral("made with the key %1 (%2)").arg(fingerprint, path));
        }
    }
    const QStringList keys = describeKeys(keyPaths);
    QString reason = QStringLiteral("the package's signature verifies with no trusted key; trusted: %1")
                         .arg(keys.join(QLatin1String(", ")));
    // The helper skips what is no hexadecimal digit; a cut or mangled text shows here.
    static const QRegularExpression notHex(QStringLiteral("[^0-9a-fA-F]"));
    if (signature.contains(notHex))
        reason += QLatin1String("; the <signature> holds characters that are no hexadecimal digits");
    return CheckOutcome::fail(LaunchJob::SignatureInvalid, reason);
}

CheckOutcome unpack(const QString &packagePath, const QString &archiveType, QStringList *files)
{
    files->clear();
    if (!isZipArchiveType(archiveType)) {
        return CheckOutcome::pass(
            QStringLiteral("archive type '%1' is no zip: the package file is used as it came").arg(archiveType));
    }
    Console::takeLoggedErrors();
    if (!unzipPackage(packagePath, QFileInfo(packagePath).absolutePath(), packageUnzipOptions(packagePath), files))
        return CheckOutcome::fail(LaunchJob::PackageDownloadFailed,
                                  loggedReason(QStringLiteral("it cannot be unpacked")));
    return CheckOutcome::pass(QStringLiteral("%1 files").arg(files->size()));
}

CheckOutcome executable(const QString &packagePath, const QStringList &files, const QString &executableName,
                        const QString &archiveType)
{
    const QString executable = packageExecutable(packagePath, files, executableName);
    if (executable.isEmpty()) {
        QString reason = QStringLiteral("Executable is no file of the package: %1").arg(executableName);
        if (!files.isEmpty()) {
            const QStringList shown = files.mid(0, 10);
            reason += QStringLiteral(" (its files: %1%2)")
                          .arg(shown.join(QLatin1String(", ")),
                               files.size() > shown.size() ? QLatin1String(", ...") : QLatin1String(""));
        }
        return CheckOutcome::fail(LaunchJob::UnknownApplication, reason);
    }
    const QString relative = executable == packagePath
        ? QStringLiteral("the package file itself")
        : executable.mid(QFileInfo(packagePath).absolutePath().size() + 1);
    CheckOutcome outcome = CheckOutcome::pass(relative);
    if (executable == packagePath && isZipArchiveType(archiveType))
        outcome.detail += QLatin1String(" -- warning: that is the ZIP archive, which cannot run; name the program "
                                        "with <executableName>");
    return outcome;
}

} // namespace PackageChecks

} // namespace KesHelper
