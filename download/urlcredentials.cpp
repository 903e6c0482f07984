#include "urlcredentials.h"

#include <QStringList>

namespace KesHelper {

namespace {

QString decodedOnceMore(const QString &decoded)
{
    return QUrl::fromEncoded(decoded.toLatin1(), QUrl::TolerantMode).toString();
}

} // namespace

QUrl credentialsDecodedOnceMore(const QUrl &url)
{
    QUrl adjusted = url;
    if (!url.userName().isEmpty())
        adjusted.setUserName(decodedOnceMore(url.userName(QUrl::FullyDecoded)), QUrl::DecodedMode);
    if (!url.password().isEmpty())
        adjusted.setPassword(decodedOnceMore(url.password(QUrl::FullyDecoded)), QUrl::DecodedMode);
    return adjusted;
}

QString urlForLog(const QUrl &url)
{
    return url.toString(QUrl::RemovePassword);
}

QString withoutPassword(const QString &text, const QUrl &url)
{
    if (url.password().isEmpty())
        return text;
    QString result = text;
    const QUrl sent = credentialsDecodedOnceMore(url);
    for (const QUrl &form : {url, sent}) {
        for (const QUrl::ComponentFormattingOption option :
             {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded}) {
            // Quoted URLs carry the password between the user name's colon and the host's "@".
            const QString password = form.password(option);
            if (!password.isEmpty())
                result.replace(QLatin1Char(':') + password + QLatin1Char('@'), QLatin1String("@"));
        }
    }
    return result;
}

} // namespace KesHelper
