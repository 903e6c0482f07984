#include "urlcredentials.h"

#include <QStringList>

namespace KesHelper {

namespace {

// Percent-escapes decoded once more, as UTF-8. (A round trip through QUrl would keep escapes of
// delimiters such as "%40" and turn a lone "%" into "%25".)
QString decodedOnceMore(const QString &decoded)
{
    return QUrl::fromPercentEncoding(decoded.toUtf8());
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
