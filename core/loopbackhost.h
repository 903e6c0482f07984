#pragma once

#include <QString>
#include <QUrl>

namespace KesHelper {

// Whether a host name or address reaches this machine itself without a name lookup: "localhost"
// and its subdomains (with or without the final dot), 127.0.0.0/8, ::1, IPv4 addresses mapped into
// IPv6, and the unspecified addresses 0.0.0.0 and ::, which a connection on Linux takes to the
// local host as well. Addresses in other notations (2130706433, 127.1) count once QUrl has made
// them dotted. A DNS name that merely resolves to a loopback address does not count.
bool isLoopbackHost(const QString &host);
// The URL's host by isLoopbackHost; false for a URL without a host.
bool isLoopbackUrl(const QUrl &url);

} // namespace KesHelper
