#pragma once

#include <QNetworkAccessManager>

namespace KesHelper {

// The helper's network access manager: before its first request it makes the process trust the
// system's root certificates (installDefaultCaCertificates() only notes the extra ones), so that
// start-up does not wait the tenth of a second that reading the system's roots takes. It follows
// no redirect unless told to.
class NetworkAccessManager final : public QNetworkAccessManager
{
    Q_OBJECT

public:
    explicit NetworkAccessManager(QObject *parent = nullptr);

    // From now on every GET follows its redirects as RedirectingReply allows: up to five, to https
    // only. Hosts that serve their files through a release store or a CDN answer with redirects.
    void followHttpsRedirects();

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData = nullptr) override;

private:
    bool m_followsRedirects = false;
};

} // namespace KesHelper
