// The launch pipeline: from a page's launch request to a running task, or to the failure code.

#include "helperapp.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>

#include "unzippackage.h"
#include "urlcredentials.h"
#include "appfolders.h"
#include "kesprocess.h"
#include "manifestapp.h"
#include "xmlparser.h"
#include "launchwatchers.h"
#include "logger.h"
#include "platform.h"

namespace KesHelper {

namespace {

// The target that a launch chose from the manifest.
struct ChosenTarget
{
    QUrl packageUrl;
    QString signature;
    QString md5;
    QString archiveType;
    QString executableName;
    QString packageFileName;
};

// Manifests and packages come from the web; the network layer would also read local files (file:,
// qrc:, data:), whose contents or mere existence a page must not learn about.
bool isWebUrl(const QUrl &url)
{
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// Only values that stay one path component, and an executable inside the package folder, are used.
// The package file must not take the place of the folder's completion record.
bool usableTarget(const ManifestTarget &target, const QUrl &packageUrl, const QString &packageFileName)
{
    return target.valid && isWebUrl(packageUrl) && isSafePathComponent(target.md5) && !packageFileName.isEmpty()
        && isSafePathComponent(packageFileName) && packageFileName != QLatin1String(packageCompleteRecord)
        && (target.executableName.isEmpty() || isSafeRelativePath(target.executableName));
}

} // namespace

QString HelperApp::manifestUrlForLog(const QString &manifestUrl)
{
    return urlForLog(QUrl(manifestUrl, QUrl::TolerantMode));
}

void HelperApp::answerLaunch(int requestId, int resultCode, const QString &resultText)
{
    logDebug() << "Going to emit launchResponse with resultText:" << resultText;
    emit launchResponse(requestId, resultCode, resultText);
}

void HelperApp::launchRequest(int requestId, QString manifestUrl, QString app, QString args, QString taskId,
                              int heartbeat)
{
    logDebug() << "(" << requestId << ") launchRequest on threadId(" << currentThreadIdForLog()
               << ") with manifestUrl v1: " << manifestUrlForLog(manifestUrl);
    if (manifestUrl.isEmpty() || !isWebUrl(QUrl(manifestUrl, QUrl::TolerantMode))) {
        logError() << "Invalid manifest URL";
        answerLaunch(requestId, InvalidManifestUrl, QStringLiteral("Invalid manifest URL"));
        return;
    }
    // The task id becomes part of the task's output file name: one that cannot be made would start
    // nothing, though the launch would be answered as started.
    if (!KesProcess::isUsableTaskId(taskId)) {
        logError() << "(" << requestId << ") Invalid task id:" << taskId;
        answerLaunch(requestId, InvalidTaskId, QStringLiteral("Invalid task id"));
        return;
    }
    logDebug() << "(" << requestId << ") Going to download manifest package: " << manifestUrlForLog(manifestUrl);
    auto *watcher = new KesHelperManifestWatcher(requestId, heartbeat, this, app, manifestUrl, args, taskId);
    // Connected before asking: the downloader may answer inside the call.
    connect(&m_downloader, &Downloader::downloadComplete, watcher, &DownloadClient::downloadComplete);
    m_downloader.appLaunchDownload(QUrl(manifestUrl, QUrl::TolerantMode), true, taskId,
                                   QStringLiteral("xml::manifest"), QString(), QString(), watcher);
}

void HelperApp::launchRequestStep2(int requestId, const QString &manifestUrl, const QByteArray &manifest,
                                   const QString &app, const QString &args, const QString &taskId, int heartbeat)
{
    logDebug() << "(" << requestId << ") Continuing in launchRequestStep2";
    QList<ManifestApp> apps;
    XmlParser parser(nullptr, &apps);
    if (!parser.parse(QString::fromUtf8(manifest))) {
        logError() << "Could not parse manifest file";
        answerLaunch(requestId, ManifestUnreadable, QStringLiteral("Could not parse manifest file"));
        return;
    }
    logDebug() << "(" << requestId << ") HelperApp parsed manifest v1";

    const QString productType = Platform::productType();
    const QString platform = productType + QLatin1Char('-') + QSysInfo::currentCpuArchitecture();
    const QUrl baseUrl(manifestUrl, QUrl::TolerantMode);
    bool found = false;
    ChosenTarget chosen;
    for (const ManifestApp &candidate : qAsConst(apps)) {
        logTrace() << "comparing app name " << candidate.name << "with " << app;
        if (candidate.name != app)
            continue;
        // Every matching target is looked at: the last one in the document wins.
        for (int i = 0; i < candidate.targets.size(); ++i) {
            const ManifestTarget &target = candidate.targets[i];
            const QUrl packageUrl = baseUrl.resolved(QUrl(target.url, QUrl::TolerantMode));
            const QString packageFileName = packageUrl.fileName(QUrl::FullyDecoded);
            if (!usableTarget(target, packageUrl, packageFileName)) {
                logError() << "platforms at " << i << " is not valid";
                continue;
            }
            if (target.os == platform || target.os == productType) {
                found = true;
                chosen = {packageUrl,         target.signature,      target.md5,
                          target.archiveType, target.executableName, packageFileName};
            }
        }
    }
    if (!found || !isSafePathComponent(app)) {
        logError() << "Unknown application";
        answerLaunch(requestId, UnknownApplication, QStringLiteral("Unknown application"));
        return;
    }

    const PackageFolder folder = preparePackageFolder(requestId, app, chosen.md5, chosen.packageFileName,
                                                      chosen.signature);
    const PackageLaunch launch {requestId, heartbeat, taskId, args, chosen.signature, chosen.archiveType,
                                chosen.executableName};
    switch (folder.outcome) {
    case PackageFolder::Cached:
        launchStep(folder.packagePath, folder.files, launch);
        return;
    case PackageFolder::Fresh: {
        logDebug() << "(" << requestId << ") Going to download package: " << chosen.packageFileName;
        auto *watcher = new KesHelperDownloadWatcher(this, folder.packagePath, launch);
        connect(&m_downloader, &Downloader::downloadComplete, watcher, &DownloadClient::downloadComplete);
        // No copy of this package verifies, the file of an earlier download of it included: that one
        // must not be handed out again.
        m_downloader.discardFinishedDownload(chosen.packageUrl, chosen.md5);
        m_downloader.appLaunchDownload(chosen.packageUrl, false, taskId, chosen.archiveType, chosen.md5,
                                       folder.packagePath, watcher);
        return;
    }
    case PackageFolder::Failed:
        logError() << "(" << requestId << ") Could not prepare app file";
        answerLaunch(requestId, PackageFolderFailed, QStringLiteral("Could not prepare app file"));
        return;
    }
}

void HelperApp::downloadedPackageStep(const QString &filePath, const QByteArray &sha256, const PackageLaunch &launch)
{
    const int requestId = launch.requestId;
    // The bytes were hashed as they were written: the check reads nothing again, and nothing of the
    // package is opened before it has passed.
    logDebug() << "(" << requestId << ") Verifying sig of" << filePath;
    if (!verifyPackageDigest(sha256, launch.signature)) {
        logError() << "Could not validate app signature: " << filePath;
        removePackageFolder(filePath);
        answerLaunch(requestId, SignatureInvalid, QStringLiteral("Could not validate app signature"));
        return;
    }
    logDebug() << "(" << requestId << ") Signature OK";

    QStringList files;
    if (launch.isZip()) {
        const QString folder = QFileInfo(filePath).absolutePath();
        logDebug() << "Going to unzip package:" << filePath << "at path:" << folder;
        // No entry may replace the checked package file or the record that marks the copy complete.
        const UnzipOptions options {{QFileInfo(filePath).fileName(), QLatin1String(packageCompleteRecord)}};
        if (!unzipPackage(filePath, folder, options, &files)) {
            logError() << "(" << requestId << ") Could not unpack" << filePath;
            removePackageFolder(filePath);
            answerLaunch(requestId, PackageDownloadFailed, QStringLiteral("Could not prepare app file"));
            return;
        }
        logDebug() << "Package unzipped:" << filePath;
    }
    if (!markPackageComplete(filePath, files)) {
        removePackageFolder(filePath);
        answerLaunch(requestId, PackageDownloadFailed, QStringLiteral("Could not prepare app file"));
        return;
    }
    startTask(filePath, files, launch);
}

void HelperApp::launchStep(const QString &filePath, const QStringList &files, const PackageLaunch &launch)
{
    const int requestId = launch.requestId;
    logDebug() << "(" << requestId << ") Verifying sig of" << filePath;
    if (!verifyPackageSignature(filePath, launch.signature)) {
        logError() << "Could not validate app signature: " << filePath;
        answerLaunch(requestId, SignatureInvalid, QStringLiteral("Could not validate app signature"));
        return;
    }
    logDebug() << "(" << requestId << ") Signature OK";
    startTask(filePath, files, launch);
}

void HelperApp::startTask(const QString &filePath, const QStringList &files, const PackageLaunch &launch)
{
    const int requestId = launch.requestId;
    // The manifest is not signed: its executable name may only pick a file the verified package brought.
    QString executable = packageExecutable(filePath, files, launch.executableName);
    if (executable.isEmpty()) {
        logError() << "(" << requestId << ") Executable is no file of the package:" << launch.executableName;
        logError() << "Unknown application";
        answerLaunch(requestId, UnknownApplication, QStringLiteral("Unknown application"));
        return;
    }
    QFile::setPermissions(executable, QFile::ReadOwner | QFile::ExeOwner);
    executable = QDir::toNativeSeparators(executable);
    logTrace() << "(" << requestId << ") HelperApp::launchRequest() threadId :" << currentThreadIdForLog();

    const auto slot = std::find(m_tasks.begin(), m_tasks.end(), nullptr);
    if (slot == m_tasks.end()) {
        logError() << "(" << requestId << ") Failed to start process, no more free runner";
        answerLaunch(requestId, NoFreeTaskSlot, QStringLiteral("Failed to start process, no more free runner"));
        return;
    }
    auto *task = new KesProcess;
    *slot = task;
    task->setTask(launch.taskId, requestId);
    task->launch(executable, QFileInfo(executable).absolutePath() + QLatin1Char('/'), launch.args, launch.heartbeat);
    logDebug() << "(" << requestId << ") HelperApp::launchRequest() After launching...";
    answerLaunch(requestId, LaunchStarted, launch.taskId);
}

} // namespace KesHelper
