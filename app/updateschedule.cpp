#include "updateschedule.h"

#include <algorithm>
#include <climits>

#include "applicationcontext.h"
#include "logger.h"
#include "settings.h"
#include "updatedialog.h"
#include "updateservice.h"

namespace KesHelper {

namespace {

// QTimer takes an int of milliseconds; the longest configurable interval (30 days) does not fit,
// so such a timer fires after the longest interval it can hold (about 24.8 days) instead.
int timerMilliseconds(int seconds)
{
    return int(std::min<qint64>(qint64(seconds) * 1000, INT_MAX));
}

} // namespace

UpdateSchedule::UpdateSchedule(UpdateService *service, const Timings &timings, QObject *parent)
    : QObject(parent)
    , m_service(service)
    , m_timings(timings)
{
}

UpdateSchedule::~UpdateSchedule() = default;

UpdateDialog *UpdateSchedule::dialog()
{
    if (!m_dialog) {
        m_dialog = std::make_unique<UpdateDialog>(m_timings, nullptr);
        m_dialog->resetState();
        m_dialog->hide();
        // The end of an offer re-arms the timer.
        connect(m_dialog.get(), &UpdateDialog::updateDone, this, &UpdateSchedule::updateDone);
    }
    return m_dialog.get();
}

bool UpdateSchedule::isOffering() const
{
    return m_dialog && m_dialog->isOffering();
}

void UpdateSchedule::start()
{
    const Settings settings;
    // A per-machine installation with anonymous statistics disabled never checks.
    if (settings.isPerMachine() && settings.disableAnonStats())
        return;
    m_serviceTimer.setSingleShot(true);
    connect(&m_serviceTimer, &QTimer::timeout, m_service, &UpdateService::checkForUpdates);
    const int interval = settings.updateInterval(m_timings.minimumUpdateIntervalSeconds());
    logInfo() << "Setting service timer:" << interval;
    if (interval > 0)
        startServiceTimer(interval);
}

void UpdateSchedule::startServiceTimer(int seconds)
{
    m_serviceTimer.start(timerMilliseconds(seconds));
}

void UpdateSchedule::afterCheckForUpdates()
{
    if (ApplicationContext::instance().pendingUpdates().isEmpty()) {
        updateDone();
        return;
    }
    logInfo() << "Update queued";
    if (Settings().isPerMachine()) {
        logInfo() << "Updates are disabled";
        updateDone();
        return;
    }
    // A check that ends while an offer is still open (the interval was changed meanwhile) leaves
    // it alone; its end re-arms the timer.
    if (isOffering()) {
        logInfo() << "Update offer still open";
        return;
    }
    dialog()->resetState();
    dialog()->serviceDone();
}

void UpdateSchedule::updateDone()
{
    const int interval = Settings().updateInterval(m_timings.minimumUpdateIntervalSeconds());
    logInfo() << "Resetting service timer:" << interval;
    if (interval > 0)
        startServiceTimer(interval);
}

void UpdateSchedule::settingsModified()
{
    const int interval = Settings().updateInterval(m_timings.minimumUpdateIntervalSeconds());
    const int milliseconds = interval > 0 ? timerMilliseconds(interval) : interval * 1000;
    if (milliseconds == m_serviceTimer.interval())
        return;
    logInfo() << "Resetting service timer:" << interval;
    if (interval > 0)
        startServiceTimer(interval);
    else
        m_serviceTimer.stop();
}

} // namespace KesHelper
