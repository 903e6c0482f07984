#pragma once

#include <QObject>
#include <QThread>
#include <QUrl>

#include "apiworker.h"

namespace KesHelper {

class ApiBackend;

// Owns the API thread and the worker in it; the worker is reached only through signals. The
// requests go to the backend as queued calls into the thread that made the controller.
class ApiController final : public QObject
{
    Q_OBJECT

public:
    // The backend outlives the controller. The limits are shorter only in tests.
    explicit ApiController(ApiBackend *backend, const ApiWorker::Limits &limits = {});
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
    QThread m_thread;
};

} // namespace KesHelper
