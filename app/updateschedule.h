#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

#include "timings.h"

class UpdateDialog;

namespace KesHelper {

class UpdateService;

// When the update check runs: the single-shot service timer armed with the configured interval,
// re-armed when a check or an offer ends and when the interval is changed; a check that leaves
// pending updates hands the first one to the update dialog (per-user installations only). The
// hidden dialog, with its widgets and fonts, is made when it is first needed, not at start-up.
class UpdateSchedule final : public QObject
{
    Q_OBJECT

public:
    // The interval is at least the timings' minimumUpdateIntervalSeconds(); the dialog gets them.
    UpdateSchedule(UpdateService *service, const Timings &timings, QObject *parent = nullptr);
    ~UpdateSchedule() override;
    Q_DISABLE_COPY(UpdateSchedule)

    const QTimer &serviceTimer() const { return m_serviceTimer; }
    // The hidden update dialog, made now if it was not.
    UpdateDialog *dialog();
    bool isOffering() const;

    // Arms the timer, unless this installation never checks.
    void start();
    // A check has ended.
    void afterCheckForUpdates();
    // A check without an offer, or an offer, has ended.
    void updateDone();
    // The configured interval may have changed.
    void settingsModified();

private:
    void startServiceTimer(int seconds);

    UpdateService *m_service;
    Timings m_timings;
    std::unique_ptr<UpdateDialog> m_dialog;
    QTimer m_serviceTimer;
};

} // namespace KesHelper
