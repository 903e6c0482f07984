#include "releasenotesdownload.h"

#include <QNetworkRequest>

#include "logger.h"
#include "transferend.h"
#include "transferguard.h"
#include "urlcredentials.h"

namespace KesHelper {

ReleaseNotesDownload::ReleaseNotesDownload(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QList<QSslError>>();
    // Release stores and CDNs answer with redirects.
    m_manager.followHttpsRedirects();
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this,
            [](QNetworkReply *, const QList<QSslError> &errors) { logSslErrors(errors); });
}

ReleaseNotesDownload::~ReleaseNotesDownload()
{
    // The manager and its replies are destroyed after the table; nothing they do then may reach it.
    m_manager.disconnect(this);
    for (QNetworkReply *reply : m_pending.keys())
        reply->disconnect(this);
}

void ReleaseNotesDownload::downloadFile(const QUrl &url, const QString &fileName, int type)
{
    QNetworkReply *reply = m_manager.get(QNetworkRequest(url));
    // Held in memory, from any host a text names: an endless answer must not fill the memory.
    TransferGuard::guard(reply, maximumFileBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
    m_pending.insert(reply, qMakePair(type, fileName));
}

void ReleaseNotesDownload::finished(QNetworkReply *reply)
{
    reply->deleteLater();
    const auto entry = m_pending.find(reply);
    if (entry == m_pending.end())
        return;
    const auto [type, fileName] = entry.value();
    m_pending.erase(entry);
    const QUrl url = reply->request().url();
    // Images are binary: a line feed in them is chance, so only an empty body counts as none.
    const QByteArray body = TransferGuard::body(reply);
    const TransferEnd end = transferEnd(reply, url, nullptr, !body.isEmpty());
    if (end.kind == TransferEnd::NoBody)
        logError() << "No body for URL" << urlForLog(url) + QLatin1Char(',') << "error:" << end.errorString;
    else if (end.failed())
        logError() << fileName << "failed:" << end.errorString;
    else
        emit fileDone(body, fileName, type);
}

} // namespace KesHelper
