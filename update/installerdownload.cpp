#include "installerdownload.h"

#include <QNetworkRequest>

#include "logger.h"
#include "paths.h"
#include "replyfilewriter.h"
#include "transferend.h"
#include "transferguard.h"
#include "urlcredentials.h"

namespace KesHelper {

InstallerDownload::InstallerDownload(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QNetworkReply::NetworkError>();
    qRegisterMetaType<QList<QSslError>>();
    // Release stores and CDNs answer with redirects; what runs is decided by the signature alone.
    m_manager.followHttpsRedirects();
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this,
            [](QNetworkReply *, const QList<QSslError> &errors) { logSslErrors(errors); });
}

InstallerDownload::~InstallerDownload()
{
    // The manager and its replies are destroyed after the table; nothing they do then may reach it.
    m_manager.disconnect(this);
    for (QNetworkReply *reply : m_pending.keys())
        reply->disconnect(this);
}

QString InstallerDownload::appcastFilePath(const QUrl &url)
{
    return helperTempFilePath(url.toString(QUrl::FullyEncoded));
}

QNetworkReply *InstallerDownload::appcastDownload(const QUrl &url, const AppcastUpdate &update)
{
    const QUrl sent = credentialsDecodedOnceMore(url);
    QNetworkReply *reply = m_manager.get(QNetworkRequest(sent));
    // Streamed to the disk: an installer does not stay in memory while it arrives.
    new ReplyFileWriter(reply, appcastFilePath(sent));
    TransferGuard::guard(reply, -1, TransferGuard::MinimumRate);
    connect(reply, &QNetworkReply::downloadProgress, this, &InstallerDownload::downloadProgress);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
    m_pending.insert(reply, update);
    return reply;
}

void InstallerDownload::abortAppcastDownloads()
{
    // An abort finishes its reply at once, which takes it out of the table.
    const QList<QNetworkReply *> replies = m_pending.keys();
    for (QNetworkReply *reply : replies) {
        if (m_pending.contains(reply))
            reply->abort();
    }
}

void InstallerDownload::finished(QNetworkReply *reply)
{
    reply->deleteLater();
    const auto entry = m_pending.find(reply);
    if (entry == m_pending.end())
        return;
    const AppcastUpdate update = entry.value();
    m_pending.erase(entry);

    const QUrl url = reply->url();
    auto *writer = reply->findChild<ReplyFileWriter *>(QString(), Qt::FindDirectChildrenOnly);
    writer->readAvailable();
    // An installer of no bytes fails its signature check; the transfer itself may have succeeded.
    TransferEnd end = transferEnd(reply, url, writer, true);
    if (end.failed()) {
        logError() << "Download of" << url.toString(QUrl::RemovePassword | QUrl::FullyEncoded) << "failed:"
                   << end.errorString;
        writer->discard();
    } else if (!writer->commit()) {
        // A file that could not be written is no download to install, whatever the transfer did.
        end.error = QNetworkReply::UnknownContentError;
        end.errorString = writer->errorString();
    }

    if (m_pending.isEmpty())
        emit done(update, end.error, end.errorString);
}

} // namespace KesHelper
