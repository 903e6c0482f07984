#include "launchjob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "appfolders.h"
#include "downloader.h"
#include "kesprocess.h"
#include "launchtarget.h"
#include "launchwatcher.h"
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
}

LaunchJob::~LaunchJob() = default;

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
    m_manifestWatcher = std::make_unique<LaunchWatcher>(LaunchWatcher::Manifest, requestId, m_request.taskId,
                                                        m_downloader);
    connect(m_manifestWatcher.get(), &LaunchWatcher::arrived, this, &LaunchJob::manifestArrived);
    m_downloader->appLaunchDownload(QUrl(m_request.manifestUrl, QUrl::TolerantMode), true, m_request.taskId,
                                    QStringLiteral("xml::manifest"), QString(), QString(), m_manifestWatcher.get());
}

void LaunchJob::manifestArrived(bool success, const QString &errorString)
{
    const int requestId = m_request.requestId;
    if (!success && m_manifestWatcher->bodyTooLarge()) {
        // Not read past the limit, and refused like a manifest that cannot be read.
        logError() << "(" << requestId << ") Manifest larger than" << QString::number(Downloader::maximumInMemoryBytes)
                   << "bytes:" << manifestUrlForLog(m_request.manifestUrl);
        logError() << "Could not parse manifest file";
        finish(ManifestUnreadable, failureText(ManifestUnreadable));
    } else if (!success) {
        logError() << "(" << requestId << ") KesHelperManifestWatcher::downloadComplete() failed for manifest url:"
                   << manifestUrlForLog(m_request.manifestUrl) << " with errorString(" << errorString << ")";
        logError() << "(" << requestId << ") Failed to save downloaded package to disk";
        finish(ManifestDownloadFailed, failureText(ManifestDownloadFailed, errorString), true);
    } else {
        logInfo() << "(" << requestId << ") HelperApp::KesHelperManifestWatcher() proceeding with downloaded manifest";
        launchRequestStep2(m_manifestWatcher->data());
    }
}

bool LaunchJob::chooseTarget(const QByteArray &manifest)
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
    const QUrl bodyUrl = m_manifestWatcher->bodyUrl();
    const QUrl manifestUrl = bodyUrl.isValid() ? bodyUrl : QUrl(m_request.manifestUrl, QUrl::TolerantMode);
    m_target = chooseLaunchTarget(apps, m_request.app, manifestUrl, LaunchPlatform::current());
    if (!m_target.found) {
        logError() << "Unknown application";
        finish(UnknownApplication, failureText(UnknownApplication));
        return false;
    }
    return true;
}

void LaunchJob::launchRequestStep2(const QByteArray &manifest)
{
    const int requestId = m_request.requestId;
    logDebug() << "(" << requestId << ") Continuing in launchRequestStep2";
    if (!chooseTarget(manifest))
        return;

    const PackageFolder folder = preparePackageFolder(requestId, m_request.app, m_target.md5, m_target.packageFileName,
                                                      m_target.signature, m_verifiedPackages);
    switch (folder.outcome) {
    case PackageFolder::Cached:
        m_packagePath = folder.packagePath;
        launchStep(folder.packagePath, folder.files, folder.keyFingerprint);
        return;
    case PackageFolder::Fresh:
        logDebug() << "(" << requestId << ") Going to download package: " << m_target.packageFileName;
        m_packagePath = folder.packagePath;
        m_packageWatcher = std::make_unique<LaunchWatcher>(LaunchWatcher::Package, requestId, m_request.taskId,
                                                           m_downloader);
        connect(m_packageWatcher.get(), &LaunchWatcher::arrived, this, &LaunchJob::packageArrived);
        // No copy of this package verifies, the file of an earlier download of it included: that one
        // must not be handed out again.
        m_downloader->discardFinishedDownload(m_target.packageUrl, m_target.md5);
        m_downloader->appLaunchDownload(m_target.packageUrl, false, m_request.taskId, m_target.archiveType,
                                        m_target.md5, folder.packagePath, m_packageWatcher.get());
        return;
    case PackageFolder::Failed:
        logError() << "(" << requestId << ") Could not prepare app file";
        finish(PackageFolderFailed, failureText(PackageFolderFailed));
        return;
    }
}

void LaunchJob::packageArrived(bool success, const QString &errorString)
{
    const int requestId = m_request.requestId;
    const QString filePath = m_packageWatcher->filePath();
    if (!success) {
        logError() << "(" << requestId << ") HelperApp::downloadComplete() failed for file:" << filePath
                   << " with errorString(" << errorString << ")";
        removePackageFolder(m_packagePath);
        logError() << "(" << requestId << ") Failed to save downloaded package to disk";
        finish(PackageDownloadFailed, failureText(PackageDownloadFailed, errorString), true);
        return;
    }
    logInfo() << "(" << requestId << ") HelperApp::downloadComplete() proceeding with filePath:" << filePath;
    completePackage(filePath, m_packageWatcher->sha256());
}

void LaunchJob::completePackage(const QString &filePath, const QByteArray &sha256)
{
    const int requestId = m_request.requestId;
    // The bytes were hashed as they were written: the check reads nothing again, and nothing of the
    // package is opened before it has passed.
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
