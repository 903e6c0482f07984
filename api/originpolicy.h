#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace KesHelper {

struct HttpRequest;

// Who may use the local API. Pages of the allowlisted origins and of the helper's own origin get
// the CORS answers; other sites are refused, and so are requests whose Host is no name of this
// helper (DNS rebinding). Native tools, which send neither Origin nor Sec-Fetch-Site, are served
// when they say they are one (X-Kestrovia-Client): browsers without Fetch Metadata and programs
// that fetch any URL they meet (link previews, feed readers, mail programs) send neither either.
// A browser navigation may open the control panel's files but never uses the API: whoever started
// it (a typed address, a bookmark, a link from another program or site, a redirect) is unknown.
class OriginPolicy final
{
public:
    // Any non-empty value, such as the tool's name. A page cannot send it to another origin without
    // a preflight, which only allowed origins pass; with an Origin or Fetch Metadata it means nothing.
    static constexpr const char *clientHeader = "X-Kestrovia-Client";

    enum class Caller {
        NativeTool, // no Origin, no Sec-Fetch-Site, an X-Kestrovia-Client
        UnnamedClient, // no Origin, no Sec-Fetch-Site, no X-Kestrovia-Client: may read the version only
        SameOrigin, // no Origin, Sec-Fetch-Site "same-origin" (a page of the helper itself)
        UserNavigation, // no Origin, Sec-Fetch-Site "none": an address typed, a bookmark, a link from a program
        OwnOrigin, // Origin is the helper's own
        AllowedOrigin, // Origin is on the allowlist
        Forbidden, // a foreign origin, a cross-site request without Origin, or a foreign Host
    };

    // Why a caller is Forbidden.
    enum class Refusal {
        None,
        ForeignHost, // Host is no name of this helper (DNS rebinding)
        ForeignOrigin, // an Origin that is not allowed (or not an origin at all, "null")
        CrossSite, // no Origin, and Sec-Fetch-Site neither same-origin nor none
    };

    struct Verdict
    {
        Caller caller = Caller::Forbidden;
        Refusal refusal = Refusal::None;
        // For "Access-Control-Allow-Origin": the origin as sent, or "*" without one.
        QByteArray originValue;
        // The browser loads a document, frame or embedded object, whatever the caller.
        bool navigation = false;

        bool allowed() const { return caller != Caller::Forbidden; }
        bool mayUseApi() const { return allowed() && !navigation && caller != Caller::UnnamedClient; }
        // Settings may be changed, and diagnostics read, only by the helper's own pages and by
        // native tools.
        bool maySaveSettings() const
        {
            return mayUseApi()
                && (caller == Caller::NativeTool || caller == Caller::SameOrigin || caller == Caller::OwnOrigin);
        }
        bool mayReadDiagnostics() const { return maySaveSettings(); }
    };

    // allowedOrigins: entries such as "https://app.example.com", "https://app.example.com:8443" or
    // "https://*.example.com", separated by spaces or commas. certificateNames: the DNS names of the
    // listener's certificate (wildcards allowed); tls: whether the listener speaks TLS.
    OriginPolicy(const QString &allowedOrigins = QString(), const QStringList &certificateNames = {}, bool tls = false);

    void setListeningPort(quint16 port) { m_port = port; }

    Verdict check(const HttpRequest &request) const;

    // The allowlist's entries as the policy took them (wildcards included), and those it could not
    // read as an origin (no scheme, a path...), which allow nothing.
    QStringList allowedEntries() const { return m_allowedEntries; }
    QStringList ignoredEntries() const { return m_ignoredEntries; }

private:
    struct Origin
    {
        QString scheme;
        QString host; // lower case; a leading "*." for wildcard entries
        int port = -1;

        bool isValid() const { return !scheme.isEmpty() && !host.isEmpty() && port > 0; }
    };

    static Origin parseOrigin(const QByteArray &text, bool allowWildcard);
    static bool hostMatches(const QString &pattern, QStringView host);
    static bool isNavigation(const HttpRequest &request);
    bool isOwnOrigin(const Origin &origin) const;
    bool isAllowedOrigin(const Origin &origin) const;
    bool isOwnHost(const QByteArray &hostHeader) const;

    QList<Origin> m_allowed;
    QStringList m_allowedEntries;
    QStringList m_ignoredEntries;
    QStringList m_certificateNames;
    bool m_tls;
    quint16 m_port = 0;
};

} // namespace KesHelper
