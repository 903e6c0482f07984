#include "redirectingreply.h"

#include "logger.h"
#include "loopbackhost.h"
#include "networkaccessmanager.h"

namespace KesHelper {

namespace {

QString shown(const QUrl &url)
{
    return url.toString(QUrl::RemovePassword);
}

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a hop's answer says about itself, handed on as the reply's own.
constexpr QNetworkRequest::Attribute answerAttributes[] = {
    QNetworkRequest::HttpStatusCodeAttribute,    QNetworkRequest::HttpReasonPhraseAttribute,
    QNetworkRequest::RedirectionTargetAttribute, QNetworkRequest::ConnectionEncryptedAttribute,
    QNetworkRequest::SourceIsFromCacheAttribute, QNetworkRequest::HttpPipeliningWasUsedAttribute,
    QNetworkRequest::Http2WasUsedAttribute,
};

} // namespace

RedirectingReply::RedirectingReply(const QNetworkRequest &request, QNetworkAccessManager *manager, HopFactory makeHop)
    : m_request(request)
    , m_makeHop(std::move(makeHop))
{
    connect(manager, &QObject::destroyed, this, [this] { delete this; });
    setRequest(request);
    setOperation(QNetworkAccessManager::GetOperation);
    setUrl(request.url());
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    startHop(request.url());
}

RedirectingReply::~RedirectingReply()
{
    delete m_hop;
}

void RedirectingReply::startHop(const QUrl &url)
{
    QNetworkRequest hopRequest = m_request;
    hopRequest.setUrl(url);
    hopRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_hop = m_makeHop(hopRequest);
    if (m_readBufferSize > 0)
        m_hop->setReadBufferSize(m_readBufferSize);
    if (m_ignoreSslErrors)
        m_hop->ignoreSslErrors();
    connect(m_hop, &QNetworkReply::metaDataChanged, this, &RedirectingReply::hopMetaDataChanged);
    connect(m_hop, &QNetworkReply::readyRead, this, &RedirectingReply::hopReadyRead);
    connect(m_hop, &QNetworkReply::finished, this, &RedirectingReply::hopFinished);
    connect(m_hop, &QNetworkReply::encrypted, this, &QNetworkReply::encrypted);
    connect(m_hop, &QNetworkReply::sslErrors, this, &QNetworkReply::sslErrors);
    connect(m_hop, &QNetworkReply::uploadProgress, this, &QNetworkReply::uploadProgress);
    connect(m_hop, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        if (redirectTarget().isEmpty())
            emit downloadProgress(received, total);
    });
}

void RedirectingReply::hopMetaDataChanged()
{
    for (const QNetworkRequest::Attribute attribute : answerAttributes)
        setAttribute(attribute, m_hop->attribute(attribute));
    // The headers are those of the answer at hand alone.
    for (const QByteArray &name : qAsConst(m_hopHeaders))
        setRawHeader(name, QByteArray());
    m_hopHeaders.clear();
    for (const QNetworkReply::RawHeaderPair &header : m_hop->rawHeaderPairs()) {
        setRawHeader(header.first, header.second);
        m_hopHeaders.append(header.first);
    }
    emit metaDataChanged();
}

void RedirectingReply::hopReadyRead()
{
    // The body of a redirect is no part of the answer.
    if (!redirectTarget().isEmpty()) {
        m_hop->readAll();
        return;
    }
    emit readyRead();
}

QUrl RedirectingReply::redirectTarget() const
{
    if (!m_hop || m_hop->error() != NoError
        || !isRedirectStatus(m_hop->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()))
        return QUrl();
    const QByteArray location = m_hop->rawHeader("Location");
    return location.isEmpty() ? QUrl() : m_hop->url().resolved(QUrl::fromEncoded(location));
}

QString RedirectingReply::refusalReason(const QUrl &target, NetworkError *error) const
{
    if (m_redirects > maximumRedirects) {
        *error = TooManyRedirectsError;
        return QStringLiteral("more than %1 redirects").arg(maximumRedirects);
    }
    // Never off TLS (https down to http), nor kept off it (http to http), nor to another scheme.
    if (target.scheme() != QLatin1String("https")) {
        *error = InsecureRedirectError;
        return QStringLiteral("redirects are followed to https only");
    }
    // The rules for the first request hold for every hop: never the helper's own API, and never
    // from another host to this machine's services, as browsers keep public sites from local ones.
    if (NetworkAccessManager::reachesOwnPorts(target)) {
        *error = ContentAccessDenied;
        return QStringLiteral("the helper does not fetch from its own ports");
    }
    if (isLoopbackUrl(target) && !isLoopbackUrl(m_hop->url())) {
        *error = InsecureRedirectError;
        return QStringLiteral("a redirect from another host may not lead to this machine");
    }
    return QString();
}

void RedirectingReply::hopFinished()
{
    const QUrl target = redirectTarget();
    if (target.isEmpty()) {
        // The final answer: its body stays in the hop, from which it is read.
        finish(m_hop->error(), m_hop->errorString());
        return;
    }
    ++m_redirects;
    const QString redirect
        = QStringLiteral("Redirect %1 from %2 to %3").arg(m_redirects).arg(shown(m_hop->url()), shown(target));
    NetworkError error = NoError;
    const QString reason = refusalReason(target, &error);
    if (!reason.isEmpty()) {
        finish(error, redirect + QLatin1String(" refused: ") + reason);
        return;
    }
    logInfo() << redirect + QLatin1String(" followed");
    m_hop->disconnect(this);
    m_hop->deleteLater();
    setUrl(target);
    emit redirected(target);
    startHop(target);
}

void RedirectingReply::finish(NetworkError error, const QString &errorString)
{
    if (isFinished())
        return;
    if (error != NoError) {
        setError(error, errorString);
        emit errorOccurred(error);
    }
    setFinished(true);
    emit readChannelFinished();
    emit finished();
}

void RedirectingReply::abort()
{
    if (isFinished())
        return;
    if (m_hop) {
        m_hop->disconnect(this);
        m_hop->abort();
    }
    finish(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void RedirectingReply::close()
{
    abort();
    QNetworkReply::close();
}

void RedirectingReply::ignoreSslErrors()
{
    m_ignoreSslErrors = true;
    if (m_hop)
        m_hop->ignoreSslErrors();
}

void RedirectingReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    m_readBufferSize = size;
    if (m_hop)
        m_hop->setReadBufferSize(size);
}

qint64 RedirectingReply::bytesAvailable() const
{
    const qint64 hop = m_hop && redirectTarget().isEmpty() ? m_hop->bytesAvailable() : 0;
    return QNetworkReply::bytesAvailable() + hop;
}

qint64 RedirectingReply::readData(char *data, qint64 maxSize)
{
    if (!m_hop || !redirectTarget().isEmpty())
        return isFinished() ? -1 : 0;
    const qint64 read = m_hop->read(data, maxSize);
    if (read <= 0)
        return isFinished() ? -1 : 0;
    return read;
}

} // namespace KesHelper
