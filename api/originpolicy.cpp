#include "originpolicy.h"

#include <QRegularExpression>

#include "httprequest.h"

namespace KesHelper {

namespace {

const QLatin1String loopbackNames[] = {QLatin1String("127.0.0.1"), QLatin1String("localhost"), QLatin1String("[::1]")};

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return -1;
}

// Splits "host[:port]" (the host may be a bracketed IPv6 address); port -1 when absent. False for
// a text of another form, or a port that is not 1 to 5 digits of 1..65535. Reads the text in place:
// this runs for every request.
bool splitHostPort(QStringView text, QStringView *host, int *port)
{
    qsizetype colon = -1;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        if (close + 1 < text.size()) {
            if (text.at(close + 1) != QLatin1Char(':'))
                return false;
            colon = close + 1;
        }
    } else {
        colon = text.indexOf(QLatin1Char(':'));
    }
    *host = colon < 0 ? text : text.left(colon);
    *port = -1;
    if (colon >= 0) {
        const QStringView digits = text.mid(colon + 1);
        if (digits.isEmpty() || digits.size() > 5)
            return false;
        int number = 0;
        for (const QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            number = number * 10 + (c.unicode() - '0');
        }
        if (number < 1 || number > 65535)
            return false;
        *port = number;
    }
    return !host->isEmpty();
}

// A header value that is the text, ignoring case.
bool isText(const QByteArray &value, const char *text)
{
    return value.compare(text, Qt::CaseInsensitive) == 0;
}

} // namespace

OriginPolicy::OriginPolicy(const QString &allowedOrigins, const QStringList &certificateNames, bool tls)
    : m_tls(tls)
{
    const QStringList entries = allowedOrigins.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    for (QString entry : entries) {
        if (entry.endsWith(QLatin1Char('/')))
            entry.chop(1);
        const Origin origin = parseOrigin(entry.toUtf8(), true);
        if (origin.isValid()) {
            m_allowed.append(origin);
            m_allowedEntries.append(entry);
        } else {
            m_ignoredEntries.append(entry);
        }
    }
    for (const QString &name : certificateNames)
        m_certificateNames.append(name.toLower());
}

OriginPolicy::Origin OriginPolicy::parseOrigin(const QByteArray &text, bool allowWildcard)
{
    Origin origin;
    const QString value = QString::fromUtf8(text).toLower();
    const int separator = value.indexOf(QLatin1String("://"));
    static const QRegularExpression schemePattern(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
    if (separator <= 0 || !schemePattern.match(value.left(separator)).hasMatch())
        return origin;
    QStringView hostView;
    int port = -1;
    if (!splitHostPort(QStringView(value).mid(separator + 3), &hostView, &port))
        return origin;
    const QString host = hostView.toString();
    static const QRegularExpression namePattern(QStringLiteral("^(\\*\\.)?[a-z0-9_-]+(\\.[a-z0-9_-]+)*$"));
    static const QRegularExpression ipv6Pattern(QStringLiteral("^\\[[0-9a-f:.]+\\]$"));
    const bool wildcard = host.startsWith(QLatin1String("*."));
    if ((wildcard && !allowWildcard) || !(namePattern.match(host).hasMatch() || ipv6Pattern.match(host).hasMatch()))
        return origin;
    origin.scheme = value.left(separator);
    origin.host = host;
    origin.port = port > 0 ? port : defaultPort(origin.scheme);
    return origin;
}

bool OriginPolicy::hostMatches(const QString &pattern, QStringView host)
{
    if (pattern.startsWith(QLatin1String("*.")))
        return host.size() > pattern.size() - 1 && host.endsWith(QStringView(pattern).mid(1));
    return pattern == host;
}

bool OriginPolicy::isNavigation(const HttpRequest &request)
{
    if (isText(request.header("Sec-Fetch-Mode"), "navigate") || isText(request.header("Sec-Fetch-Site"), "none"))
        return true;
    // The destinations of navigation requests; <embed> and <object> load theirs in mode "no-cors".
    const QByteArray destination = request.header("Sec-Fetch-Dest");
    for (const char *navigationDestination : {"document", "embed", "frame", "iframe", "object"}) {
        if (isText(destination, navigationDestination))
            return true;
    }
    return false;
}

bool OriginPolicy::isOwnOrigin(const Origin &origin) const
{
    if (origin.scheme != (m_tls ? QLatin1String("https") : QLatin1String("http")) || origin.port != m_port)
        return false;
    if (origin.host == QLatin1String("127.0.0.1") || origin.host == QLatin1String("localhost"))
        return true;
    for (const QString &name : m_certificateNames) {
        if (hostMatches(name, origin.host))
            return true;
    }
    return false;
}

bool OriginPolicy::isAllowedOrigin(const Origin &origin) const
{
    for (const Origin &entry : m_allowed) {
        if (entry.scheme == origin.scheme && entry.port == origin.port && hostMatches(entry.host, origin.host))
            return true;
    }
    return false;
}

bool OriginPolicy::isOwnHost(const QByteArray &hostHeader) const
{
    const QString text = QString::fromUtf8(hostHeader).toLower();
    QStringView host;
    int port = -1;
    if (!splitHostPort(text, &host, &port))
        return false;
    for (const QLatin1String &name : loopbackNames) {
        if (host == name)
            return true;
    }
    for (const QString &name : m_certificateNames) {
        if (hostMatches(name, host))
            return true;
    }
    return false;
}

OriginPolicy::Verdict OriginPolicy::check(const HttpRequest &request) const
{
    Verdict verdict;
    verdict.navigation = isNavigation(request);
    if (request.hasHeader("Host") && !isOwnHost(request.header("Host"))) {
        verdict.refusal = Refusal::ForeignHost;
        return verdict;
    }
    const QByteArray originHeader = request.header("Origin");
    if (originHeader.isEmpty()) {
        verdict.originValue = "*";
        if (!request.hasHeader("Sec-Fetch-Site")) {
            verdict.caller = request.header(clientHeader).isEmpty() ? Caller::UnnamedClient : Caller::NativeTool;
        } else {
            const QByteArray site = request.header("Sec-Fetch-Site");
            if (isText(site, "same-origin"))
                verdict.caller = Caller::SameOrigin;
            else if (isText(site, "none"))
                verdict.caller = Caller::UserNavigation;
            else
                verdict.refusal = Refusal::CrossSite;
        }
        return verdict;
    }
    const Origin origin = parseOrigin(originHeader, false);
    if (!origin.isValid()) {
        verdict.refusal = Refusal::ForeignOrigin;
        return verdict;
    }
    verdict.originValue = originHeader;
    if (isOwnOrigin(origin))
        verdict.caller = Caller::OwnOrigin;
    else if (isAllowedOrigin(origin))
        verdict.caller = Caller::AllowedOrigin;
    else
        verdict.refusal = Refusal::ForeignOrigin;
    return verdict;
}

} // namespace KesHelper
