#include "apicontroller.h"

#include <QAbstractEventDispatcher>

#include "platform.h"

namespace KesHelper {

ApiController::ApiController(ApiBackend *backend, const ApiWorker::Limits &limits)
{
    // Hundreds of connections may be open, most of them idle.
    if (QAbstractEventDispatcher *dispatcher = Platform::createSocketEventDispatcher())
        m_thread.setEventDispatcher(dispatcher);
    auto *worker = new ApiWorker(limits);
    // Queued into this thread; calls still queued when the controller goes are dropped with it.
    worker->setBackend(backend, this);
    worker->moveToThread(&m_thread);
    // Emitted in the new thread, before its event loop: a crash there, a stack overflow included,
    // is then still reported.
    connect(&m_thread, &QThread::started, &Platform::ensureSignalStack);
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(this, &ApiController::startSignal, worker, &ApiWorker::start);
    connect(this, &ApiController::stopSignal, worker, &ApiWorker::stop);
    connect(worker, &ApiWorker::listening, this, &ApiController::listening);
    connect(worker, &ApiWorker::listeningStopped, this, &ApiController::listeningStopped);
    m_thread.start();
}

ApiController::~ApiController()
{
    m_thread.quit();
    m_thread.wait();
}

void ApiController::start()
{
    emit startSignal();
}

void ApiController::stop()
{
    emit stopSignal();
}

} // namespace KesHelper
