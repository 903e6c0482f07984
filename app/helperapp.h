#pragma once

#include <QApplication>
#include <QSharedMemory>
#include <QTimer>
#include <QTranslator>

#include <array>

#include "download/downloader.h"
#include "packagelaunch.h"

class UpdateDialog;

namespace KesHelper {

class ApiController;
class KesProcess;
class RestartWatcher;
class SessionWatcher;
class UpdateService;

// The one application object: builds the long-lived components in a fixed order at start-up,
// schedules the update check, owns the task table and tears the API and the update service down
// when the event loop ends. It shows no main window.
class HelperApp final : public QApplication
{
    Q_OBJECT

public:
    static constexpr int taskSlots = 32;
    // Ended tasks stay listed this long (seconds) so that pages can read how they ended.
    static constexpr qint64 endedTaskLifetime = 40;
    // A task's status carries at most this many bytes of its output, the last ones: a task that
    // printed 100 MB would otherwise make every status answer as large, and hold up the main thread
    // (and with it every heartbeat) while it is read.
    static constexpr qint64 statusOutputLimit = 1048576;

    // Result codes of launchResponse.
    enum LaunchResult {
        LaunchStarted = 0,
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
    // Result codes of heartbeatResponse and taskStatusResponse.
    enum TaskResult {
        TaskAlive = 0,
        TaskEnded = 1000,
        TaskUnknown = 2000,
        TaskStatusUnknown = 404,
    };

    // Organization, application name and version that decide where settings live; call before
    // constructing the application object.
    static void setProcessIdentity();

    HelperApp(int &argc, char **argv);
    ~HelperApp() override;
    Q_DISABLE_COPY(HelperApp)

    // "Kestrovia Helper <version> (build <build number>)", what --version prints.
    static QString versionText();

    // Start-up; always succeeds (every step that can fail logs and start-up goes on).
    bool init();
    // Shutdown after the event loop has ended. Launched applications keep running.
    void quit();

    // The event loop ended because the executable file was replaced: main() hands the port and the
    // instance lock over to restartProgram(), which then runs in this process.
    bool restartRequested() const { return m_restartRequested; }
    QString restartProgram() const;
    // A task in the table, running or ended but still listed.
    bool hasTasks() const;

    // The timer of the periodic update check, for diagnostics and tests.
    const QTimer &serviceTimer() const { return m_serviceTimer; }
    // The update service, for diagnostics and tests; null before init() and after quit().
    const UpdateService *updateService() const { return m_updateService; }
    // The update dialog, for diagnostics and tests; null before init().
    const UpdateDialog *updateDialog() const { return m_updateDialog; }

    // The launch pipeline's later stages, called by its download watchers.
    Downloader *downloader() { return &m_downloader; }
    void launchRequestStep2(int requestId, const QString &manifestUrl, const QByteArray &manifest, const QString &app,
                            const QString &args, const QString &taskId, int heartbeat);
    // A downloaded package: checked by the digest of its bytes, then unpacked and marked complete.
    void downloadedPackageStep(const QString &filePath, const QByteArray &sha256, const PackageLaunch &launch);
    // A complete copy (cached, or just completed): checked, then started. files are its archive's.
    void launchStep(const QString &filePath, const QStringList &files, const PackageLaunch &launch);
    // A manifest URL as log lines may show it (without a password).
    static QString manifestUrlForLog(const QString &manifestUrl);

    static QString taskStatusJson(const KesProcess &task);
    static void heartbeatRefresh(KesProcess &task);

signals:
    void launchResponse(int requestId, int resultCode, QString resultText);
    void heartbeatResponse(int requestId, int resultCode, QString resultText);
    void taskStatusResponse(int requestId, int resultCode, QString jsonTasksResult);

public slots:
    void setVisible(bool aShown);
    void setVisible();
    void killMeOrNot();
    void afterCheckForUpdates();
    void heartbeat();
    void launchRequest(int requestId, QString manifestUrl, QString app, QString args, QString taskId, int heartbeat);
    void heartbeatRequest(int requestId, QString taskId);
    void taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested);
    void settingsModified();

private slots:
    void updateDone();
    void sessionActivated();
    void sessionDeactivated();
    void restartInPlace();

private:
    void loadTranslation();
    void removeExeInstallationLeftovers();
    void scheduleUpdateChecks();
    void startServiceTimer(int seconds);
    void answerLaunch(int requestId, int resultCode, const QString &resultText);
    void startTask(const QString &filePath, const QStringList &files, const PackageLaunch &launch);
    KesProcess *findTask(const QString &taskId) const;

    UpdateDialog *m_updateDialog = nullptr;
    QTranslator m_translator;
    std::array<KesProcess *, taskSlots> m_tasks {};
    QSharedMemory m_sharedSegment;
    bool m_visible = false;
    UpdateService *m_updateService = nullptr;
    QTimer m_serviceTimer;
    ApiController *m_apiController = nullptr;
    Downloader m_downloader;
    RestartWatcher *m_restartWatcher = nullptr;
    SessionWatcher *m_sessionWatcher = nullptr;
    bool m_restartRequested = false;
};

} // namespace KesHelper
