#pragma once

#include <QNetworkAccessManager>

namespace KesHelper {

// The helper's network access manager: before its first request it makes the process trust the
// system's root certificates (installDefaultCaCertificates() only notes the extra ones), so that
// start-up does not wait the tenth of a second that reading the system's roots takes.
class NetworkAccessManager final : public QNetworkAccessManager
{
    Q_OBJECT

public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData = nullptr) override;
};

} // namespace KesHelper
