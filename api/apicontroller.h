#pragma once

#include <QObject>
#include <QThread>
#include <QUrl>

#include "apiworker.h"

namespace KesHelper {

// Owns the API thread and the worker in it; the worker is reached only through signals. The
// application object is wired by pointer-to-member connections, so this library needs no
// knowledge of its class.
class ApiController final : public QObject
{
    Q_OBJECT

public:
    // For an application object that cannot answer requests (yet): only settingsSaved reaches
    // its settingsModified slot; launch, heartbeat, task-status and stop requests stay unconnected.
    struct SettingsOnly
    {
    };
    static constexpr SettingsOnly settingsOnly {};

    // Connects every request signal to the application object's slot of the same name, its
    // four response signals to the worker's genericResponse, and settingsSaved to
    // settingsModified; then starts the API thread. The limits are shorter only in tests.
    template <typename Application>
    explicit ApiController(Application *application, const ApiWorker::Limits &limits = {})
    {
        ApiWorker *worker = createWorker(limits);
        connectRequests(worker, application);
        connect(worker, &ApiWorker::settingsSaved, application, &Application::settingsModified);
        m_thread.start();
    }

    template <typename Application>
    ApiController(Application *application, SettingsOnly)
    {
        ApiWorker *worker = createWorker(ApiWorker::Limits());
        connect(worker, &ApiWorker::settingsSaved, application, &Application::settingsModified);
        m_thread.start();
    }

    // Ends the API thread and waits for it; the worker is deleted as the thread finishes.
    ~ApiController() override;
    Q_DISABLE_COPY(ApiController)

    // Both return at once; the work happens in the API thread.
    void start();
    void stop();

signals:
    void startSignal();
    void stopSignal();
    // The worker's: the listener took a port, the control panel is at this address; the listener
    // has given its port up.
    void listening(QUrl panelUrl);
    void listeningStopped();

private:
    ApiWorker *createWorker(const ApiWorker::Limits &limits);

    template <typename Application>
    static void connectRequests(ApiWorker *worker, Application *application)
    {
        connect(worker, &ApiWorker::launchRequest, application, &Application::launchRequest);
        connect(application, &Application::launchResponse, worker, &ApiWorker::genericResponse);
        connect(worker, &ApiWorker::heartbeatRequest, application, &Application::heartbeatRequest);
        connect(application, &Application::heartbeatResponse, worker, &ApiWorker::genericResponse);
        connect(worker, &ApiWorker::taskStatusRequest, application, &Application::taskStatusRequest);
        connect(application, &Application::taskStatusResponse, worker, &ApiWorker::genericResponse);
        connect(worker, &ApiWorker::diagnosticsRequest, application, &Application::diagnosticsRequest);
        connect(application, &Application::diagnosticsResponse, worker, &ApiWorker::genericResponse);
        connect(worker, &ApiWorker::taskStopRequest, application, &Application::taskStopRequest);
        connect(application, &Application::taskStopResponse, worker, &ApiWorker::genericResponse);
    }

    QThread m_thread;
};

} // namespace KesHelper
