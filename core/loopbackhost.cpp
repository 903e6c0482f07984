#include "loopbackhost.h"

#include <QHostAddress>

namespace KesHelper {

bool isLoopbackHost(const QString &host)
{
    QHostAddress address;
    if (address.setAddress(host)) {
        // IPv4 addresses mapped into IPv6 (::ffff:127.0.0.1) are compared as IPv4.
        bool isIpv4 = false;
        const quint32 ipv4 = address.toIPv4Address(&isIpv4);
        if (isIpv4)
            address = QHostAddress(ipv4);
        return address.isLoopback() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
    }
    QString name = host.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"));
}

bool isLoopbackUrl(const QUrl &url)
{
    const QString host = url.host();
    return !host.isEmpty() && isLoopbackHost(host);
}

} // namespace KesHelper
