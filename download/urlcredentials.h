#pragma once

#include <QString>
#include <QUrl>

namespace KesHelper {

// The URL to send for a request: its user name and password decoded once more, for callers
// whose credentials arrive percent-encoded twice.
QUrl credentialsDecodedOnceMore(const QUrl &url);

// The URL as log lines show it: without its password.
QString urlForLog(const QUrl &url);

// The text with the URL's password taken out of every quoted form of the URL; for error texts of
// the network layer, which may quote the URL they failed on.
QString withoutPassword(const QString &text, const QUrl &url);

} // namespace KesHelper
