#pragma once

#include <QApplication>
#include <QDateTime>
#include <QSharedMemory>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <memory>

#include "downloader.h"
#include "tasktable.h"
#include "verifiedpackages.h"

class UpdateDialog;

namespace KesHelper {

class ApiController;
class RestartWatcher;
class SessionWatcher;
class UpdateSchedule;
class UpdateService;

// The one application object and the composition root: builds the long-lived components in a fixed
// order at start-up, connects the API's requests to the launch jobs and the task table, and tears
// the API and the update service down when the event loop ends. It shows no main window.
class HelperApp final : public QApplication
{
    Q_OBJECT

public:
    static constexpr int taskSlots = TaskTable::slotCount;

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
    // Before init(): once the API listens, opens the control panel in the web browser.
    void openControlPanelWhenListening() { m_openControlPanel = true; }
    // Shutdown after the event loop has ended. Launched applications keep running.
    void quit();

    // The event loop ended because the executable file was replaced: main() hands the port and the
    // instance lock over to restartProgram(), which then runs in this process.
    bool restartRequested() const { return m_restartRequested; }
    QString restartProgram() const;
    // A task in the table, running or ended but still listed.
    bool hasTasks() const { return !m_tasks.isEmpty(); }

    // The timer of the periodic update check, for diagnostics and tests.
    const QTimer &serviceTimer() const;
    // The update service, for diagnostics and tests; null before init() and after quit().
    const UpdateService *updateService() const { return m_updateService.get(); }
    // The hidden update dialog, for diagnostics and tests (made now if no update was offered yet);
    // null before init().
    UpdateDialog *updateDialog();

    // The downloader of launches and the task table, for diagnostics and tests.
    Downloader *downloader() { return &m_downloader; }
    TaskTable *tasks() { return &m_tasks; }

signals:
    void launchResponse(int requestId, int resultCode, QString resultText);
    void heartbeatResponse(int requestId, int resultCode, QString resultText);
    void taskStatusResponse(int requestId, int resultCode, QString jsonTasksResult);
    void diagnosticsResponse(int requestId, int resultCode, QString document);
    void taskStopResponse(int requestId, int resultCode, QString jsonTaskResult);

public slots:
    void setVisible(bool aShown);
    void setVisible();
    void killMeOrNot();
    void afterCheckForUpdates();
    void heartbeat();
    // args: each one as the program receives it; origin: of the page that asked, empty for a native
    // tool.
    void launchRequest(int requestId, QString manifestUrl, QString app, QStringList args, QString taskId, int heartbeat,
                       QString origin = QString());
    void heartbeatRequest(int requestId, QString taskId);
    void taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested);
    void taskStopRequest(int requestId, QString taskId);
    void diagnosticsRequest(int requestId);
    void settingsModified();

private slots:
    void updateDone();
    void sessionActivated();
    void sessionDeactivated();
    void restartInPlace();
    void openControlPanel(const QUrl &panelUrl);
    void apiListening(const QUrl &panelUrl);
    void apiStoppedListening();

private:
    void loadTranslation();
    void removeExeInstallationLeftovers();

    QTranslator m_translator;
    QSharedMemory m_sharedSegment;
    bool m_visible = false;
    std::unique_ptr<UpdateService> m_updateService;
    UpdateSchedule *m_updateSchedule = nullptr;
    std::unique_ptr<ApiController> m_apiController;
    // Read once, here, and handed to every component the application builds.
    const Timings m_timings = Timings::current();
    Downloader m_downloader {m_timings};
    TaskTable m_tasks {m_timings};
    VerifiedPackages m_verifiedPackages;
    RestartWatcher *m_restartWatcher = nullptr;
    SessionWatcher *m_sessionWatcher = nullptr;
    bool m_restartRequested = false;
    bool m_openControlPanel = false;
    const QDateTime m_startTime = QDateTime::currentDateTimeUtc();
    // Launch requests not answered yet: a restart in place waits for them as for tasks.
    int m_launchesOnTheirWay = 0;
};

} // namespace KesHelper
