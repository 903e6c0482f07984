#pragma once

#include <QNetworkAccessManager>

namespace KesHelper {

// The helper's network access manager: before its first request it makes the process trust the
// system's root certificates (installDefaultCaCertificates() only notes the extra ones), so that
// start-up does not wait the tenth of a second that reading the system's roots takes.
// It never fetches from a loopback host on a port of the API's range (PortRange, read at the first
// request): a URL that a page or a manifest chose must not reach the helper's own API. Such a
// request ends at once as failed with ContentAccessDenied. It follows no redirect unless told to.
class NetworkAccessManager final : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit NetworkAccessManager(QObject *parent = nullptr);

    // From now on every GET follows its redirects as RedirectingReply allows: up to five, to https
    // only, never to the helper's own ports nor from another host to this machine. Hosts that serve
    // their files through a release store or a CDN answer with redirects.
    void followHttpsRedirects();

    // Whether the URL names a port of the API's range on a loopback host.
    static bool reachesOwnPorts(const QUrl &url);

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData = nullptr) override;

private:
    bool m_followsRedirects = false;
};

} // namespace KesHelper
