#pragma once

#include <QApplication>
#include <QSharedMemory>
#include <QTimer>
#include <QTranslator>

#include <array>

namespace KesHelper {

class KesProcess;
class UpdateService;

// The one application object: builds the long-lived components in a fixed order at start-up,
// schedules the update check, owns the task table and tears the API and the update service down
// when the event loop ends. It shows no main window.
class HelperApp final : public QApplication
{
    Q_OBJECT

public:
    static constexpr int taskSlots = 32;

    // Organization, application name and version that decide where settings live; call before
    // constructing the application object.
    static void setProcessIdentity();

    HelperApp(int &argc, char **argv);
    ~HelperApp() override;
    Q_DISABLE_COPY(HelperApp)

    // Start-up; always succeeds (every step that can fail logs and start-up goes on).
    bool init();
    // Shutdown after the event loop has ended. Launched applications keep running.
    void quit();

    // The timer of the periodic update check, for diagnostics and tests.
    const QTimer &serviceTimer() const { return m_serviceTimer; }
    // The update service, for diagnostics and tests; null before init() and after quit().
    const UpdateService *updateService() const { return m_updateService; }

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
    void settingsModified();

private slots:
    void updateDone();

private:
    void loadTranslation();
    void removeExeInstallationLeftovers();
    void scheduleUpdateChecks();
    void startServiceTimer(int seconds);

    QTranslator m_translator;
    std::array<KesProcess *, taskSlots> m_tasks {};
    QSharedMemory m_sharedSegment;
    bool m_visible = false;
    UpdateService *m_updateService = nullptr;
    QTimer m_serviceTimer;
};

} // namespace KesHelper
