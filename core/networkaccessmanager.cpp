#include "networkaccessmanager.h"

#include <QNetworkRequest>

#include "redirectingreply.h"
#include "tlsconfiguration.h"

namespace KesHelper {

NetworkAccessManager::NetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void NetworkAccessManager::followHttpsRedirects()
{
    m_followsRedirects = true;
}

QNetworkReply *NetworkAccessManager::createRequest(Operation operation, const QNetworkRequest &request,
                                                   QIODevice *outgoingData)
{
    ensureDefaultCaCertificates();
    if (!m_followsRedirects || operation != GetOperation)
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    // Qt's own following sends the request to a redirect's target before anyone may look at it, and
    // the policy that asks first loses its reply after the second redirect (Qt 5.15): each hop is
    // a request of its own, made once its redirect passed.
    return new RedirectingReply(request, this, [this](const QNetworkRequest &hop) {
        ensureDefaultCaCertificates();
        return QNetworkAccessManager::createRequest(GetOperation, hop, nullptr);
    });
}

} // namespace KesHelper
