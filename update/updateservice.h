#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

#include "timings.h"

class QNetworkReply;

namespace KesHelper {

class NetworkAccessManager;

// Asks the update feed whether a newer helper exists. Each check sends one GET that identifies
// the installation and its platform (unless anonymous statistics are disabled); a feed that was
// read replaces the pending-update list of ApplicationContext with the updates that apply to this
// machine, newest first. Every check ends in done(), whatever happened; the service shows nothing.
class UpdateService final : public QObject
{
    Q_OBJECT

public:
    // Also switches the whole process to the system's proxy configuration. Checks keep the time
    // limits of the timings (TransferGuard).
    UpdateService(const Timings &timings, QObject *parent);
    ~UpdateService() override;
    Q_DISABLE_COPY(UpdateService)

    // The largest feed read; a larger one is cut off unread and the check fails like one whose
    // feed cannot be read. A check also fails once no byte has moved for the timings'
    // transferStall.
    static constexpr qint64 maximumFeedBytes = 16 * 1048576;

    // How the last check ended, for diagnostics.
    struct CheckRecord
    {
        QDateTime time; // UTC; invalid before the first check has ended
        QString result; // "update available", "no update" or "failed"
        QString offeredVersion; // the version of the newest update for this machine, if any
        QString error; // why it failed
    };
    CheckRecord lastCheck() const { return m_lastCheck; }

signals:
    void done();

public slots:
    // Starts one check; always true.
    bool checkForUpdates();
    void requestReceived(QNetworkReply *reply);
    void onSslError(QNetworkReply *reply, QList<QSslError> errors);

private:
    // Empty when the feed was read, else why not.
    QString readReply(QNetworkReply *reply);

    Timings m_timings;
    NetworkAccessManager *m_manager = nullptr;
    CheckRecord m_lastCheck;
};

} // namespace KesHelper
