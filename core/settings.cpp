#include "settings.h"

#include <QUuid>

#include <algorithm>
#include <optional>

#include "adminpolicy.h"
#include "buildconfig.h"
#include "logger.h"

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

using Key = Settings::Key;
using Source = Settings::Source;

enum class Kind { Switch, Interval, Url, Origins, LogLevel, CacheLimit };

struct KeyRule
{
    Key key;
    Kind kind;
    const QString &name;
    const char *variable; // nullptr: no environment override
};

const KeyRule keyRules[] = {
    {Key::AllowedOrigins, Kind::Origins, keyAllowedOrigins, envAllowedOrigins},
    {Key::UpdateUrl, Kind::Url, keyUpdateUrl, envUpdateUrl},
    {Key::UpdateInterval, Kind::Interval, keyUpdateInterval, envUpdateInterval},
    {Key::BetaBuilds, Kind::Switch, keyBetaBuilds, envBetaBuilds},
    {Key::DisableCrashReports, Kind::Switch, keyDisableCrashReports, envDisableCrashReports},
    {Key::DisableAnonStats, Kind::Switch, keyDisableAnonStats, envDisableAnonStats},
    {Key::LogLevel, Kind::LogLevel, keyLogLevel, nullptr},
    {Key::DisableControlPanel, Kind::Switch, keyDisableControlPanel, envDisableControlPanel},
    {Key::CacheLimitMiB, Kind::CacheLimit, keyCacheLimitMiB, envCacheLimitMiB},
};

const KeyRule &ruleOf(Key key)
{
    return *std::find_if(std::begin(keyRules), std::end(keyRules),
                         [key](const KeyRule &rule) { return rule.key == key; });
}

// Present-but-empty must stay distinguishable from absent.
QString environmentValueOrNull(const char *variable)
{
    if (!qEnvironmentVariableIsSet(variable))
        return QString();
    const QString value = qEnvironmentVariable(variable);
    // The literal is empty but not null, so a caller's isNull() is true only for a variable that
    // is not set.
    return value.isNull() ? QStringLiteral("") : value;
}

// A non-empty variable alone decides: "1" or a value beginning with t or y is true, any other false.
bool forcedSwitch(const QString &text)
{
    return text == QLatin1String("1") || text.startsWith(QLatin1Char('t'), Qt::CaseInsensitive)
        || text.startsWith(QLatin1Char('y'), Qt::CaseInsensitive);
}

std::optional<qint64> cacheLimitValue(const QString &text)
{
    bool isNumber = false;
    const qint64 mebibytes = text.trimmed().toLongLong(&isNumber);
    if (!isNumber || mebibytes < 0)
        return std::nullopt;
    return std::min(mebibytes, Settings::maximumCacheLimitMiB);
}

int clampInterval(int seconds, int minimumSeconds)
{
    return std::clamp(seconds, minimumSeconds, Settings::maximumUpdateInterval);
}

enum class Layer { Policy, Environment, Store };

// What one layer's raw value means for the setting; nullopt when it holds none, so the next
// layer decides. A policy value is read as the same value in the settings file would be, except
// that an empty update URL locks nothing.
std::optional<QVariant> interpret(Kind kind, const QVariant &raw, Layer layer)
{
    if (!raw.isValid())
        return std::nullopt;
    // The native format reads a comma-separated value as a list: origins may be separated by
    // spaces instead, a URL gets its commas back.
    const QString text = raw.userType() == QMetaType::QStringList
        ? raw.toStringList().join(kind == Kind::Url ? QLatin1Char(',') : QLatin1Char(' '))
        : raw.toString();
    if (layer == Layer::Environment && text.isEmpty())
        return std::nullopt;
    switch (kind) {
    case Kind::Switch:
        return layer == Layer::Environment ? forcedSwitch(text) : raw.toBool();
    case Kind::Interval: {
        const int seconds = text.toInt();
        if (seconds == 0)
            return std::nullopt;
        return seconds;
    }
    case Kind::Url:
        if (layer == Layer::Policy && text.isEmpty())
            return std::nullopt;
        return text;
    case Kind::Origins:
        return text;
    case Kind::LogLevel:
        if (text.isEmpty())
            return std::nullopt;
        return text;
    case Kind::CacheLimit:
        if (const auto mebibytes = cacheLimitValue(text))
            return *mebibytes;
        return std::nullopt;
    }
    return std::nullopt;
}

QVariant defaultValue(Kind kind)
{
    switch (kind) {
    case Kind::Switch:
        return false;
    case Kind::Interval:
        return Settings::defaultUpdateInterval;
    case Kind::Url:
        return QStringLiteral(HELPER_UPDATE_URL);
    case Kind::Origins:
        return QStringLiteral(HELPER_ALLOWED_ORIGINS);
    case Kind::LogLevel:
        return QStringLiteral("4");
    case Kind::CacheLimit:
        return Settings::defaultCacheLimitMiB;
    }
    return QVariant();
}

std::optional<QVariant> policyValue(const KeyRule &rule)
{
    const AdminPolicy::Snapshot policy = AdminPolicy::current();
    if (policy.state != AdminPolicy::State::InForce)
        return std::nullopt;
    return interpret(rule.kind, policy.values.value(rule.name), Layer::Policy);
}

} // namespace

Settings::Settings() = default;

QList<Settings::Key> Settings::lockableKeys()
{
    QList<Key> keys;
    for (const KeyRule &rule : keyRules)
        keys << rule.key;
    return keys;
}

QString Settings::keyName(Key key)
{
    return ruleOf(key).name;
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
    case Source::Policy:
        return QStringLiteral("policy");
    }
    return QString();
}

Settings::Resolved Settings::resolve(Key key) const
{
    const KeyRule &rule = ruleOf(key);
    if (const auto locked = policyValue(rule))
        return {*locked, Source::Policy};
    if (rule.variable) {
        const QVariant forced = qEnvironmentVariableIsSet(rule.variable) ? QVariant(qEnvironmentVariable(rule.variable))
                                                                         : QVariant();
        if (const auto value = interpret(rule.kind, forced, Layer::Environment))
            return {*value, Source::Environment};
    }
    // Which file of the store holds it is only looked up when asked for (source()).
    if (const auto stored = interpret(rule.kind, value(rule.name), Layer::Store))
        return {*stored, Source::UserFile};
    return {defaultValue(rule.kind), Source::Default};
}

// The store reads the user's files first and falls back to the system's.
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

Settings::Source Settings::source(Key key) const
{
    const Source source = resolve(key).source;
    return source == Source::UserFile ? storedSource(keyName(key)) : source;
}

bool Settings::isLocked(Key key) const
{
    return policyValue(ruleOf(key)).has_value();
}

QVariant Settings::lockedValue(Key key) const
{
    return policyValue(ruleOf(key)).value_or(QVariant());
}

void Settings::logPolicy()
{
    const AdminPolicy::Snapshot policy = AdminPolicy::current();
    switch (policy.state) {
    case AdminPolicy::State::Absent:
        logDebug() << "No policy file at" << policy.path;
        return;
    case AdminPolicy::State::Ignored:
        logError() << "Ignoring the policy file" << policy.path << "--" << policy.problem;
        return;
    case AdminPolicy::State::InForce:
        break;
    }
    QStringList locked;
    for (auto it = policy.values.cbegin(); it != policy.values.cend(); ++it) {
        const auto rule = std::find_if(std::begin(keyRules), std::end(keyRules),
                                       [&](const KeyRule &candidate) { return candidate.name == it.key(); });
        if (rule == std::end(keyRules))
            logWarn() << "Policy file" << policy.path << "sets" << it.key() << "which it cannot lock -- ignored";
        else if (!interpret(rule->kind, it.value(), Layer::Policy))
            logWarn() << "Policy file" << policy.path << "gives" << it.key() << "no value of that setting -- ignored";
        else
            locked << it.key();
    }
    logInfo() << "Policy file" << policy.path << "locks"
              << (locked.isEmpty() ? QStringLiteral("nothing") : locked.join(QLatin1Char(' ')));
}

QString Settings::uuid()
{
    QString id = value(keyUuid).toString();
    // A missing key yields a null string, which triggers the creation; later calls find the stored
    // id and return it unchanged.
    if (id.isNull()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        setValue(keyUuid, id);
    }
    return id;
}

bool Settings::isPerMachine() const
{
    // A missing key counts as per machine. The comparison is case-sensitive, and any other stored
    // text gives false.
    return value(keyInstallScope, QStringLiteral("perMachine")).toString() == QLatin1String("perMachine");
}

bool Settings::disableAnonStats() const
{
    return resolve(Key::DisableAnonStats).value.toBool();
}

bool Settings::betaBuilds() const
{
    return resolve(Key::BetaBuilds).value.toBool();
}

bool Settings::betaBuildsSetting() const
{
    if (const auto locked = policyValue(ruleOf(Key::BetaBuilds)))
        return locked->toBool();
    return value(keyBetaBuilds, false).toBool();
}

bool Settings::disableControlPanel() const
{
    return resolve(Key::DisableControlPanel).value.toBool();
}

bool Settings::disableCrashReports() const
{
    return resolve(Key::DisableCrashReports).value.toBool();
}

bool Settings::allowRootPeers() const
{
    const QString forced = qEnvironmentVariable(envAllowRootPeers);
    if (!forced.isEmpty())
        return forcedSwitch(forced);
    return value(keyAllowRootPeers, false).toBool();
}

QString Settings::logLevelText() const
{
    return resolve(Key::LogLevel).value.toString();
}

int Settings::logLevel() const
{
    // Text that is not a number gives 0, whereas a missing or empty value has already become 4.
    return logLevelText().toInt();
}

int Settings::updateInterval(int minimumSeconds) const
{
    const int seconds = resolve(Key::UpdateInterval).value.toInt();
    if (seconds == noUpdateChecks)
        return noUpdateChecks;
    return clampInterval(seconds, minimumSeconds);
}

QString Settings::updateIntervalSetting() const
{
    if (const auto locked = policyValue(ruleOf(Key::UpdateInterval)))
        return locked->toString();
    return value(keyUpdateInterval).toString();
}

QString Settings::updateUrl() const
{
    return resolve(Key::UpdateUrl).value.toString();
}

QString Settings::updateUrlSetting() const
{
    if (const auto locked = policyValue(ruleOf(Key::UpdateUrl)))
        return locked->toString();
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
    return resolve(Key::CacheLimitMiB).value.toLongLong();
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
    // Stricter than overridableSwitch(): only the exact text "1" turns this on, not "true" or
    // "yes".
    return qEnvironmentVariable(envCrashDiagnostic) == QLatin1String("1");
}

QString Settings::allowedOrigins() const
{
    return resolve(Key::AllowedOrigins).value.toString();
}

void Settings::setBetaBuilds(bool enabled)
{
    if (!isLocked(Key::BetaBuilds))
        setValue(keyBetaBuilds, enabled);
}

void Settings::setLogLevel(const QString &level)
{
    if (!isLocked(Key::LogLevel))
        setValue(keyLogLevel, QString::number(std::clamp(level.toInt(), 0, 6)));
}

void Settings::setUpdateInterval(const QString &seconds, int minimumSeconds)
{
    if (isLocked(Key::UpdateInterval))
        return;
    const int number = seconds.toInt();
    if (seconds.isEmpty() || number == 0)
        remove(keyUpdateInterval);
    else if (number == noUpdateChecks)
        setValue(keyUpdateInterval, noUpdateChecks);
    else
        setValue(keyUpdateInterval, QString::number(clampInterval(number, minimumSeconds)));
}

void Settings::setUpdateUrl(const QString &url)
{
    if (isLocked(Key::UpdateUrl))
        return;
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
