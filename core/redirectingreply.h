#pragma once

#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QUrl>

#include <functional>

namespace KesHelper {

// A GET that follows the redirects that are safe to take: at most maximumRedirects, each to an
// https URL (from https, or from http up to https), never down to http, to http again or to another
// scheme, never to the helper's own ports, and never from another host to a loopback host. Every hop is a reply of its
// own, made only once its redirect was allowed, so nothing is ever sent where a refused redirect leads; to its users it
// is one reply, with the final answer's status, headers and body. A refused redirect ends it with InsecureRedirectError
// or TooManyRedirectsError and a text naming the redirect ("Redirect 6 from <URL> to <URL> refused: more than 5
// redirects"; URLs without their passwords). What is fetched stays trusted only through its signature: a redirect
// changes only where it comes from.
class RedirectingReply final : public QNetworkReply
{
    Q_OBJECT

public:
    static constexpr int maximumRedirects = 5;

    // Makes the reply of one hop for the request (the manager's own request, without redirects).
    using HopFactory = std::function<QNetworkReply *(const QNetworkRequest &)>;

    // The hops are the manager's children, as its replies are, and this reply is none: the manager
    // deletes every reply among its descendants at its end, which would delete a hop twice. This
    // reply ends with the manager all the same.
    RedirectingReply(const QNetworkRequest &request, QNetworkAccessManager *manager, HopFactory makeHop);
    ~RedirectingReply() override;
    Q_DISABLE_COPY(RedirectingReply)

    void abort() override;
    void close() override;
    void ignoreSslErrors() override;
    void setReadBufferSize(qint64 size) override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void startHop(const QUrl &url);
    void hopMetaDataChanged();
    void hopReadyRead();
    void hopFinished();
    // The redirect the hop answered with, or an empty URL when its answer is no redirect to follow.
    QUrl redirectTarget() const;
    // Why the redirect to the target may not be taken; empty when it may.
    QString refusalReason(const QUrl &target, NetworkError *error) const;
    void finish(NetworkError error, const QString &errorString);

    QNetworkRequest m_request;
    HopFactory m_makeHop;
    QPointer<QNetworkReply> m_hop;
    int m_redirects = 0;
    qint64 m_readBufferSize = 0;
    bool m_ignoreSslErrors = false;
    QList<QByteArray> m_hopHeaders;
};

} // namespace KesHelper
