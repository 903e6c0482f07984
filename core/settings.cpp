#include "settings.h"

#include <QUuid>

#include <algorithm>
#include <optional>

#include "buildconfig.h"
#include "timings.h"

namespace KesHelper {

namespace {

const QString keyUuid = QStringLiteral("uuid");
const QString keyInstallScope = QStringLiteral("InstallScope");
const QString keyDisableAnonStats = QStringLiteral("config/disableAnonStats");
const QString keyBetaBuilds = QStringLiteral("config/betaBuilds");
const QString keyDisableControlPanel = QStringLiteral("config/disableControlPanel");
const QString keyDisableCrashReports = QStringLiteral("config/disableCrashReports");
const QString keyLogLevel = QStringLiteral("config/logLevel");
const QString keyUpdateInterval = QStringLiteral("config/updateInterval");
const QString keyUpdateUrl = QStringLiteral("config/updateUrl");
const QString keySkippedVersion = QStringLiteral("skippedVersion");
const QString keyTlsCertificateFile = QStringLiteral("config/tlsCertificateFile");
const QString keyAllowedOrigins = QStringLiteral("config/allowedOrigins");
const QString keyAllowRootPeers = QStringLiteral("config/allowRootPeers");
const QString keyCacheLimitMiB = QStringLiteral("config/cacheLimitMiB");

const char envDisableAnonStats[] = "KESTROVIA_HELPER_DISABLE_ANON_STATS";
const char envBetaBuilds[] = "KESTROVIA_HELPER_BETA_BUILDS";
const char envDisableControlPanel[] = "KESTROVIA_HELPER_DISABLE_CONTROL_PANEL";
const char envDisableCrashReports[] = "KESTROVIA_HELPER_DISABLE_CRASH_REPORTS";
const char envUpdateInterval[] = "KESTROVIA_HELPER_UPDATE_INTERVAL";
const char envUpdateUrl[] = "KESTROVIA_HELPER_UPDATE_URL";
const char envAlternateLogPath[] = "KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN";
const char envAlternateTempPath[] = "KESTROVIA_HELPER_ALTERNATE_TEMP_PATH_WIN";
const char envCaCertificates[] = "KESTROVIA_HELPER_CA_CERTIFICATES";
const char envCrashUploadUrl[] = "KESTROVIA_HELPER_CRASH_UPLOAD_URL";
const char envCrashDiagnostic[] = "KESTROVIA_HELPER_CRASH_DIAGNOSTIC";
const char envAllowedOrigins[] = "KESTROVIA_HELPER_ALLOWED_ORIGINS";
const char envAllowRootPeers[] = "KESTROVIA_HELPER_ALLOW_ROOT_PEERS";
const char envCacheLimitMiB[] = "KESTROVIA_HELPER_CACHE_LIMIT_MIB";

// Present-but-empty must stay distinguishable from absent.
QString environmentValueOrNull(const char *variable)
{
    if (!qEnvironmentVariableIsSet(variable))
        return QString();
    const QString value = qEnvironmentVariable(variable);
    return value.isNull() ? QStringLiteral("") : value;
}

std::optional<qint64> cacheLimitValue(const QString &text)
{
    bool isNumber = false;
    const qint64 mebibytes = text.trimmed().toLongLong(&isNumber);
    if (!isNumber || mebibytes < 0)
        return std::nullopt;
    return std::min(mebibytes, Settings::maximumCacheLimitMiB);
}

int clampInterval(int seconds)
{
    return std::clamp(seconds, Settings::minimumUpdateInterval(), Settings::maximumUpdateInterval);
}

} // namespace

Settings::Settings() = default;

QList<Settings::Key> Settings::lockableKeys()
{
    return {Key::AllowedOrigins, Key::UpdateUrl, Key::UpdateInterval, Key::BetaBuilds,
            Key::DisableCrashReports, Key::DisableAnonStats, Key::LogLevel, Key::DisableControlPanel,
            Key::CacheLimitMiB};
}

QString Settings::keyName(Key key)
{
    switch (key) {
    case Key::AllowedOrigins:
        return keyAllowedOrigins;
    case Key::UpdateUrl:
        return keyUpdateUrl;
    case Key::UpdateInterval:
        return keyUpdateInterval;
    case Key::BetaBuilds:
        return keyBetaBuilds;
    case Key::DisableCrashReports:
        return keyDisableCrashReports;
    case Key::DisableAnonStats:
        return keyDisableAnonStats;
    case Key::LogLevel:
        return keyLogLevel;
    case Key::DisableControlPanel:
        return keyDisableControlPanel;
    case Key::CacheLimitMiB:
        return keyCacheLimitMiB;
    }
    return QString();
}

QString Settings::sourceName(Source source)
{
    switch (source) {
    case Source::Default:
        return QStringLiteral("default");
    case Source::SystemFile:
        return QStringLiteral("system file");
    case Source::UserFile:
        return QStringLiteral("user file");
    case Source::Environment:
        return QStringLiteral("environment");
    }
    return QString();
}

// The same order of precedence as each accessor.
Settings::Source Settings::source(Key key) const
{
    const QString name = keyName(key);
    switch (key) {
    case Key::AllowedOrigins:
        if (!qEnvironmentVariable(envAllowedOrigins).isEmpty())
            return Source::Environment;
        return storedSource(name);
    case Key::UpdateUrl:
        if (!qEnvironmentVariable(envUpdateUrl).isEmpty())
            return Source::Environment;
        return storedSource(name);
    case Key::UpdateInterval:
        if (qEnvironmentVariable(envUpdateInterval).toInt() != 0)
            return Source::Environment;
        return value(name, 0).toInt() != 0 ? storedSource(name) : Source::Default;
    case Key::LogLevel:
        return value(name).toString().isEmpty() ? Source::Default : storedSource(name);
    case Key::CacheLimitMiB:
        if (cacheLimitValue(qEnvironmentVariable(envCacheLimitMiB)))
            return Source::Environment;
        return cacheLimitValue(value(name).toString()) ? storedSource(name) : Source::Default;
    case Key::BetaBuilds:
    case Key::DisableCrashReports:
    case Key::DisableAnonStats:
    case Key::DisableControlPanel:
        break;
    }
    const char *variable = key == Key::BetaBuilds ? envBetaBuilds
        : key == Key::DisableCrashReports         ? envDisableCrashReports
        : key == Key::DisableAnonStats            ? envDisableAnonStats
                                                  : envDisableControlPanel;
    if (!qEnvironmentVariable(variable).isEmpty())
        return Source::Environment;
    return storedSource(name);
}

// The store reads the user's files first (this application's, then the organization's) and falls
// back to the system's.
Settings::Source Settings::storedSource(const QString &key) const
{
    for (const QString &application : {applicationName(), QString()}) {
        QSettings user(format(), QSettings::UserScope, organizationName(), application);
        user.setFallbacksEnabled(false);
        if (user.contains(key))
            return Source::UserFile;
    }
    return contains(key) ? Source::SystemFile : Source::Default;
}

int Settings::minimumUpdateInterval()
{
    return Timings::current().minimumUpdateIntervalSeconds();
}

QString Settings::uuid()
{
    QString id = value(keyUuid).toString();
    if (id.isNull()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        setValue(keyUuid, id);
    }
    return id;
}

bool Settings::isPerMachine() const
{
    return value(keyInstallScope, QStringLiteral("perMachine")).toString() == QLatin1String("perMachine");
}

bool Settings::overridableSwitch(const char *variable, const QString &key) const
{
    const QString forced = qEnvironmentVariable(variable);
    if (!forced.isEmpty()) {
        return forced == QLatin1String("1") || forced.startsWith(QLatin1Char('t'), Qt::CaseInsensitive)
            || forced.startsWith(QLatin1Char('y'), Qt::CaseInsensitive);
    }
    return value(key, false).toBool();
}

bool Settings::disableAnonStats() const
{
    return overridableSwitch(envDisableAnonStats, keyDisableAnonStats);
}

bool Settings::betaBuilds() const
{
    return overridableSwitch(envBetaBuilds, keyBetaBuilds);
}

bool Settings::betaBuildsSetting() const
{
    return value(keyBetaBuilds, false).toBool();
}

bool Settings::disableControlPanel() const
{
    return overridableSwitch(envDisableControlPanel, keyDisableControlPanel);
}

bool Settings::disableCrashReports() const
{
    return overridableSwitch(envDisableCrashReports, keyDisableCrashReports);
}

bool Settings::allowRootPeers() const
{
    return overridableSwitch(envAllowRootPeers, keyAllowRootPeers);
}

QString Settings::logLevelText() const
{
    const QString level = value(keyLogLevel).toString();
    return level.isEmpty() ? QStringLiteral("4") : level;
}

int Settings::logLevel() const
{
    return logLevelText().toInt();
}

int Settings::updateInterval() const
{
    int seconds = qEnvironmentVariable(envUpdateInterval, QStringLiteral("0")).toInt();
    if (seconds == 0)
        seconds = value(keyUpdateInterval, 0).toInt();
    if (seconds == 0)
        seconds = defaultUpdateInterval;
    if (seconds == noUpdateChecks)
        return noUpdateChecks;
    return clampInterval(seconds);
}

QString Settings::updateIntervalSetting() const
{
    return value(keyUpdateInterval).toString();
}

QString Settings::updateUrl() const
{
    const QString forced = qEnvironmentVariable(envUpdateUrl);
    if (!forced.isEmpty())
        return forced;
    return value(keyUpdateUrl, QStringLiteral(HELPER_UPDATE_URL)).toString();
}

QString Settings::updateUrlSetting() const
{
    return value(keyUpdateUrl).toString();
}

QString Settings::skippedVersion() const
{
    return value(keySkippedVersion).toString();
}

QString Settings::tlsCertificateFile() const
{
    return value(keyTlsCertificateFile).toString();
}

qint64 Settings::cacheLimitMiB() const
{
    if (const auto forced = cacheLimitValue(qEnvironmentVariable(envCacheLimitMiB)))
        return *forced;
    if (const auto stored = cacheLimitValue(value(keyCacheLimitMiB).toString()))
        return *stored;
    return defaultCacheLimitMiB;
}

QString Settings::alternateLogPath() const
{
    return environmentValueOrNull(envAlternateLogPath);
}

QString Settings::alternateTempPath() const
{
    return environmentValueOrNull(envAlternateTempPath);
}

QString Settings::extraCaCertificatesFile() const
{
    return qEnvironmentVariable(envCaCertificates);
}

QString Settings::crashUploadUrl() const
{
    const QString forced = qEnvironmentVariable(envCrashUploadUrl);
    return forced.isEmpty() ? QStringLiteral(HELPER_CRASH_UPLOAD_URL) : forced;
}

bool Settings::crashDiagnostic() const
{
    return qEnvironmentVariable(envCrashDiagnostic) == QLatin1String("1");
}

QString Settings::allowedOrigins() const
{
    const QString forced = qEnvironmentVariable(envAllowedOrigins);
    if (!forced.isEmpty())
        return forced;
    // The native format reads a comma-separated value as a list.
    const QVariant stored = value(keyAllowedOrigins, QStringLiteral(HELPER_ALLOWED_ORIGINS));
    if (stored.userType() == QMetaType::QStringList)
        return stored.toStringList().join(QLatin1Char(' '));
    return stored.toString();
}

void Settings::setBetaBuilds(bool enabled)
{
    setValue(keyBetaBuilds, enabled);
}

void Settings::setLogLevel(const QString &level)
{
    setValue(keyLogLevel, QString::number(std::clamp(level.toInt(), 0, 6)));
}

void Settings::setUpdateInterval(const QString &seconds)
{
    const int number = seconds.toInt();
    if (seconds.isEmpty() || number == 0)
        remove(keyUpdateInterval);
    else if (number == noUpdateChecks)
        setValue(keyUpdateInterval, noUpdateChecks);
    else
        setValue(keyUpdateInterval, QString::number(clampInterval(number)));
}

void Settings::setUpdateUrl(const QString &url)
{
    if (url.isEmpty())
        remove(keyUpdateUrl);
    else
        setValue(keyUpdateUrl, url);
}

void Settings::setSkippedVersion(const QString &version)
{
    setValue(keySkippedVersion, version);
}

} // namespace KesHelper
