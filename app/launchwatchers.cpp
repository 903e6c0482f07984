/*
 * Resumes an asynchronous launch when one of its downloads ends. Both watchers listen to the one
 * downloader signal shared by all launches, so each first filters out completions meant for
 * others, by task id and then by isAddressee(). The manifest watcher passes the downloaded bytes
 * to launchRequestStep2(), which may create a package watcher; that one passes the saved file and
 * its digest to downloadedPackageStep(). On failure the watcher answers the launch itself; on
 * success the next stage does. A watcher handles one completion, then disconnects and schedules
 * its own deletion.
 */
#include "launchwatchers.h"

#include "downloader.h"
#include "helperapp.h"
#include "appfolders.h"
#include "logger.h"

namespace KesHelper {

namespace {

// Only the network layer's own wording tells a time-out apart.
QString failureText(const QString &errorString, const char *general, const char *timedOut)
{
    // The match is case-sensitive: "Connection timed out" selects the timedOut text, while
    // "Connection refused" selects the general one.
    return QString::fromLatin1(errorString.contains(QLatin1String("timed out")) ? timedOut : general);
}

} // namespace

// Copies the launch parameters, because launchRequest() may return long before the download ends.
// The owner is only borrowed and is used without a null check, so it must outlive the watcher.
KesHelperManifestWatcher::KesHelperManifestWatcher(int requestId, int heartbeat, HelperApp *owner,
                                                   const QString &app, const QString &manifestUrl,
                                                   const QString &args, const QString &taskId)
    : requestId(requestId)
    , heartbeat(heartbeat)
    , owner(owner)
    , app(app)
    , manifestUrl(manifestUrl)
    , args(args)
    , taskId(taskId)
{
}

void KesHelperManifestWatcher::downloadComplete(bool success, const QString &errorString, const QString &uniqueId)
{
    // Returning here leaves the connection in place, so the watcher goes on waiting for its own
    // completion.
    if (uniqueId != taskId) {
        logDebug() << "(" << requestId
                   << ") KesHelperManifestWatcher::downloadComplete() ignoring call, not for us because of mismatch of taskId";
        return;
    }
    // The page supplies the task id, and two launches may use the same one at once, so a matching
    // id alone does not prove that the completion belongs here.
    if (!isAddressee()) {
        logDebug() << "(" << requestId
                   << ") KesHelperManifestWatcher::downloadComplete() ignoring call, not for us: another request with this taskId";
        return;
    }
    // Must come before the next stage: launchRequestStep2() can start a package download under the
    // same task id, and deleteLater() keeps this object alive until control returns to the event
    // loop.
    disconnect(owner->downloader(), &Downloader::downloadComplete, this, &DownloadClient::downloadComplete);
    // Tested before the general failure, which would otherwise answer an oversized manifest with
    // ManifestDownloadFailed instead of ManifestUnreadable.
    if (!success && bodyTooLarge()) {
        // Not read past the limit, and refused like a manifest that cannot be read.
        logError() << "(" << requestId << ") Manifest larger than" << QString::number(Downloader::maximumInMemoryBytes)
                   << "bytes:" << HelperApp::manifestUrlForLog(manifestUrl);
        logError() << "Could not parse manifest file";
        const QString text = QStringLiteral("Could not parse manifest file");
        logDebug() << "Going to emit launchResponse with resultText:" << text;
        emit owner->launchResponse(requestId, HelperApp::ManifestUnreadable, text);
    } else if (!success) {
        logError() << "(" << requestId << ") KesHelperManifestWatcher::downloadComplete() failed for manifest url:"
                   << HelperApp::manifestUrlForLog(manifestUrl) << " with errorString(" << errorString << ")";
        const QString text = failureText(errorString, "Could not prepare manifest file",
                                         "Download timed out for manifest file");
        logError() << "(" << requestId << ") Failed to save downloaded package to disk";
        logDebug() << "(" << requestId << ") Going to emit launchResponse with resultText:" << text;
        emit owner->launchResponse(requestId, HelperApp::ManifestDownloadFailed, text);
    } else {
        logInfo() << "(" << requestId << ") HelperApp::KesHelperManifestWatcher() proceeding with downloaded manifest";
        // No answer is emitted here: the called stage reports its own errors, or leaves the answer
        // to the package stage.
        owner->launchRequestStep2(requestId, manifestUrl, data(), app, args, taskId, heartbeat);
    }
    // A direct delete would destroy the object while the downloader's signal is still being
    // delivered to it.
    deleteLater();
}

// The package path is kept apart from filePath() so that the folder can be found again after a
// failed download.
KesHelperDownloadWatcher::KesHelperDownloadWatcher(HelperApp *owner, const QString &packagePath,
                                                   const PackageLaunch &launch)
    : owner(owner)
    , packagePath(packagePath)
    , launch(launch)
{
}

void KesHelperDownloadWatcher::downloadComplete(bool success, const QString &errorString, const QString &uniqueId)
{
    const int requestId = launch.requestId;
    if (uniqueId != launch.taskId) {
        logDebug() << "(" << requestId
                   << ") HelperApp::downloadComplete() ignoring call, not for us because of mismatch of taskId";
        return;
    }
    if (!isAddressee()) {
        logDebug() << "(" << requestId
                   << ") HelperApp::downloadComplete() ignoring call, not for us: another request with this taskId";
        return;
    }
    disconnect(owner->downloader(), &Downloader::downloadComplete, this, &DownloadClient::downloadComplete);
    if (!success) {
        logError() << "(" << requestId << ") HelperApp::downloadComplete() failed for file:" << filePath()
                   << " with errorString(" << errorString << ")";
        // The folder was prepared before the download began. It is removed before the answer goes
        // out, so a launch repeated in response does not meet the leftovers.
        removePackageFolder(packagePath);
        const QString text = failureText(errorString, "Could not prepare app file", "Download timed out for app file");
        logError() << "(" << requestId << ") Failed to save downloaded package to disk";
        logDebug() << "(" << requestId << ") Going to emit launchResponse with resultText:" << text;
        emit owner->launchResponse(requestId, HelperApp::PackageDownloadFailed, text);
    } else {
        logInfo() << "(" << requestId << ") HelperApp::downloadComplete() proceeding with filePath:" << filePath();
        // From here on downloadedPackageStep() answers the launch and removes the folder if the
        // signature, the unpacking or the completion record fails.
        owner->downloadedPackageStep(filePath(), sha256(), launch);
    }
    deleteLater();
}

} // namespace KesHelper
