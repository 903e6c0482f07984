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
#include "runtimefile.h"
#include "timings.h"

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

// The listener the runtime file names, when it is the running helper's and a socket of this user,
// else why not.
QString findOnce(QNetworkAccessManager &network, qint64 helperProcessId, Found *found)
{
    const RuntimeFile::Content runtime = RuntimeFile::read();
    if (!runtime.isValid() || runtime.pid != helperProcessId)
        return QStringLiteral("its API is not listening (its session is not the one in front, or no port of its "
                              "range is free)");
    QUrl address;
    address.setScheme(runtime.scheme);
    address.setHost(QStringLiteral("127.0.0.1"));
    address.setPort(runtime.port);
    // Another user's program on that port must not be taken for the helper.
    const Platform::SocketOwner owner = Platform::listeningPortOwner(runtime.port);
    if (owner.kind != Platform::SocketOwner::ThisUser) {
        return owner.userId >= 0 && owner.kind != Platform::SocketOwner::Unknown
            ? QStringLiteral("%1 is held by another user's program (uid %2)").arg(address.toString()).arg(owner.userId)
            : QStringLiteral("whose program is at %1 cannot be told").arg(address.toString());
    }
    const QString where = address.toString();
    address.setPath(QStringLiteral("/api/v1/config"));
    if (!askForConfiguration(network, address, found))
        return QStringLiteral("%1 answers no configuration document").arg(where);
    return QString();
}

} // namespace

int ControlPanelOpener::openRunning(qint64 helperProcessId)
{
    QNetworkAccessManager network;
    Found found;
    const QDeadlineTimer deadline(Timings::current().controlPanelFind);
    for (;;) {
        const QString problem = findOnce(network, helperProcessId, &found);
        if (problem.isEmpty())
            break;
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "kestrovia-helper: the running helper (process %lld) cannot be reached: %s\n",
                         static_cast<long long>(helperProcessId), qPrintable(problem));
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
