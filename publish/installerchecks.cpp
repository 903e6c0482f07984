#include "installerchecks.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "appcastreader.h"
#include "appcastupdate.h"
#include "console.h"
#include "platform.h"
#include "platformname.h"
#include "signature.h"
#include "updateservice.h"

namespace KesHelper::InstallerChecks {

namespace {

class Report final
{
public:
    void pass(const QString &check, const QString &detail) { Console::out(check + QLatin1String(": pass: ") + detail); }
    void fail(const QString &check, const QString &reason)
    {
        ++m_failures;
        Console::out(check + QLatin1String(": FAIL -- ") + reason);
    }
    void note(const QString &text) { Console::out(QLatin1String("  note: ") + text); }

    bool end() const
    {
        Console::out(m_failures == 0 ? QStringLiteral("verify-installer: every check passed")
                                     : QStringLiteral("verify-installer: %1 check(s) failed").arg(m_failures));
        return m_failures == 0;
    }

private:
    int m_failures = 0;
};

QStringList describeKeys(const QStringList &keyPaths)
{
    QStringList keys;
    if (keyPaths.isEmpty()) {
        for (const QString &fingerprint : publicKeyFingerprints(QString::fromLatin1(builtInUpdatePublicKeyPath)))
            keys.append(fingerprint + QLatin1String(" (built into the helper)"));
    }
    for (const QString &path : keyPaths) {
        for (const QString &fingerprint : publicKeyFingerprints(path))
            keys.append(fingerprint + QLatin1String(" (") + path + QLatin1Char(')'));
    }
    return keys;
}

void checkSignature(Report &report, const QString &check, const QString &installerPath, const QString &signature,
                    const QStringList &keyPaths)
{
    QString fingerprint;
    if (keyPaths.isEmpty()) {
        if (verifyFileSignature(installerPath, signature.toLatin1(), QString::fromLatin1(builtInUpdatePublicKeyPath),
                                &fingerprint)) {
            report.pass(check, QStringLiteral("made with the update key %1 (built into the helper)").arg(fingerprint));
            return;
        }
    } else {
        for (const QString &path : keyPaths) {
            if (verifyFileSignature(installerPath, signature.toLatin1(), path, &fingerprint)) {
                report.pass(check, QStringLiteral("made with the key %1 (%2)").arg(fingerprint, path));
                return;
            }
        }
    }
    report.fail(check,
                QStringLiteral("signed by none of the trusted update keys: the helper deletes the installer "
                               "(-2000, \"Install failed!\"); trusted: %1")
                    .arg(describeKeys(keyPaths).join(QLatin1String(", "))));
}

// The installer runner's choice by the saved file's name, the letter case as written.
void checkStart(Report &report, const QString &check, const QString &fileName, const QString &productType, bool silent)
{
    QString program;
    QStringList arguments;
    if (fileName.endsWith(QLatin1String(".exe"))) {
        program = fileName;
        if (silent)
            arguments << QStringLiteral("-s");
    } else if (fileName.endsWith(QLatin1String(".msi"))) {
        program = QStringLiteral("msiexec.exe");
        if (silent)
            arguments << QStringLiteral("/qn");
        arguments << QStringLiteral("/i") << fileName;
    } else if (productType != LaunchPlatform::current().productType
               || !Platform::nativeInstallerCommand(fileName, silent, &program, &arguments)) {
        report.fail(check,
                    QStringLiteral("a helper on %1 verifies %2 and does not start it: it starts %3 installers "
                                   "only, their suffix in that letter case")
                        .arg(productType, fileName,
                             productType == QLatin1String("linux") ? QStringLiteral(".run, .exe and .msi")
                                                                   : QStringLiteral(".exe and .msi")));
        return;
    }
    report.pass(check,
                QStringLiteral("started as \"%1\"").arg((QStringList {program} + arguments).join(QLatin1Char(' '))));
}

void checkFeed(Report &report, const Options &options)
{
    const QString installerName = QFileInfo(options.installerPath).fileName();
    const qint64 installerSize = QFileInfo(options.installerPath).size();
    QFile file(options.feedPath);
    if (!file.open(QIODevice::ReadOnly)) {
        report.fail(QStringLiteral("feed"),
                    QStringLiteral("cannot read %1: %2").arg(options.feedPath, file.errorString()));
        return;
    }
    const QByteArray text = file.read(UpdateService::maximumFeedBytes + 1);
    if (text.size() > UpdateService::maximumFeedBytes) {
        report.fail(QStringLiteral("feed"),
                    QStringLiteral("larger than %1 bytes: the update check reads none of it")
                        .arg(UpdateService::maximumFeedBytes));
        return;
    }
    QList<AppcastUpdate> updates;
    AppcastReader parser(nullptr, &updates);
    if (!parser.parse(QString::fromUtf8(text))) {
        report.fail(QStringLiteral("feed"),
                    QStringLiteral("the update check cannot read it: its root must be <rss version=\"2.0\">"));
        return;
    }
    report.pass(QStringLiteral("feed"),
                QStringLiteral("%1, %2 update items").arg(options.feedPath).arg(updates.size()));

    QStringList named;
    bool found = false;
    for (const AppcastUpdate &update : qAsConst(updates)) {
        for (const AppcastEnclosure &enclosure : update.enclosures) {
            // The helper saves the download under the last segment of the encoded URL.
            const QString downloadUrl = enclosure.downloadUrl();
            const QString savedName = QFileInfo(downloadUrl).fileName();
            const QString decodedName = QUrl(downloadUrl).fileName(QUrl::FullyDecoded);
            if (savedName != installerName && decodedName != installerName) {
                named.append(downloadUrl.isEmpty() ? enclosure.url : savedName);
                continue;
            }
            found = true;
            const QString item = QStringLiteral("\"%1\" build %2 for %3")
                                     .arg(update.title, enclosure.version, enclosure.os);
            if (const QString problem = PlatformName::problem(enclosure.os); !problem.isEmpty())
                report.note(QStringLiteral("%1 is offered to no helper: %2").arg(item, problem));
            if (QUrl(downloadUrl).scheme() == QLatin1String("http"))
                report.note(QStringLiteral("%1 is served over http: whoever is on the path can stop the update, not "
                                           "change what runs")
                                .arg(item));
            if (enclosure.length != installerSize)
                report.note(QStringLiteral("%1 has length %2, %3 has %4 bytes: the progress bar goes by the feed's")
                                .arg(item)
                                .arg(enclosure.length)
                                .arg(options.installerPath)
                                .arg(installerSize));
            checkSignature(report, item + QLatin1String(": signature"), options.installerPath, enclosure.dsaSignature,
                           options.keyPaths);
            checkStart(report, item + QLatin1String(": start"), savedName,
                       PlatformName::platformFor(enclosure.os).productType, update.silentUpdate);
        }
    }
    if (!found) {
        named.removeDuplicates();
        report.fail(QStringLiteral("feed"),
                    QStringLiteral("no update item names a file called %1 (the helper saves an installer under the "
                                   "last segment of its URL); the feed names: %2")
                        .arg(installerName,
                             named.isEmpty() ? QStringLiteral("none") : named.join(QLatin1String(", "))));
    }
}

} // namespace

bool run(const Options &options)
{
    Report report;
    if (!QFileInfo(options.installerPath).isFile()) {
        report.fail(QStringLiteral("installer"), QStringLiteral("%1 is no file").arg(options.installerPath));
        return report.end();
    }
    if (!options.feedPath.isEmpty()) {
        checkFeed(report, options);
        return report.end();
    }
    checkSignature(report, QStringLiteral("signature"), options.installerPath, options.signature, options.keyPaths);
    checkStart(report, QStringLiteral("start"), QFileInfo(options.installerPath).fileName(),
               LaunchPlatform::current().productType, false);
    return report.end();
}

} // namespace KesHelper::InstallerChecks
