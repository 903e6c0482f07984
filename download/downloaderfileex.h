#pragma once

#include <QMap>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "downloadclient.h"

namespace KesHelper {

// The record of one launch download request.
struct DownloaderFileEx
{
    // Not owning; null once the client was deleted.
    QPointer<DownloadClient> client;
    QUrl url;
    QString uniqueId;
    // Tells downloads of one URL apart (the package checksum; empty for manifests).
    QString identifier;
    // Destination file; empty for in-memory requests.
    QString filePath;
    bool inMemory = false;
    bool downloading = false;
    // Requests for the same key that arrived while this download was running, by client identity.
    QMap<quintptr, DownloaderFileEx> waitingClients;
    bool ready = false;
    // The client's identity, fixed when the request was made.
    quintptr clientId = 0;

    // Requests with the same key share one transfer.
    static QString keyOf(const QUrl &url, const QString &identifier) { return url.toString() + identifier; }
    QString key() const { return keyOf(url, identifier); }
};

} // namespace KesHelper

Q_DECLARE_METATYPE(KesHelper::DownloaderFileEx)
