#include "transferend.h"

#include <QNetworkRequest>

#include "logger.h"
#include "replyfilewriter.h"
#include "transferfailure.h"
#include "transferguard.h"
#include "urlcredentials.h"

namespace KesHelper {

TransferEnd transferEnd(QNetworkReply *reply, const QUrl &url, const ReplyFileWriter *writer, bool hasBody,
                        const char *missing)
{
    TransferEnd end;
    end.error = TransferGuard::error(reply);
    end.errorString = withoutPassword(transferFailureText(reply), url);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (writer && writer->failed()) {
        end.kind = TransferEnd::WriteFailed;
        end.error = QNetworkReply::UnknownContentError;
        end.errorString = writer->errorString();
    } else if (TransferGuard::verdict(reply) != TransferGuard::NotEnded) {
        end.kind = TransferEnd::Guarded;
    } else if (reply->error() != QNetworkReply::NoError) {
        end.kind = TransferEnd::Failed;
    } else if (!hasBody && !(status >= 300 && status < 400)) {
        end.kind = TransferEnd::NoBody;
        // The reply has no error of its own, whose text would be "Unknown error".
        const QString answer = httpStatusText(reply);
        end.errorString = (answer.isEmpty() ? QStringLiteral("Answer") : answer) + QLatin1String(" with ") + QLatin1String(missing);
    } else if (status >= 300 && status < 400) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        end.kind = TransferEnd::Redirected;
        end.error = QNetworkReply::TooManyRedirectsError;
        end.errorString = QStringLiteral("Redirect %1 to %2 not followed").arg(status).arg(urlForLog(url.resolved(target)));
    }
    return end;
}

void logSslErrors(const QList<QSslError> &errors)
{
    for (const QSslError &error : errors) {
        if (error.error() != QSslError::NoError)
            logError() << error.errorString();
    }
}

} // namespace KesHelper
