#include "apirequeststate.h"

#include "httpconnection.h"

namespace KesHelper {

ApiRequestState::ApiRequestState(int kind, int requestId, HttpConnection *connection, const QByteArray &originValue)
    : kind(kind)
    , requestId(requestId)
    , connection(connection)
    , originValue(originValue)
{
}

} // namespace KesHelper
