#include "launchjob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "appfolders.h"
#include "downloader.h"
#include "kesprocess.h"
#include "launchtarget.h"
#include "logger.h"
#include "manifestapp.h"
#include "packagecache.h"
#include "signature.h"
#include "tasktable.h"
#include "unzippackage.h"
#include "urlcredentials.h"
#include "verifiedpackages.h"
#include "xmlparser.h"

namespace KesHelper {

namespace {

// Pages show a download's bytes; more than this many signals a second would only cost them.
constexpr qint64 progressInterval = 250;

QString manifestUrlForLog(const QString &manifestUrl)
{
    return urlForLog(QUrl(manifestUrl, QUrl::TolerantMode));
}

// The fingerprints of the keys packages may be signed with, for the log.
QString trustedKeysForLog()
{
    const QStringList fingerprints = publicKeyFingerprints(QString::fromLatin1(builtInPublicKeyPath));
    return fingerprints.isEmpty() ? QStringLiteral("none") : fingerprints.join(QLatin1String(", "));
}

} // namespace

LaunchJob::LaunchJob(const Request &request, const Services &services)
    : m_request(request)
    , m_downloader(services.downloader)
    , m_tasks(services.tasks)
    , m_verifiedPackages(services.verifiedPackages)
{
    qRegisterMetaType<LaunchProgress>();
}

LaunchJob::~LaunchJob()
{
    // A job that ends before its download stops waiting for it; a shared transfer goes on.
    if (m_download)
        m_download->deleteLater();
}

void LaunchJob::reportStage(LaunchProgress::Stage stage, qint64 bytesDone, qint64 bytesTotal)
{
    LaunchProgress progress;
    progress.stage = stage;
    progress.bytesDone = bytesDone;
    progress.bytesTotal = bytesTotal;
    emit this->progress(progress);
}

QString LaunchJob::failureText(Result code, const QString &errorString)
{
    // Only the network layer's own wording tells a time-out apart.
    const bool timedOut = errorString.contains(QLatin1String("timed out"));
    switch (code) {
    case Started: return QString();
    case InvalidManifestUrl: return QStringLiteral("Invalid manifest URL");
    case InvalidTaskId: return QStringLiteral("Invalid task id");
    case ManifestDownloadFailed:
        return timedOut ? QStringLiteral("Download timed out for manifest file")
                        : QStringLiteral("Could not prepare manifest file");
    case PackageDownloadFailed:
        return timedOut ? QStringLiteral("Download timed out for app file") : QStringLiteral("Could not prepare app file");
    case PackageFolderFailed: return QStringLiteral("Could not prepare app file");
    case ManifestUnreadable: return QStringLiteral("Could not parse manifest file");
    case UnknownApplication: return QStringLiteral("Unknown application");
    case SignatureInvalid: return QStringLiteral("Could not validate app signature");
    case NoFreeTaskSlot: return QStringLiteral("Failed to start process, no more free runner");
    }
    return QString();
}

void LaunchJob::finish(int resultCode, const QString &resultText, bool logRequestId)
{
    if (m_finished)
        return;
    m_finished = true;
    if (logRequestId)
        logDebug() << "(" << m_request.requestId << ") Going to emit launchResponse with resultText:" << resultText;
    else
        logDebug() << "Going to emit launchResponse with resultText:" << resultText;
    emit finished(m_request.requestId, resultCode, resultText);
    deleteLater();
}

void LaunchJob::start()
{
    const int requestId = m_request.requestId;
    logDebug() << "(" << requestId << ") launchRequest on threadId(" << currentThreadIdForLog()
               << ") with manifestUrl v1: " << manifestUrlForLog(m_request.manifestUrl);
    if (m_request.manifestUrl.isEmpty() || !isWebUrl(QUrl(m_request.manifestUrl, QUrl::TolerantMode))) {
        logError() << "Invalid manifest URL";
        finish(InvalidManifestUrl, failureText(InvalidManifestUrl));
        return;
    }
    // The task id becomes part of the task's output file name: one that cannot be made would start
    // nothing, though the launch would be answered as started.
    if (!KesProcess::isUsableTaskId(m_request.taskId)) {
        logError() << "(" << requestId << ") Invalid task id:" << m_request.taskId;
        finish(InvalidTaskId, failureText(InvalidTaskId));
        return;
    }
    logDebug() << "(" << requestId << ") Going to download manifest package: "
               << manifestUrlForLog(m_request.manifestUrl);
    reportStage(LaunchProgress::Manifest);
    DownloadRequest manifest;
    manifest.url = QUrl(m_request.manifestUrl, QUrl::TolerantMode);
    manifest.kind = DownloadKind::InMemory;
    m_download = m_downloader->download(manifest);
    connect(m_download, &DownloadJob::finished, this, &LaunchJob::manifestArrived);
}

void LaunchJob::manifestArrived(const DownloadResult &result)
{
    const int requestId = m_request.requestId;
    const QString &errorString = result.errorString;
    if (result.outcome == DownloadResult::BodyTooLarge) {
        // Not read past the limit, and refused like a manifest that cannot be read.
        logError() << "(" << requestId << ") Manifest larger than" << QString::number(Downloader::maximumInMemoryBytes)
                   << "bytes:" << manifestUrlForLog(m_request.manifestUrl);
        logError() << "Could not parse manifest file";
        finish(ManifestUnreadable, failureText(ManifestUnreadable));
    } else if (!result.succeeded()) {
        logError() << "(" << requestId << ") KesHelperManifestWatcher::downloadComplete() failed for manifest url:"
                   << manifestUrlForLog(m_request.manifestUrl) << " with errorString(" << errorString << ")";
        logError() << "(" << requestId << ") Failed to save downloaded package to disk";
        finish(ManifestDownloadFailed, failureText(ManifestDownloadFailed, errorString), true);
    } else {
        logInfo() << "(" << requestId << ") HelperApp::KesHelperManifestWatcher() proceeding with downloaded manifest";
        launchRequestStep2(result.body, result.bodyUrl);
    }
}

bool LaunchJob::chooseTarget(const QByteArray &manifest, const QUrl &bodyUrl)
{
    QList<ManifestApp> apps;
    XmlParser parser(nullptr, &apps);
    if (!parser.parse(QString::fromUtf8(manifest))) {
        logError() << "Could not parse manifest file";
        finish(ManifestUnreadable, failureText(ManifestUnreadable));
        return false;
    }
    logDebug() << "(" << m_request.requestId << ") HelperApp parsed manifest v1";

    // Package URLs are relative to where the manifest came from, after its redirects, and that is
    // the host a package on this machine is weighed against.
    const QUrl manifestUrl = bodyUrl.isValid() ? bodyUrl : QUrl(m_request.manifestUrl, QUrl::TolerantMode);
    m_target = chooseLaunchTarget(apps, m_request.app, manifestUrl, LaunchPlatform::current());
    if (!m_target.found) {
        logError() << "Unknown application";
        finish(UnknownApplication, failureText(UnknownApplication));
        return false;
    }
    return true;
}

void LaunchJob::launchRequestStep2(const QByteArray &manifest, const QUrl &bodyUrl)
{
    const int requestId = m_request.requestId;
    logDebug() << "(" << requestId << ") Continuing in launchRequestStep2";
    if (!chooseTarget(manifest, bodyUrl))
        return;

    const PackageFolder folder = preparePackageFolder(requestId, m_request.app, m_target.md5, m_target.packageFileName,
                                                      m_target.signature, m_verifiedPackages);
    switch (folder.outcome) {
    case PackageFolder::Cached:
        m_packagePath = folder.packagePath;
        launchStep(folder.packagePath, folder.files, folder.keyFingerprint);
        return;
    case PackageFolder::Fresh: {
        logDebug() << "(" << requestId << ") Going to download package: " << m_target.packageFileName;
        m_packagePath = folder.packagePath;
        reportStage(LaunchProgress::Package, 0, -1);
        m_sinceProgress.start();
        m_bytesShown = 0;
        // No copy of this package verifies, the file of an earlier download of it included: that one
        // must not be handed out again.
        m_downloader->discardFinishedDownload(m_target.packageUrl, m_target.md5);
        DownloadRequest package;
        package.url = m_target.packageUrl;
        package.identifier = m_target.md5;
        package.kind = DownloadKind::File;
        package.filePath = folder.packagePath;
        m_download = m_downloader->download(package);
        connect(m_download, &DownloadJob::progress, this, &LaunchJob::packageProgress);
        connect(m_download, &DownloadJob::finished, this, &LaunchJob::packageArrived);
        return;
    }
    case PackageFolder::Failed:
        logError() << "(" << requestId << ") Could not prepare app file";
        finish(PackageFolderFailed, failureText(PackageFolderFailed));
        return;
    }
}

void LaunchJob::packageProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (bytesReceived <= m_bytesShown)
        return;
    if (bytesReceived != bytesTotal && m_sinceProgress.isValid() && m_sinceProgress.elapsed() < progressInterval)
        return;
    m_bytesShown = bytesReceived;
    m_sinceProgress.start();
    reportStage(LaunchProgress::Package, bytesReceived, bytesTotal);
}

void LaunchJob::packageArrived(const DownloadResult &result)
{
    const int requestId = m_request.requestId;
    const QString &filePath = result.filePath;
    const QString &errorString = result.errorString;
    if (!result.succeeded()) {
        logError() << "(" << requestId << ") HelperApp::downloadComplete() failed for file:" << filePath
                   << " with errorString(" << errorString << ")";
        removePackageFolder(m_packagePath);
        logError() << "(" << requestId << ") Failed to save downloaded package to disk";
        finish(PackageDownloadFailed, failureText(PackageDownloadFailed, errorString), true);
        return;
    }
    logInfo() << "(" << requestId << ") HelperApp::downloadComplete() proceeding with filePath:" << filePath;
    // The last bytes are shown however soon they followed the ones before.
    const qint64 size = QFileInfo(filePath).size();
    if (size != m_bytesShown) {
        m_bytesShown = size;
        reportStage(LaunchProgress::Package, size, size);
    }
    completePackage(filePath, result.sha256);
}

void LaunchJob::completePackage(const QString &filePath, const QByteArray &sha256)
{
    const int requestId = m_request.requestId;
    // The bytes were hashed as they were written: the check reads nothing again, and nothing of the
    // package is opened before it has passed.
    reportStage(LaunchProgress::Verifying);
    logDebug() << "(" << requestId << ") Verifying sig of" << filePath;
    QString keyFingerprint;
    if (!verifyPackageDigest(sha256, m_target.signature, &keyFingerprint)) {
        // Which keys this helper trusts is what a publisher needs to find a wrong or unrotated key.
        logError() << "Could not validate app signature: " << filePath
                   << "trusted keys (SHA-256):" << trustedKeysForLog();
        removePackageFolder(filePath);
        finish(SignatureInvalid, failureText(SignatureInvalid));
        return;
    }
    logDebug() << "(" << requestId << ") Signature OK";
    logPackageKey(filePath, keyFingerprint);

    QStringList files;
    if (isZipArchiveType(m_target.archiveType)) {
        const QString folder = QFileInfo(filePath).absolutePath();
        reportStage(LaunchProgress::Unpacking);
        logDebug() << "Going to unzip package:" << filePath << "at path:" << folder;
        if (!unzipPackage(filePath, folder, packageUnzipOptions(filePath), &files)) {
            logError() << "(" << requestId << ") Could not unpack" << filePath;
            removePackageFolder(filePath);
            finish(PackageDownloadFailed, failureText(PackageDownloadFailed));
            return;
        }
        logDebug() << "Package unzipped:" << filePath;
    }
    if (!markPackageComplete(filePath, files)) {
        removePackageFolder(filePath);
        finish(PackageDownloadFailed, failureText(PackageDownloadFailed));
        return;
    }
    // Copies of one package under ever new checksums or application names would otherwise fill
    // the disk: each new one must fit the cache's budget.
    PackageCache cache;
    cache.setPathsInUse(m_tasks->paths());
    if (!cache.admit(QFileInfo(filePath).absolutePath())) {
        logError() << "(" << requestId << ") No room in the package cache for" << filePath;
        removePackageFolder(filePath);
        finish(PackageDownloadFailed, failureText(PackageDownloadFailed));
        return;
    }
    const QString executable = readyExecutable(filePath, files);
    if (executable.isEmpty())
        return;
    // Remembered once the executable is ready: making it executable changes the state of a package
    // that is its own executable.
    m_verifiedPackages->remember(filePath, m_target.signature, keyFingerprint);
    startTask(executable);
}

void LaunchJob::launchStep(const QString &filePath, const QStringList &files, const QString &keyFingerprint)
{
    // The check that found the copy is the check before its start: the file is read once per launch.
    const int requestId = m_request.requestId;
    reportStage(LaunchProgress::Verifying);
    logDebug() << "(" << requestId << ") Verifying sig of" << filePath;
    logDebug() << "(" << requestId << ") Signature OK";
    logPackageKey(filePath, keyFingerprint);
    const QString executable = readyExecutable(filePath, files);
    if (!executable.isEmpty())
        startTask(executable);
}

void LaunchJob::logPackageKey(const QString &filePath, const QString &keyFingerprint) const
{
    logInfo() << "(" << m_request.requestId << ") Package signature verified with key" << keyFingerprint + QLatin1Char(':')
              << filePath;
}

QString LaunchJob::readyExecutable(const QString &filePath, const QStringList &files)
{
    // The manifest is not signed: its executable name may only pick a file the verified package brought.
    const QString executable = packageExecutable(filePath, files, m_target.executableName);
    if (executable.isEmpty()) {
        logError() << "(" << m_request.requestId << ") Executable is no file of the package:" << m_target.executableName;
        logError() << "Unknown application";
        finish(UnknownApplication, failureText(UnknownApplication));
        return QString();
    }
    // Set only when it differs: every change of mode is a change of the file's status time.
    const QFile::Permissions wanted = QFile::ReadOwner | QFile::ExeOwner;
    const QFile::Permissions userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    if ((QFile::permissions(executable) & ~userBits) != wanted)
        QFile::setPermissions(executable, wanted);
    return executable;
}

void LaunchJob::startTask(const QString &path)
{
    const int requestId = m_request.requestId;
    const QString executable = QDir::toNativeSeparators(path);
    reportStage(LaunchProgress::Starting);
    logTrace() << "(" << requestId << ") HelperApp::launchRequest() threadId :" << currentThreadIdForLog();

    KesProcess *task = m_tasks->start(m_request.taskId, requestId, executable, m_request.args, m_request.heartbeat,
                                      m_request.app);
    if (!task) {
        logError() << "(" << requestId << ") Failed to start process, no more free runner";
        finish(NoFreeTaskSlot, failureText(NoFreeTaskSlot));
        return;
    }
    task->origin = m_request.origin;
    logInfo() << "(" << requestId << ") Started task" << m_request.taskId << "of" << m_request.app << "for"
              << (m_request.origin.isEmpty() ? QStringLiteral("a native tool") : QLatin1String("origin ") + m_request.origin);
    PackageCache::recordUse(m_packagePath);
    logDebug() << "(" << requestId << ") HelperApp::launchRequest() After launching...";
    finish(Started, m_request.taskId);
}

} // namespace KesHelper
