#pragma once

#include <QString>

class QNetworkReply;

namespace KesHelper {

// The status line of the answer, "HTTP 404 Not Found" ("HTTP 404" without a reason phrase); empty
// when no HTTP answer arrived (a network error, another scheme).
QString httpStatusText(const QNetworkReply *reply);

// Why a finished transfer failed, for the log and the download's clients: the transfer guard's
// reason when it ended the transfer (no data for too long, too large), "HTTP <status> <reason>" when
// the server answered with an error status, otherwise the network layer's own text ("Connection
// refused", "Host ... not found", a TLS failure). The network layer's text for an error answer
// names only the reason, and for a reply without error it is "Unknown error".
QString transferFailureText(const QNetworkReply *reply);

} // namespace KesHelper
