#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QSslError>
#include <QString>
#include <QUrl>

#include "downloaderfileex.h"
#include "networkaccessmanager.h"
#include "appcastupdate.h"
#include "packagelimits.h"
#include "timings.h"

namespace KesHelper {

class DownloadClient;

// The helper's asynchronous HTTP(S) download manager. Launch downloads are keyed by URL and
// identifier: concurrent requests for one key share one transfer, each further client gets its own
// copy, and a finished file stays registered so that a later request reuses it. File downloads hand
// their body to fileDone. Certificate errors are never ignored. Lives on the application thread.
class Downloader final : public QObject
{
    Q_OBJECT

public:
    // Its transfers keep the time limits of the timings (TransferGuard).
    explicit Downloader(const Timings &timings, QObject *parent = nullptr);
    ~Downloader() override;
    Q_DISABLE_COPY(Downloader)

    // The largest in-memory answer (a launch manifest) taken; a larger one is cut off unread and
    // its clients find bodyTooLarge() set.
    static constexpr qint64 maximumInMemoryBytes = 1048576;
    // The largest file of downloadFile() (a release-notes image) taken; a larger one is logged as
    // failed.
    static constexpr qint64 maximumFileBytes = 16 * 1048576;
    // The largest launch package taken: what unpacking may write, and 1 % more for the archive's
    // own records. A larger one fails as it passes the limit, or at its head when its announced
    // length is larger, and what was written of it is removed.
    static constexpr qint64 maximumPackageBytes = unzipSizeCap + unzipSizeCap / 100;

    // The outcome arrives through downloadComplete, possibly before this call returns: connect the
    // client first. In-memory requests deliver the body to the client's data, others save it to
    // filePath and deliver that path with the digest of the saved bytes. Nothing is unpacked here:
    // an archive is opened only once its client has checked the file. Every transfer of this
    // class fails once no byte has moved for the timings' transferStall; a manifest (in memory)
    // also when it is not complete within their manifestDeadline, a package, like an installer
    // of appcastDownload(), when it keeps no TransferGuard::MinimumRate.
    void appLaunchDownload(const QUrl &url, bool inMemory, const QString &uniqueId, const QString &archiveType,
                           const QString &identifier, const QString &filePath, DownloadClient *client);
    // Forgets a finished launch download of this URL and identifier, so that the next request for it
    // downloads anew; a transfer still running stays (its waiting clients share it).
    void discardFinishedDownload(const QUrl &url, const QString &identifier);
    // The outcome arrives through fileDone; failures are only logged.
    void downloadFile(const QUrl &url, const QString &fileName, int type);
    // Downloads an update's installer into the helper's temporary folder, under the last segment of
    // the URL in its fully encoded form. done() follows once no installer download is pending.
    QNetworkReply *appcastDownload(const QUrl &url, const AppcastUpdate &update);
    bool isAppcastDownloadPending() const { return !m_appcastDownloads.isEmpty(); }
    // Each aborted download ends through done() with the operation-cancelled error.
    void abortAppcastDownloads();
    // Where appcastDownload saves the installer of this URL; empty when the helper has no private
    // temporary folder, and then the download fails.
    static QString appcastFilePath(const QUrl &url);

signals:
    void fileDone(QByteArray array, QString fileName, int type);
    void done(KesHelper::AppcastUpdate aUpdate, QNetworkReply::NetworkError aError, QString aErrorString);
    void downloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    // A broadcast to every connected client: only the one whose request carried uniqueId acts.
    void downloadComplete(bool success, QString errorString, QString uniqueId);

public slots:
    void downloadFileFinished(QNetworkReply *reply);
    void appcastDownloadFinished(QNetworkReply *reply);
    void appLaunchDownloadFinished(QNetworkReply *reply);
    void onSslError(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    struct FileCopy
    {
        bool ok = true;
        QString errorString;
        QByteArray sha256;
    };

    void connectSignals(void (Downloader::*finishedSlot)(QNetworkReply *));
    // Emits downloadComplete with the client marked as its addressee.
    void report(DownloadClient *client, bool success, const QString &errorString, const QString &uniqueId);
    // Another client's own copy of a finished file, with the digest of the bytes written; the same
    // path for both is only hashed.
    static FileCopy copyForClient(const QString &source, const QString &destination);

    Timings m_timings;
    NetworkAccessManager m_manager;
    QMap<QNetworkReply *, AppcastUpdate> m_appcastDownloads;
    QMap<QNetworkReply *, QPair<int, QString>> m_fileDownloads;
    QMap<QNetworkReply *, DownloaderFileEx> m_inFlight;
    QMap<QString, DownloaderFileEx> m_downloads;
};

} // namespace KesHelper
