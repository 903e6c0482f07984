#include "controlpanelopener.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>

#include <cstdio>
#include <memory>

#include "logger.h"
#include "platform.h"
#include "portrange.h"

namespace KesHelper {

namespace {

constexpr int requestTimeoutMs = 3000;
constexpr int retryPauseMs = 200;

struct Found
{
    QUrl panelUrl;
    bool served = true;
};

// The configuration document of the helper at the address, if that is one.
bool askForConfiguration(QNetworkAccessManager &network, const QUrl &address, Found *found)
{
    QNetworkRequest request(address);
    // A native tool of this user, as the API wants it said.
    request.setRawHeader("X-Kestrovia-Client", "kestrovia-helper --control-panel");
    request.setTransferTimeout(requestTimeoutMs);
    if (address.scheme() == QLatin1String("https")) {
        // Only finding the port: the browser checks the certificate when it opens the panel, and
        // the listener's owner is known to be this user.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        request.setSslConfiguration(tls);
    }
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    if (reply->error() != QNetworkReply::NoError)
        return false;
    const QJsonObject document = QJsonDocument::fromJson(reply->readAll()).object();
    if (!document.value(QStringLiteral("config")).isObject())
        return false;
    const QJsonObject helper = document.value(QStringLiteral("helper")).toObject();
    found->panelUrl = QUrl(helper.value(QStringLiteral("panelUrl")).toString());
    // A helper of a version before the panel told its address.
    if (!found->panelUrl.isValid() || found->panelUrl.isEmpty())
        found->panelUrl = address.resolved(QUrl(QStringLiteral("/")));
    found->served = helper.value(QStringLiteral("controlPanel")).toBool(true);
    return true;
}

bool findOnce(QNetworkAccessManager &network, Found *found)
{
    const PortRange ports = PortRange::fromEnvironment();
    for (int port = ports.first; port <= ports.last; ++port) {
        // Another user's program on a port of the range must not be taken for the helper.
        if (Platform::listeningPortOwner(quint16(port)).kind != Platform::SocketOwner::ThisUser)
            continue;
        for (const char *scheme : {"http", "https"}) {
            QUrl address;
            address.setScheme(QLatin1String(scheme));
            address.setHost(QStringLiteral("127.0.0.1"));
            address.setPort(port);
            address.setPath(QStringLiteral("/api/v1/config"));
            if (askForConfiguration(network, address, found))
                return true;
        }
    }
    return false;
}

} // namespace

int ControlPanelOpener::openRunning(qint64 helperProcessId)
{
    QNetworkAccessManager network;
    Found found;
    const QDeadlineTimer deadline(findTimeoutMs);
    while (!findOnce(network, &found)) {
        if (deadline.hasExpired()) {
            const PortRange ports = PortRange::fromEnvironment();
            std::fprintf(stderr,
                         "kestrovia-helper: the running helper (process %lld) answers on no port of 127.0.0.1:%d..%d\n",
                         static_cast<long long>(helperProcessId), ports.first, ports.last);
            return 1;
        }
        QThread::msleep(retryPauseMs);
    }
    if (!found.served) {
        std::fprintf(stderr, "kestrovia-helper: the control panel is turned off (config/disableControlPanel)\n");
        return 1;
    }
    return open(found.panelUrl) ? 0 : 1;
}

bool ControlPanelOpener::open(const QUrl &panelUrl)
{
    const QByteArray address = panelUrl.toString(QUrl::FullyEncoded).toUtf8();
    if (!Platform::openInBrowser(panelUrl)) {
        logWarn() << "Cannot start a web browser for the control panel" << panelUrl.toString();
        std::fprintf(stderr, "kestrovia-helper: no web browser could be started; open %s\n", address.constData());
        return false;
    }
    logInfo() << "Opening the control panel:" << panelUrl.toString();
    std::printf("Opening the control panel: %s\n", address.constData());
    std::fflush(stdout);
    return true;
}

} // namespace KesHelper
