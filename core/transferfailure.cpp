#include "transferfailure.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include "transferguard.h"

namespace KesHelper {

QString httpStatusText(const QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return QString();
    const QString reason = QString::fromLatin1(
        reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    return QLatin1String("HTTP ") + QString::number(status.toInt())
        + (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason);
}

QString transferFailureText(const QNetworkReply *reply)
{
    if (TransferGuard::verdict(reply) != TransferGuard::NotEnded)
        return TransferGuard::errorString(reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400)
        return httpStatusText(reply);
    return TransferGuard::errorString(reply);
}

} // namespace KesHelper
