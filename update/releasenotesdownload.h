#pragma once

#include <QByteArray>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include "networkaccessmanager.h"

namespace KesHelper {

// The files release notes refer to (images, documents), fetched into memory for the release-notes
// browser. Certificate errors are never ignored. Lives on the application thread.
class ReleaseNotesDownload final : public QObject
{
    Q_OBJECT

public:
    explicit ReleaseNotesDownload(QObject *parent = nullptr);
    ~ReleaseNotesDownload() override;
    Q_DISABLE_COPY(ReleaseNotesDownload)

    // The largest file taken; a larger one is logged as failed.
    static constexpr qint64 maximumFileBytes = 16 * 1048576;

    // The outcome arrives through fileDone; failures are only logged. The transfer fails once no
    // byte has moved for TransferGuard::stallTimeout().
    void downloadFile(const QUrl &url, const QString &fileName, int type);

signals:
    void fileDone(QByteArray array, QString fileName, int type);

private:
    void finished(QNetworkReply *reply);

    NetworkAccessManager m_manager;
    QMap<QNetworkReply *, QPair<int, QString>> m_pending;
};

} // namespace KesHelper
