#include "appdiagnostics.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QUrl>

#include "adminpolicy.h"
#include "buildconfig.h"
#include "settings.h"
#include "tasktable.h"

namespace KesHelper::AppDiagnostics {

namespace {

// Support people paste what they see: a password in a feed URL must not go with it.
QString withoutPassword(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.password().isEmpty() ? url.toString(QUrl::RemovePassword) : text;
}

QString switchText(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

QString valueOf(const Settings &settings, Settings::Key key, int minimumUpdateIntervalSeconds)
{
    switch (key) {
    case Settings::Key::AllowedOrigins:
        return settings.allowedOrigins();
    case Settings::Key::UpdateUrl:
        return withoutPassword(settings.updateUrl());
    case Settings::Key::UpdateInterval:
        return QString::number(settings.updateInterval(minimumUpdateIntervalSeconds));
    case Settings::Key::BetaBuilds:
        return switchText(settings.betaBuilds());
    case Settings::Key::DisableCrashReports:
        return switchText(settings.disableCrashReports());
    case Settings::Key::DisableAnonStats:
        return switchText(settings.disableAnonStats());
    case Settings::Key::LogLevel:
        return settings.logLevelText();
    case Settings::Key::DisableControlPanel:
        return switchText(settings.disableControlPanel());
    case Settings::Key::CacheLimitMiB:
        return QString::number(settings.cacheLimitMiB());
    }
    return QString();
}

QJsonObject entry(const QString &key, const QString &value, Settings::Source source)
{
    QJsonObject object;
    object.insert(QStringLiteral("key"), key);
    object.insert(QStringLiteral("value"), value);
    object.insert(QStringLiteral("source"), Settings::sourceName(source));
    return object;
}

QJsonObject updateCheck(const Facts &facts)
{
    const UpdateService::CheckRecord &check = facts.lastUpdateCheck;
    QJsonObject object;
    object.insert(QStringLiteral("time"),
                  check.time.isValid() ? QJsonValue(check.time.toString(Qt::ISODateWithMs))
                                       : QJsonValue(QJsonValue::Null));
    object.insert(QStringLiteral("result"), check.time.isValid() ? check.result : QStringLiteral("none yet"));
    object.insert(QStringLiteral("offeredVersion"), check.offeredVersion);
    object.insert(QStringLiteral("error"), check.error);
    object.insert(QStringLiteral("nextCheckSeconds"),
                  facts.nextUpdateCheckMs < 0 ? -1 : (facts.nextUpdateCheckMs + 999) / 1000);
    return object;
}

QJsonObject policy()
{
    const AdminPolicy::Snapshot snapshot = AdminPolicy::current();
    QJsonObject object;
    object.insert(QStringLiteral("file"), snapshot.path);
    object.insert(QStringLiteral("state"),
                  snapshot.state == AdminPolicy::State::InForce       ? QStringLiteral("in force")
                      : snapshot.state == AdminPolicy::State::Ignored ? QStringLiteral("ignored")
                                                                      : QStringLiteral("absent"));
    object.insert(QStringLiteral("problem"), snapshot.problem);
    return object;
}

} // namespace

QJsonObject document(const Facts &facts)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonObject object;
    object.insert(QStringLiteral("version"), QStringLiteral(HELPER_PRODUCT_VERSION));
    object.insert(QStringLiteral("build"), QStringLiteral(HELPER_BUILD_NUMBER_TEXT));
    object.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    object.insert(QStringLiteral("executable"), QCoreApplication::applicationFilePath());
    object.insert(QStringLiteral("installation"),
                  Settings().isPerMachine() ? QStringLiteral("per-machine") : QStringLiteral("per-user"));
    object.insert(QStringLiteral("startTime"), facts.startTime.toString(Qt::ISODateWithMs));
    object.insert(QStringLiteral("uptimeSeconds"), std::max<qint64>(facts.startTime.secsTo(now), 0));
    object.insert(QStringLiteral("policy"), policy());
    object.insert(QStringLiteral("settings"), settings(facts.minimumUpdateIntervalSeconds));
    object.insert(QStringLiteral("environment"), environment());
    object.insert(QStringLiteral("updateCheck"), updateCheck(facts));
    object.insert(QStringLiteral("tasks"), facts.tasks ? facts.tasks->overview() : QJsonArray());
    return object;
}

QJsonArray settings(int minimumUpdateIntervalSeconds)
{
    const Settings settings;
    QJsonArray list;
    for (const Settings::Key key : Settings::lockableKeys())
        list.append(entry(Settings::keyName(key), valueOf(settings, key, minimumUpdateIntervalSeconds),
                          settings.source(key)));
    // Settings the environment cannot override, or (allowRootPeers) one without a policy of its own.
    const QString certificate = QStringLiteral("config/tlsCertificateFile");
    list.append(entry(certificate, settings.tlsCertificateFile(), settings.storedSource(certificate)));
    const QString rootPeers = QStringLiteral("config/allowRootPeers");
    list.append(entry(rootPeers, switchText(settings.allowRootPeers()),
                      qEnvironmentVariableIsEmpty("KESTROVIA_HELPER_ALLOW_ROOT_PEERS")
                          ? settings.storedSource(rootPeers)
                          : Settings::Source::Environment));
    const QString scope = QStringLiteral("InstallScope");
    list.append(entry(scope, settings.value(scope, QStringLiteral("perMachine")).toString(),
                      settings.storedSource(scope)));
    const QString skipped = QStringLiteral("skippedVersion");
    list.append(entry(skipped, settings.skippedVersion(), settings.storedSource(skipped)));
    return list;
}

QJsonArray environment()
{
    const QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    QStringList names;
    for (const QString &name : variables.keys()) {
        if (name.startsWith(QLatin1String("KESTROVIA_HELPER_")))
            names << name;
    }
    names.sort();
    QJsonArray list;
    for (const QString &name : qAsConst(names)) {
        QJsonObject object;
        object.insert(QStringLiteral("variable"), name);
        object.insert(QStringLiteral("value"), withoutPassword(variables.value(name)));
        list.append(object);
    }
    return list;
}

} // namespace KesHelper::AppDiagnostics
