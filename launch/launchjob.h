#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "downloadjob.h"
#include "launchprogress.h"
#include "launchtarget.h"

namespace KesHelper {

class Downloader;
class TaskTable;
class VerifiedPackages;

// One launch request on its way to a running task: the checks of the request, the manifest, the
// target for this platform, the package folder (a complete cached copy, or a download that is
// verified, unpacked, marked complete and taken into the package cache's budget), the signature
// and the start in a free task slot. Ends in exactly one result, finished(), and then deletes
// itself. Main thread only.
class LaunchJob final : public QObject
{
    Q_OBJECT

public:
    // Result codes of a launch.
    enum Result {
        Started = 0,
        InvalidManifestUrl = 1000,
        InvalidTaskId = 1001,
        ManifestDownloadFailed = 2001,
        PackageDownloadFailed = 2002,
        PackageFolderFailed = 2003,
        ManifestUnreadable = 5000,
        UnknownApplication = 6000,
        SignatureInvalid = 7000,
        NoFreeTaskSlot = 8000,
    };

    struct Request
    {
        int requestId = 0;
        QString manifestUrl;
        QString app;
        QStringList args; // each one as the program receives it
        QString taskId;
        int heartbeat = 0;
        QString origin; // of the page that asked; empty for a native tool
    };

    // The long-lived parts a launch works with; they outlive every job.
    struct Services
    {
        Downloader *downloader;
        TaskTable *tasks;
        VerifiedPackages *verifiedPackages;
    };

    LaunchJob(const Request &request, const Services &services);
    ~LaunchJob() override;
    Q_DISABLE_COPY(LaunchJob)

    void start();

    // The result text of a failure. For the download failures it depends on the downloader's
    // error text, whose own wording alone tells a time-out apart.
    static QString failureText(Result code, const QString &errorString = QString());

signals:
    // Once: the code, and the task id or the failure's text.
    void finished(int requestId, int resultCode, const QString &resultText);
    // On the way to the start: each stage as it begins, and the bytes of a download as they arrive
    // (at most a few times a second).
    void progress(const KesHelper::LaunchProgress &progress);

private:
    void manifestArrived(const DownloadResult &result);
    // The manifest read, the target chosen and its package folder prepared.
    void launchRequestStep2(const QByteArray &manifest, const QUrl &bodyUrl);
    bool chooseTarget(const QByteArray &manifest, const QUrl &bodyUrl);
    void packageArrived(const DownloadResult &result);
    // At most a few times a second, and always the last bytes.
    void packageProgress(qint64 bytesReceived, qint64 bytesTotal);
    void reportStage(LaunchProgress::Stage stage, qint64 bytesDone = -1, qint64 bytesTotal = -1);
    // A downloaded package, checked by the digest of its bytes, then unpacked and marked complete.
    void completePackage(const QString &filePath, const QByteArray &sha256);
    // A complete cached copy, verified as it was found by the key of that fingerprint.
    void launchStep(const QString &filePath, const QStringList &files, const QString &keyFingerprint);
    void logPackageKey(const QString &filePath, const QString &keyFingerprint) const;
    // The package's executable, made executable; empty when the manifest names no file of the
    // package, after the job finished with that.
    QString readyExecutable(const QString &filePath, const QStringList &files);
    void startTask(const QString &path);
    // Answers the request; failures of the downloads are logged with the request id.
    void finish(int resultCode, const QString &resultText, bool logRequestId = false);

    Request m_request;
    Downloader *m_downloader;
    TaskTable *m_tasks;
    VerifiedPackages *m_verifiedPackages;
    LaunchTarget m_target;
    // The copy the launch starts from, once it has one.
    QString m_packagePath;
    // The download waited for; it deletes itself once it has reported.
    QPointer<DownloadJob> m_download;
    QElapsedTimer m_sinceProgress;
    qint64 m_bytesShown = -1;
    bool m_finished = false;
};

} // namespace KesHelper
