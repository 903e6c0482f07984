#pragma once

#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include "appcastupdate.h"
#include "networkaccessmanager.h"

namespace KesHelper {

// The download of an update's installer (an appcast item's enclosure), streamed into the helper's
// temporary folder, where the installer runner finds it. Certificate errors are never ignored.
// Lives on the application thread.
class InstallerDownload final : public QObject
{
    Q_OBJECT

public:
    explicit InstallerDownload(QObject *parent = nullptr);
    ~InstallerDownload() override;
    Q_DISABLE_COPY(InstallerDownload)

    // Downloads an update's installer into the helper's temporary folder, under the last segment of
    // the URL in its fully encoded form. done() follows once no installer download is pending. The
    // transfer fails once no byte has moved for TransferGuard::stallTimeout() or it keeps no
    // TransferGuard::MinimumRate.
    QNetworkReply *appcastDownload(const QUrl &url, const AppcastUpdate &update);
    bool isAppcastDownloadPending() const { return !m_pending.isEmpty(); }
    // Each aborted download ends through done() with the operation-cancelled error.
    void abortAppcastDownloads();
    // Where appcastDownload saves the installer of this URL; empty when the helper has no private
    // temporary folder, and then the download fails.
    static QString appcastFilePath(const QUrl &url);

signals:
    void done(KesHelper::AppcastUpdate aUpdate, QNetworkReply::NetworkError aError, QString aErrorString);
    void downloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);

private:
    void finished(QNetworkReply *reply);

    NetworkAccessManager m_manager;
    QMap<QNetworkReply *, AppcastUpdate> m_pending;
};

} // namespace KesHelper
