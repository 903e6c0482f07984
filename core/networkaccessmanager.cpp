#include "networkaccessmanager.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "logger.h"
#include "loopbackhost.h"
#include "portrange.h"
#include "redirectingreply.h"
#include "tlsconfiguration.h"

namespace KesHelper {

namespace {

// A reply that failed before anything was sent; it finishes from the event loop, as a reply whose
// connection fails does, so that its receivers are connected by then.
class RefusedReply final : public QNetworkReply
{
public:
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        open(QIODevice::ReadOnly);
        setError(ContentAccessDenied, QStringLiteral("Refused: the helper does not fetch from its own ports"));
        setFinished(true);
        QTimer::singleShot(0, this, [this] {
            emit errorOccurred(error());
            emit finished();
        });
    }

    void abort() override {}

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

NetworkAccessManager::NetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void NetworkAccessManager::followHttpsRedirects()
{
    m_followsRedirects = true;
}

bool NetworkAccessManager::reachesOwnPorts(const QUrl &url)
{
    static const PortRange own = PortRange::fromEnvironment();
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return isLoopbackUrl(url) && port >= own.first && port <= own.last;
}

QNetworkReply *NetworkAccessManager::createRequest(Operation operation, const QNetworkRequest &request,
                                                   QIODevice *outgoingData)
{
    if (reachesOwnPorts(request.url())) {
        logError() << "Refused to fetch from the helper's own port range:"
                   << request.url().toString(QUrl::RemovePassword);
        return new RefusedReply(operation, request, this);
    }
    ensureDefaultCaCertificates();
    if (!m_followsRedirects || operation != GetOperation)
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    // Qt's own following sends the request to a redirect's target before anyone may look at it, and
    // the policy that asks first loses its reply after the second redirect (Qt 5.15): each hop is
    // a request of its own, made once its redirect passed the same checks (RedirectingReply).
    return new RedirectingReply(request, this, [this](const QNetworkRequest &hop) {
        ensureDefaultCaCertificates();
        return QNetworkAccessManager::createRequest(GetOperation, hop, nullptr);
    });
}

} // namespace KesHelper
