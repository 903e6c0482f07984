#pragma once

#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <map>

#include "downloadjob.h"
#include "networkaccessmanager.h"
#include "unzippackage.h"

namespace KesHelper {

// The launch downloads: the manifest (in memory) and the package (a file). Requests with one key
// (URL, identifier, kind) share one transfer: concurrent requests cost one transfer and each
// further request gets its own copy, and a finished file stays registered, so that a later
// request reuses it. Each transfer reports to the jobs that asked for it, and to no other.
// Certificate errors are never ignored. Lives on the application thread.
class Downloader final : public QObject
{
    Q_OBJECT

public:
    explicit Downloader(QObject *parent = nullptr);
    ~Downloader() override;
    Q_DISABLE_COPY(Downloader)

    // The largest in-memory answer (a launch manifest) taken; a larger one is cut off unread and
    // its result is BodyTooLarge.
    static constexpr qint64 maximumInMemoryBytes = 1048576;
    // The largest launch package taken: what unpacking may write, and 1 % more for the archive's
    // own records. A larger one fails as it passes the limit, or at its head when its announced
    // length is larger, and what was written of it is removed.
    static constexpr qint64 maximumPackageBytes = unzipSizeCap + unzipSizeCap / 100;

    // Starts the request, or joins it to the transfer of its key, and returns its job, whose
    // finished() follows from the event loop: connect to it right away. A file request saves the
    // body to its filePath and reports that path with the digest of the saved bytes. Nothing is
    // unpacked here: an archive is opened only once its client has checked the file. Every
    // transfer fails once no byte has moved for TransferGuard::stallTimeout(); a manifest (in
    // memory) also when it is not complete within TransferGuard::deadline(), a package when it
    // keeps no TransferGuard::MinimumRate. The job belongs to the downloader.
    DownloadJob *download(const DownloadRequest &request);
    // Forgets a finished file download of this URL and identifier, so that the next request for it
    // downloads anew; a transfer still running stays (its waiting jobs share it).
    void discardFinishedDownload(const QUrl &url, const QString &identifier);

private:
    struct Waiter
    {
        QPointer<DownloadJob> job;
        QString filePath;
    };
    // One key's registration: its transfer while it runs, then the finished file.
    struct Entry
    {
        // The request that started the transfer; its file is the one later requests copy.
        DownloadRequest request;
        QPointer<DownloadJob> first;
        QNetworkReply *reply = nullptr;
        // Requests for the same key that arrived while the transfer was running, in their order.
        QList<Waiter> waiting;
        bool ready = false;
    };
    struct FileCopy
    {
        bool ok = true;
        QString errorString;
        QByteArray sha256;
    };

    void startTransfer(const DownloadKey &key, const DownloadRequest &request, DownloadJob *job);
    void transferFinished(const DownloadKey &key, QNetworkReply *reply);
    void transferProgress(const DownloadKey &key, qint64 received, qint64 total);
    // Reports from the event loop: the caller connects to the job after download() returned.
    static void finishLater(DownloadJob *job, const DownloadResult &result);
    // Another client's own copy of a finished file, with the digest of the bytes written; the same
    // path for both is only hashed.
    static FileCopy copyForClient(const QString &source, const QString &destination);

    NetworkAccessManager m_manager;
    std::map<DownloadKey, Entry> m_downloads;
};

} // namespace KesHelper
