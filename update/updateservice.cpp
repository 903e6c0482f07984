#include "updateservice.h"

#include <QCoreApplication>
#include <QLocale>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

#include "logger.h"
#include "networkaccessmanager.h"
#include "platform.h"
#include "settings.h"
#include "transferfailure.h"
#include "transferguard.h"
#include "buildconfig.h"
#include "appcastupdate.h"
#include "appcastreader.h"
#include "applicationcontext.h"

namespace KesHelper {

namespace {

// The enclosures of one update that this installation can take; the update is kept only with
// at least one of them.
bool selectEnclosures(const AppcastUpdate &update, AppcastUpdate &selected, const QString &runningVersion,
                      const QString &skippedVersion)
{
    const QString productType = Platform::productType();
    const QString platform = productType + QLatin1Char('-') + QSysInfo::currentCpuArchitecture();
    selected = update;
    selected.enclosures.clear();
    for (const AppcastEnclosure &enclosure : update.enclosures) {
        const bool forThisMachine = enclosure.os == platform || enclosure.os == productType;
        if (forThisMachine && compareVersions(runningVersion, enclosure.version) > 0
            && compareVersions(runningVersion, enclosure.minimumVersion) <= 0 && enclosure.version != skippedVersion)
            selected.enclosures.append(enclosure);
    }
    return !selected.enclosures.isEmpty();
}

// Error texts of the network layer may quote the URL they failed on; a password of the configured
// feed location must not reach the log.
QString withoutPassword(QString text, const QUrl &url)
{
    for (const QUrl::ComponentFormattingOption option : {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded}) {
        const QString password = url.password(option);
        if (!password.isEmpty())
            text.replace(QLatin1Char(':') + password + QLatin1Char('@'), QLatin1String("@"));
    }
    return text;
}

QList<AppcastUpdate> selectUpdates(const QList<AppcastUpdate> &updates)
{
    const Settings settings;
    const QString runningVersion = QCoreApplication::applicationVersion();
    const QString skippedVersion = settings.skippedVersion();
    const bool betaBuilds = settings.betaBuilds();
    QList<AppcastUpdate> selected;
    for (const AppcastUpdate &update : updates) {
        AppcastUpdate candidate;
        if (selectEnclosures(update, candidate, runningVersion, skippedVersion) && (!candidate.betaBuild || betaBuilds))
            selected.append(candidate);
    }
    // Newest first; a stable sort keeps the feed's order among equal versions.
    std::stable_sort(selected.begin(), selected.end(), [](const AppcastUpdate &a, const AppcastUpdate &b) {
        return compareVersions(a.firstEnclosure().version, b.firstEnclosure().version) < 0;
    });
    return selected;
}

} // namespace

UpdateService::UpdateService(const Timings &timings, QObject *parent)
    : QObject(parent)
    , m_timings(timings)
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

UpdateService::~UpdateService() = default;

bool UpdateService::checkForUpdates()
{
    logInfo() << "Checking for updates";
    if (!m_manager) {
        m_manager = new NetworkAccessManager(this);
        // A feed that moved is followed to https, as every download is.
        m_manager->followHttpsRedirects();
        connect(m_manager, &QNetworkAccessManager::finished, this, &UpdateService::requestReceived);
        connect(m_manager, &QNetworkAccessManager::sslErrors, this, &UpdateService::onSslError);
    }

    Settings settings;
    QUrl url = QUrl::fromUserInput(settings.updateUrl());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("uuid"), settings.uuid());
    query.addQueryItem(QStringLiteral("appName"), QCoreApplication::applicationName());
    query.addQueryItem(QStringLiteral("appVersion"), QCoreApplication::applicationVersion());
    query.addQueryItem(QStringLiteral("lang"), ApplicationContext::instance().language());
    query.addQueryItem(QStringLiteral("arch"), QSysInfo::currentCpuArchitecture());
    query.addQueryItem(QStringLiteral("os"), Platform::productType());
    query.addQueryItem(QStringLiteral("osVersion"), QSysInfo::prettyProductName());
    if (!settings.disableAnonStats())
        url.setQuery(query);

    QNetworkRequest request(url);
    request.setRawHeader("charset", "utf-8");
    const QString userAgent = QStringLiteral("Kestrovia Helper %1 (%3)")
                                  .arg(QStringLiteral(HELPER_PRODUCT_VERSION "." HELPER_BUILD_NUMBER_TEXT),
                                       ApplicationContext::instance().operatingSystemName());
    request.setRawHeader("User-Agent", userAgent.toLatin1());
    TransferGuard::guard(m_manager->get(request), m_timings, maximumFeedBytes);
    return true;
}

void UpdateService::requestReceived(QNetworkReply *reply)
{
    reply->deleteLater();
    const QString error = readReply(reply);
    CheckRecord record;
    record.time = QDateTime::currentDateTimeUtc();
    record.error = error;
    const QList<AppcastUpdate> pending = ApplicationContext::instance().pendingUpdates();
    if (!error.isEmpty())
        record.result = QStringLiteral("failed");
    else if (pending.isEmpty())
        record.result = QStringLiteral("no update");
    else
        record.result = QStringLiteral("update available");
    if (error.isEmpty() && !pending.isEmpty())
        record.offeredVersion = pending.first().firstEnclosure().version;
    m_lastCheck = record;
    emit done();
}

// A failed check leaves the pending updates of the last successful one in place.
QString UpdateService::readReply(QNetworkReply *reply)
{
    if (TransferGuard::verdict(reply) == TransferGuard::TooLarge) {
        logError() << "Update feed larger than" << QString::number(maximumFeedBytes) << "bytes";
        logError() << "Failed to parse update";
        return QStringLiteral("feed larger than %1 bytes").arg(maximumFeedBytes);
    }
    if (TransferGuard::error(reply) != QNetworkReply::NoError) {
        const QString error = withoutPassword(transferFailureText(reply), reply->url());
        logError() << "" << error;
        return error;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status <= 399) {
        logError() << "Redirection not supported";
        return QStringLiteral("redirection not supported (HTTP status %1)").arg(status);
    }
    if (status < 200 || status > 299)
        return QStringLiteral("HTTP status %1").arg(status);

    QList<AppcastUpdate> updates;
    AppcastReader parser(this, &updates);
    if (!parser.parse(QString::fromUtf8(TransferGuard::body(reply)))) {
        logError() << "Failed to parse update";
        return QStringLiteral("feed unreadable");
    }
    logInfo() << "Helper update parsed";
    ApplicationContext &context = ApplicationContext::instance();
    context.clearPendingUpdates();
    const QList<AppcastUpdate> selected = selectUpdates(updates);
    for (const AppcastUpdate &update : selected) {
        logInfo() << "Added available update:" << update.title;
        context.addPendingUpdate(update);
    }
    return QString();
}

void UpdateService::onSslError(QNetworkReply *reply, QList<QSslError> errors)
{
    Q_UNUSED(reply)
    // Nothing is ignored: the handshake fails and requestReceived reports the reply's error.
    for (const QSslError &error : qAsConst(errors)) {
        if (error.error() != QSslError::NoError)
            logInfo() << error.errorString();
    }
}

} // namespace KesHelper
