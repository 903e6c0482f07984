#pragma once

#include <QList>
#include <QSettings>

namespace KesHelper {

// The helper's configuration in the per-user settings store. Create a short-lived instance where a
// value is needed; every accessor reads the store (and the environment) at the moment of the call,
// applying environment overrides, defaults and clamps. The store falls back to the system's
// defaults files (Qt's system scope: Kestrovia/Helper.conf in each folder of XDG_CONFIG_DIRS,
// /etc/xdg without it) for keys the user's file lacks. The administrator's policy (AdminPolicy)
// wins over everything for the keys it can lock.
class Settings final : public QSettings
{
public:
    Settings();

    // The values the policy can lock.
    enum class Key {
        AllowedOrigins,
        UpdateUrl,
        UpdateInterval,
        BetaBuilds,
        DisableCrashReports,
        DisableAnonStats,
        LogLevel,
        DisableControlPanel,
        CacheLimitMiB,
    };
    // Where a value in force comes from, the weakest first.
    enum class Source { Default, SystemFile, UserFile, Environment, Policy };

    static QList<Key> lockableKeys();
    // The key in the store and in the policy file ("config/updateInterval").
    static QString keyName(Key key);
    // "default", "system file", "user file", "environment", "policy".
    static QString sourceName(Source source);
    Source source(Key key) const;
    // Which file of the store holds the key: the user's files (UserFile), the system's defaults
    // file (SystemFile), or none (Default). For the settings without a policy of their own.
    Source storedSource(const QString &key) const;
    // The policy sets the value: nothing else changes it, and the setters leave it alone.
    bool isLocked(Key key) const;
    // The policy's value of a locked key as the setting reads it: a bool for the switches, a
    // number for the update interval and the cache limit, else text. Invalid when not locked.
    QVariant lockedValue(Key key) const;
    // Says once, after the log is open, which policy file is in force and what it locks, or why it
    // is ignored (an ERROR), and which of its entries mean nothing.
    static void logPolicy();

    static constexpr int defaultUpdateInterval = 86400;
    // The lower clamp of the update interval is the timings' minimumUpdateIntervalSeconds() (30 s),
    // handed in by the caller.
    static constexpr int maximumUpdateInterval = 2592000;
    static constexpr int noUpdateChecks = -1;

    // The installation id, created and stored on the first read.
    QString uuid();
    bool isPerMachine() const;

    bool disableAnonStats() const;
    bool betaBuilds() const;
    // The *Setting accessors give what the control panel edits: the policy's value of a locked
    // key, else the stored value alone (no environment override, no default).
    bool betaBuildsSetting() const;
    bool disableControlPanel() const;
    bool disableCrashReports() const;
    // Connections of root's processes reach the API too (those of this user always do).
    bool allowRootPeers() const;

    // The policy's, else the stored text, else "4".
    QString logLevelText() const;
    int logLevel() const;

    // Seconds between update checks, at least minimumSeconds, or noUpdateChecks.
    int updateInterval(int minimumSeconds) const;
    QString updateIntervalSetting() const;

    QString updateUrl() const;
    QString updateUrlSetting() const;
    QString skippedVersion() const;
    QString tlsCertificateFile() const;

    static constexpr qint64 defaultCacheLimitMiB = 4096;
    static constexpr qint64 noCacheLimit = 0;
    // Larger values are taken as this one: its bytes still fit a qint64.
    static constexpr qint64 maximumCacheLimitMiB = qint64(1) << 40;
    // The most that the complete package copies may take together, in MiB, or noCacheLimit: the
    // environment override, else the stored value, else the default. A value that is no whole
    // number of 0 or more counts as absent.
    qint64 cacheLimitMiB() const;

    // Environment only; a null string when the variable is absent (an empty one is not null).
    QString alternateLogPath() const;
    QString alternateTempPath() const;
    // PEM bundle of extra root certificates for outgoing HTTPS; empty when not configured.
    QString extraCaCertificatesFile() const;
    // Where crash reports go: the environment override, else the built-in endpoint.
    QString crashUploadUrl() const;
    // Only then may the API crash the helper on purpose, to exercise crash reporting.
    bool crashDiagnostic() const;
    // Origins whose pages may use the local API, separated by spaces or commas: the environment
    // override, else the stored value (even an empty one), else the built-in list.
    QString allowedOrigins() const;

    // Each leaves a locked value as it is.
    void setBetaBuilds(bool enabled);
    void setLogLevel(const QString &level);
    // A number of seconds is stored clamped to minimumSeconds..maximumUpdateInterval.
    void setUpdateInterval(const QString &seconds, int minimumSeconds);
    void setUpdateUrl(const QString &url);
    void setSkippedVersion(const QString &version);

private:
    struct Resolved
    {
        QVariant value;
        Source source = Source::Default;
    };
    // The value in force and where it comes from: the policy, else the environment, else the
    // store (UserFile for either of its files), else the default; each layer only when it holds a
    // value of the setting.
    Resolved resolve(Key key) const;
};

} // namespace KesHelper
