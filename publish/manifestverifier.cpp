#include "manifestverifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <vector>

#include "appfolders.h"
#include "console.h"
#include "downloader.h"
#include "launchjob.h"
#include "packagechecks.h"
#include "sha256.h"
#include "urlcredentials.h"
#include "writeall.h"
#include "xmlparser.h"

namespace KesHelper {

namespace {

// A local manifest has no web address: targets are chosen against this one, and a package named
// relative to it is read from the manifest's folder.
const QString localBase = QStringLiteral("local.invalid");
constexpr qint64 chunkSize = 1048576;

// The downloader's error, or where that says nothing, what the helper logged about the transfer.
QString downloadReason(const QString &errorString)
{
    const QStringList logged = Console::takeLoggedErrors();
    if (!errorString.isEmpty() && errorString != QLatin1String("Unknown error"))
        return errorString;
    return logged.isEmpty() ? errorString : logged.join(QLatin1String("; "));
}

QString describeTarget(const ManifestApp &app, const TargetVerdict &verdict)
{
    return QStringLiteral("target %1 (os \"%2\") of app \"%3\"").arg(verdict.targetIndex).arg(verdict.os, app.name);
}

} // namespace

ManifestVerifier::ManifestVerifier(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_downloader(std::make_unique<Downloader>())
{
}

ManifestVerifier::~ManifestVerifier() = default;

void ManifestVerifier::pass(const QString &check, const QString &detail)
{
    Console::out(check + QLatin1String(": pass") + (detail.isEmpty() ? QString() : QLatin1String(": ") + detail));
}

void ManifestVerifier::fail(const QString &check, int code, const QString &reason, const QString &errorString)
{
    ++m_failures;
    Console::out(QStringLiteral("%1: FAIL %2 %3 -- %4")
                     .arg(check)
                     .arg(code)
                     .arg(LaunchJob::failureText(LaunchJob::Result(code), errorString), reason));
}

void ManifestVerifier::report(const QString &check, const CheckOutcome &outcome)
{
    if (outcome.passed)
        pass(check, outcome.detail);
    else
        fail(check, outcome.code, outcome.reason);
}

void ManifestVerifier::note(const QString &text)
{
    Console::out(QLatin1String("  note: ") + text);
}

void ManifestVerifier::start()
{
    const QUrl asUrl(m_options.manifest, QUrl::TolerantMode);
    m_local = asUrl.scheme().size() < 2 || QFileInfo::exists(m_options.manifest);
    if (m_local) {
        QFile file(m_options.manifest);
        if (!file.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("manifest"), LaunchJob::ManifestDownloadFailed,
                 QStringLiteral("cannot read %1: %2").arg(m_options.manifest, file.errorString()));
            end();
            return;
        }
        m_manifestUrl = QUrl(QLatin1String("https://") + localBase);
        m_manifestUrl.setPath(QLatin1Char('/') + QFileInfo(m_options.manifest).fileName());
        // Served, it would be read up to the same limit.
        const QByteArray manifest = file.read(Downloader::maximumInMemoryBytes + 1);
        if (manifest.size() > Downloader::maximumInMemoryBytes) {
            fail(QStringLiteral("manifest"), LaunchJob::ManifestUnreadable,
                 QStringLiteral("Manifest larger than %1 bytes").arg(Downloader::maximumInMemoryBytes));
            end();
            return;
        }
        if (!manifest.contains('\n')) {
            fail(QStringLiteral("manifest"), LaunchJob::ManifestDownloadFailed,
                 QStringLiteral("it has no line feed: the helper takes a manifest of at least one line"));
            end();
            return;
        }
        pass(QStringLiteral("manifest"), QStringLiteral("%1, %2 bytes").arg(m_options.manifest).arg(manifest.size()));
        // Deferred: finished() is never emitted before start() returns.
        QTimer::singleShot(0, this, [this, manifest] { readManifest(manifest); });
        return;
    }
    m_manifestUrl = asUrl;
    if (!isWebUrl(m_manifestUrl)) {
        fail(QStringLiteral("manifest"), LaunchJob::InvalidManifestUrl,
             QStringLiteral("the helper fetches manifests over https or http only"));
        end();
        return;
    }
    Console::takeLoggedErrors();
    DownloadRequest request;
    request.url = m_manifestUrl;
    request.kind = DownloadKind::InMemory;
    connect(m_downloader->download(request), &DownloadJob::finished, this, &ManifestVerifier::manifestArrived);
}

void ManifestVerifier::manifestArrived(const DownloadResult &result)
{
    const QString check = QStringLiteral("manifest");
    const QString &errorString = result.errorString;
    if (result.outcome == DownloadResult::BodyTooLarge) {
        fail(check, LaunchJob::ManifestUnreadable,
             QStringLiteral("Manifest larger than %1 bytes").arg(Downloader::maximumInMemoryBytes));
        end();
        return;
    }
    if (!result.succeeded()) {
        fail(check, LaunchJob::ManifestDownloadFailed, downloadReason(errorString), errorString);
        end();
        return;
    }
    const QByteArray &manifest = result.body;
    pass(check, QStringLiteral("%1, %2 bytes").arg(urlForLog(m_manifestUrl)).arg(manifest.size()));
    if (m_manifestUrl.scheme() == QLatin1String("http"))
        note(QStringLiteral("served over http: whoever is on the path can make it name another package you signed, "
                            "or another file of it to start; serve it over https"));
    readManifest(manifest);
}

void ManifestVerifier::readManifest(const QByteArray &manifest)
{
    XmlParser parser(nullptr, &m_apps);
    if (!parser.parse(QString::fromUtf8(manifest))) {
        fail(QStringLiteral("read"), LaunchJob::ManifestUnreadable,
             QStringLiteral("the document is no launch manifest: its root must be <helper version=\"1.0\">"));
        end();
        return;
    }
    QStringList names;
    for (const ManifestApp &app : qAsConst(m_apps)) {
        if (!names.contains(app.name))
            names.append(app.name);
    }
    pass(QStringLiteral("read"), QStringLiteral("applications: %1").arg(names.isEmpty() ? QStringLiteral("none")
                                                                                        : names.join(QLatin1String(", "))));
    m_appsToCheck = m_options.app.isEmpty() ? names : QStringList {m_options.app};
    if (m_appsToCheck.isEmpty()) {
        fail(QStringLiteral("target"), LaunchJob::UnknownApplication, QStringLiteral("the manifest names no application"));
        end();
        return;
    }
    checkNextApp();
}

void ManifestVerifier::checkNextApp()
{
    if (m_appsToCheck.isEmpty()) {
        end();
        return;
    }
    m_app = m_appsToCheck.takeFirst();
    const QString check = m_app + QLatin1String(": target");
    QList<TargetVerdict> verdicts;
    m_target = chooseLaunchTarget(m_apps, m_app, m_manifestUrl, m_options.platform, &verdicts);
    const TargetVerdict *chosen = nullptr;
    for (const TargetVerdict &verdict : qAsConst(verdicts)) {
        if (verdict.problem.isEmpty() && verdict.matches)
            chosen = &verdict;
    }
    if (!m_target.found) {
        QString reason;
        if (!isSafePathComponent(m_app))
            reason = QStringLiteral("the application name is no single file name (no /, \\ or :, not . or ..)");
        else if (verdicts.isEmpty())
            reason = QStringLiteral("no application \"%1\" has a target").arg(m_app);
        else if (std::none_of(verdicts.cbegin(), verdicts.cend(), [](const TargetVerdict &v) { return v.matches; }))
            reason = QStringLiteral("no target is for %1 (a target's os must be \"%2\" or \"%3\")")
                         .arg(m_options.platform.platform, m_options.platform.productType, m_options.platform.platform);
        else
            reason = QStringLiteral("no target for %1 is usable").arg(m_options.platform.platform);
        fail(check, LaunchJob::UnknownApplication, reason);
    } else {
        pass(check, QStringLiteral("%1 for %2; package %3")
                        .arg(describeTarget(m_apps[chosen->appIndex], *chosen), m_options.platform.platform,
                             m_local && m_target.packageUrl.host() == localBase ? m_target.packageUrl.path().mid(1)
                                                                                : urlForLog(m_target.packageUrl)));
        m_rawPackageUrl = m_apps[chosen->appIndex].targets[chosen->targetIndex].url;
    }
    for (const TargetVerdict &verdict : qAsConst(verdicts)) {
        const QString target = describeTarget(m_apps[verdict.appIndex], verdict);
        if (!verdict.problem.isEmpty())
            note(QStringLiteral("%1 is never used: %2").arg(target, verdict.problem));
        else if (verdict.matches && &verdict != chosen)
            note(QStringLiteral("%1 matches too, but a later target wins").arg(target));
        else if (!verdict.matches)
            note(QStringLiteral("%1 is for another platform").arg(target));
    }
    if (!m_target.found) {
        appDone();
        return;
    }
    note(QStringLiteral("md5 \"%1\" is the cache key: copies live in the folder checksum_%1").arg(m_target.md5));
    if (m_target.packageUrl.scheme() == QLatin1String("http"))
        note(QStringLiteral("package over http: whoever is on the path can stop the launch, not change what runs"));

    m_scratch = std::make_unique<QTemporaryDir>();
    if (!m_scratch->isValid()) {
        fail(m_app + QLatin1String(": package"), LaunchJob::PackageFolderFailed,
             QStringLiteral("cannot make a scratch folder: %1").arg(m_scratch->errorString()));
        appDone();
        return;
    }
    const QString packagePath = QDir(m_scratch->path()).absoluteFilePath(m_target.packageFileName);
    if (m_local && m_target.packageUrl.host() == localBase) {
        const QUrl raw(m_rawPackageUrl, QUrl::TolerantMode);
        if (raw.path().startsWith(QLatin1Char('/'))) {
            fail(m_app + QLatin1String(": package"), LaunchJob::PackageDownloadFailed,
                 QStringLiteral("%1 is relative to the site's root, unknown for a local manifest: verify the manifest "
                                "at its web address")
                     .arg(m_rawPackageUrl));
            appDone();
            return;
        }
        readLocalPackage(QUrl::fromLocalFile(QFileInfo(m_options.manifest).absoluteFilePath()).resolved(raw).toLocalFile());
        return;
    }
    Console::takeLoggedErrors();
    DownloadRequest request;
    request.url = m_target.packageUrl;
    request.identifier = m_target.md5;
    request.kind = DownloadKind::File;
    request.filePath = packagePath;
    connect(m_downloader->download(request), &DownloadJob::finished, this, &ManifestVerifier::packageArrived);
}

void ManifestVerifier::readLocalPackage(const QString &sourcePath)
{
    const QString check = m_app + QLatin1String(": package");
    const QString packagePath = QDir(m_scratch->path()).absoluteFilePath(m_target.packageFileName);
    QFile source(sourcePath);
    QFile copy(packagePath);
    if (!source.open(QIODevice::ReadOnly) || !copy.open(QIODevice::WriteOnly)) {
        fail(check, LaunchJob::PackageDownloadFailed,
             QStringLiteral("cannot read %1: %2")
                 .arg(sourcePath, source.isOpen() ? copy.errorString() : source.errorString()));
        appDone();
        return;
    }
    Sha256 hash;
    std::vector<char> buffer(chunkSize);
    qint64 size = 0;
    for (;;) {
        const qint64 read = source.read(buffer.data(), chunkSize);
        if (read < 0 || (read > 0 && !writeAll(copy, buffer.data(), read))) {
            fail(check, LaunchJob::PackageDownloadFailed, QStringLiteral("cannot copy %1").arg(sourcePath));
            appDone();
            return;
        }
        if (read == 0)
            break;
        hash.addData(buffer.data(), read);
        size += read;
    }
    copy.close();
    if (size == 0) {
        fail(check, LaunchJob::PackageDownloadFailed,
             QStringLiteral("%1 is empty: the helper takes a package of at least one byte").arg(sourcePath));
        appDone();
        return;
    }
    pass(check, QStringLiteral("%1, %2 bytes").arg(sourcePath).arg(size));
    checkPackage(packagePath, hash.result());
}

void ManifestVerifier::packageArrived(const DownloadResult &result)
{
    const QString check = m_app + QLatin1String(": package");
    if (!result.succeeded()) {
        fail(check, LaunchJob::PackageDownloadFailed, downloadReason(result.errorString), result.errorString);
        appDone();
        return;
    }
    const QString packagePath = result.filePath;
    pass(check, QStringLiteral("%1 bytes").arg(QFileInfo(packagePath).size()));
    checkPackage(packagePath, result.sha256);
}

void ManifestVerifier::checkPackage(const QString &packagePath, const QByteArray &sha256)
{
    const CheckOutcome signature = PackageChecks::signature(sha256, m_target.signature, m_options.keyPaths);
    report(m_app + QLatin1String(": signature"), signature);
    if (!signature.passed) {
        appDone();
        return;
    }
    QStringList files;
    const CheckOutcome unpack = PackageChecks::unpack(packagePath, m_target.archiveType, &files);
    report(m_app + QLatin1String(": unpack"), unpack);
    if (!unpack.passed) {
        appDone();
        return;
    }
    const CheckOutcome executable = PackageChecks::executable(packagePath, files, m_target.executableName, m_target.archiveType);
    report(m_app + QLatin1String(": executable"), executable);
    appDone();
}

void ManifestVerifier::appDone()
{
    m_scratch.reset();
    // Later: the download job may still be inside its signal.
    QTimer::singleShot(0, this, &ManifestVerifier::checkNextApp);
}

void ManifestVerifier::end()
{
    if (m_finished)
        return;
    m_finished = true;
    Console::out(m_failures == 0 ? QStringLiteral("verify: every check passed")
                                 : QStringLiteral("verify: %1 check(s) failed").arg(m_failures));
    // Never before start() has returned.
    QTimer::singleShot(0, this, [this] { emit finished(m_failures == 0); });
}

} // namespace KesHelper
