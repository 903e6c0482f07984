#include "networkaccessmanager.h"

#include <QNetworkReply>
#include <QTimer>

#include "logger.h"
#include "loopbackhost.h"
#include "portrange.h"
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
    return QNetworkAccessManager::createRequest(operation, request, outgoingData);
}

} // namespace KesHelper
