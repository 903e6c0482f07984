#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace KesHelper {

struct HttpRequest;

// Who may use the local API. Pages of the allowlisted origins and of the helper's own origin get
// the CORS answers; other sites are refused, and so are requests whose Host is no name of this
// helper (DNS rebinding). Native tools, which send neither Origin nor Sec-Fetch-Site, are served.
class OriginPolicy final
{
public:
    enum class Caller {
        NativeTool, // no Origin, no Sec-Fetch-Site
        SameOrigin, // no Origin, Sec-Fetch-Site "same-origin" or "none" (a page of the helper itself)
        OwnOrigin, // Origin is the helper's own
        AllowedOrigin, // Origin is on the allowlist
        Forbidden, // a foreign origin, a cross-site request without Origin, or a foreign Host
    };

    struct Verdict
    {
        Caller caller = Caller::Forbidden;
        // For "Access-Control-Allow-Origin": the origin as sent, or "*" without one.
        QByteArray originValue;

        bool allowed() const { return caller != Caller::Forbidden; }
        // Settings may be changed only by the helper's own pages and by native tools.
        bool maySaveSettings() const { return caller != Caller::Forbidden && caller != Caller::AllowedOrigin; }
    };

    // allowedOrigins: entries such as "https://app.example.com", "https://app.example.com:8443" or
    // "https://*.example.com", separated by spaces or commas. certificateNames: the DNS names of the
    // listener's certificate (wildcards allowed); tls: whether the listener speaks TLS.
    OriginPolicy(const QString &allowedOrigins = QString(), const QStringList &certificateNames = {}, bool tls = false);

    void setListeningPort(quint16 port) { m_port = port; }

    Verdict check(const HttpRequest &request) const;

private:
    struct Origin
    {
        QString scheme;
        QString host; // lower case; a leading "*." for wildcard entries
        int port = -1;

        bool isValid() const { return !scheme.isEmpty() && !host.isEmpty() && port > 0; }
    };

    static Origin parseOrigin(const QByteArray &text, bool allowWildcard);
    static bool hostMatches(const QString &pattern, const QString &host);
    bool isOwnOrigin(const Origin &origin) const;
    bool isAllowedOrigin(const Origin &origin) const;
    bool isOwnHost(const QByteArray &hostHeader) const;

    QList<Origin> m_allowed;
    QStringList m_certificateNames;
    bool m_tls;
    quint16 m_port = 0;
};

} // namespace KesHelper
