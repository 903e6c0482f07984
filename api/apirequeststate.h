#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

namespace KesHelper {

class HttpConnection;

// One request that waits for the application object, from its admission until its answer is
// written or its connection is gone.
class ApiRequestState final : public QObject
{
    Q_OBJECT

public:
    ApiRequestState(int kind, int requestId, HttpConnection *connection, const QByteArray &originValue);
    Q_DISABLE_COPY(ApiRequestState)

    int kind; // ApiResponses::RequestKind: 1 launch, 2 heartbeat, 3 task status, 4 diagnostics, 5 task stop
    int requestId;
    bool ready = false;
    int resultCode = 0;
    QString resultText;

    QPointer<HttpConnection> connection;
    QByteArray originValue;
};

} // namespace KesHelper
