/*
 * Narrows the downloader's broadcast to the one completion a launch job waits for. The constructor
 * connects to the signal, each completion is matched by task id and then by isAddressee(), and the
 * first match goes out as arrived().
 */
#include "launchwatcher.h"

#include "downloader.h"
#include "logger.h"

namespace KesHelper {

LaunchWatcher::LaunchWatcher(Kind kind, int requestId, const QString &taskId, Downloader *downloader)
    : m_kind(kind)
    , m_requestId(requestId)
    , m_taskId(taskId)
    , m_downloader(downloader)
{
    connect(downloader, &Downloader::downloadComplete, this, &DownloadClient::downloadComplete);
}

const char *LaunchWatcher::name() const
{
    return m_kind == Manifest ? "KesHelperManifestWatcher::downloadComplete()" : "HelperApp::downloadComplete()";
}

void LaunchWatcher::downloadComplete(bool success, const QString &errorString, const QString &uniqueId)
{
    if (uniqueId != m_taskId) {
        logDebug() << "(" << m_requestId << ")" << name()
                   << "ignoring call, not for us because of mismatch of taskId";
        return;
    }
    if (!isAddressee()) {
        logDebug() << "(" << m_requestId << ")" << name() << "ignoring call, not for us: another request with this taskId";
        return;
    }
    // Disconnecting before the emit keeps arrived() to a single call: a later broadcast with the
    // same task id finds no connection.
    disconnect(m_downloader, &Downloader::downloadComplete, this, &DownloadClient::downloadComplete);
    emit arrived(success, errorString);
}

} // namespace KesHelper
