#pragma once

#include <QApplication>
#include <QDateTime>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <memory>

#include "launchservice.h"

class UpdateDialog;

namespace KesHelper {

class ApiController;
class AppBackend;
class RestartWatcher;
class SessionWatcher;
class UpdateSchedule;
class UpdateService;

// The one application object and the composition root: builds the long-lived components in a fixed
// order at start-up, gives the API its backend (the launch service, and the diagnostics that it
// answers itself), and tears the API and the update service down when the event loop ends. It
// shows no main window.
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

    // Start-up; every step that can fail logs, and start-up goes on.
    void init();
    // Before init(): once the API listens, opens the control panel in the web browser.
    void openControlPanelWhenListening() { m_openControlPanel = true; }
    // Shutdown after the event loop has ended. Launched applications keep running.
    void shutDown();

    // The event loop ended because the executable file was replaced: main() hands the port and the
    // instance lock over to restartProgram(), which then runs in this process.
    bool restartRequested() const { return m_restartRequested; }
    QString restartProgram() const;
    // A task in the table, running or ended but still listed.
    bool hasTasks() const { return m_launches.hasTasks(); }

    // The timer of the periodic update check, for diagnostics and tests.
    const QTimer &serviceTimer() const;
    // The update service, for diagnostics and tests; null before init() and after shutDown().
    const UpdateService *updateService() const { return m_updateService.get(); }
    // The hidden update dialog, for diagnostics and tests (made now if no update was offered yet);
    // null before init().
    UpdateDialog *updateDialog();

    // Launches, the downloader of launches and the task table, for diagnostics and tests.
    LaunchService *launches() { return &m_launches; }
    Downloader *downloader() { return m_launches.downloader(); }
    TaskTable *tasks() { return m_launches.tasks(); }

    // The application's part of the diagnostics document.
    QJsonObject diagnostics() const;

public slots:
    void afterCheckForUpdates();
    void settingsModified();

private slots:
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
    std::unique_ptr<UpdateService> m_updateService;
    UpdateSchedule *m_updateSchedule = nullptr;
    LaunchService m_launches;
    std::unique_ptr<AppBackend> m_backend;
    std::unique_ptr<ApiController> m_apiController;
    RestartWatcher *m_restartWatcher = nullptr;
    SessionWatcher *m_sessionWatcher = nullptr;
    bool m_restartRequested = false;
    bool m_openControlPanel = false;
    const QDateTime m_startTime = QDateTime::currentDateTimeUtc();
};

} // namespace KesHelper
