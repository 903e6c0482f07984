#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace KesHelper {

// The outcome of one check the helper makes of a package, with the helper's result code and text
// when it fails, and why.
struct CheckOutcome
{
    bool passed = true;
    int code = 0;
    QString text;
    QString reason;
    // What was found (passed), or a warning about it.
    QString detail;

    static CheckOutcome pass(const QString &detail) { return {true, 0, QString(), QString(), detail}; }
    static CheckOutcome fail(int code, const QString &reason);
};

// The checks of a launch after the package arrived, made by the helper's own functions in its
// order: the signature over the digest of the bytes, the unpacking into the package's folder with
// every rule, and the executable as a regular file the package brought.
namespace PackageChecks {

// keyPaths empty: the helper's own check with the key built into it; otherwise any of these PEM
// public keys is trusted.
CheckOutcome signature(const QByteArray &sha256, const QString &signature, const QStringList &keyPaths);
// packagePath lies in a folder of its own, under the package file name of the target's URL.
CheckOutcome unpack(const QString &packagePath, const QString &archiveType, QStringList *files);
CheckOutcome executable(const QString &packagePath, const QStringList &files, const QString &executableName,
                        const QString &archiveType);

// The trusted keys as the report names them: fingerprint and where the key comes from.
QStringList describeKeys(const QStringList &keyPaths);

} // namespace PackageChecks

} // namespace KesHelper
