/*
 * Runs the default CA certificate setup ahead of each request, then leaves the request itself to
 * Qt's own implementation.
 */
#include "networkaccessmanager.h"

#include "tlsconfiguration.h"

namespace KesHelper {

QNetworkReply *NetworkAccessManager::createRequest(Operation operation, const QNetworkRequest &request,
                                                   QIODevice *outgoingData)
{
    ensureDefaultCaCertificates();
    return QNetworkAccessManager::createRequest(operation, request, outgoingData);
}

} // namespace KesHelper
