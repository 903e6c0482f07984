#include "controlpanelconfig.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <iterator>

#include "adminpolicy.h"
#include "apiresponses.h"
#include "formvariables.h"
#include "logger.h"
#include "paths.h"
#include "settings.h"

namespace KesHelper {

namespace {

struct Label
{
    const char *key;
    struct
    {
        const char *source;
        const char *comment;
    } text;
};

// In the order the page gets them: the first thirteen are those of every version of the panel.
const Label labels[] = {
    {"kestroviaHelperControlPanel",
     QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Kestrovia Helper Control Panel", "webpage")},
    {"sectionVersion", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Version", "webpage")},
    {"version", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Version", "webpage")},
    {"sectionUpdates", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Updates", "webpage")},
    {"includeBetaBuilds", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Include Beta Builds", "webpage")},
    {"updateUrlOverride", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Update URL Override", "webpage")},
    {"updateInterval", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Update Interval", "webpage")},
    {"saveSettings", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Save Settings", "webpage")},
    {"saveSuccess", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Helper settings updated.", "webpage")},
    {"saveError", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Error updating Helper settings!", "webpage")},
    {"sectionLogger", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Logger", "webpage")},
    {"logLocation", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Log Location", "webpage")},
    {"logLevel", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Log Level", "webpage")},
    // The page's lang attribute: the language tag of the catalogue the labels come from.
    {"language", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "en", "webpage")},
    {"updateIntervalHint",
     QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Seconds between two checks; -1 never checks.", "webpage")},
    {"installation", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Kind of Installation", "webpage")},
    {"installationPerMachine",
     QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "System-wide, updated by the system's package manager", "webpage")},
    {"installationPerUser",
     QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "For this user only, updates itself", "webpage")},
    {"sectionConnection", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Connection", "webpage")},
    {"port", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Port", "webpage")},
    {"encryption", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Encryption", "webpage")},
    {"encrypted", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Encrypted (https)", "webpage")},
    {"notEncrypted", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Not encrypted (http)", "webpage")},
    {"allowedOrigins", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Allowed Sites", "webpage")},
    {"noOtherSites", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "No other sites", "webpage")},
    {"ownOriginAllowed",
     QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "The control panel's own address is always allowed.", "webpage")},
    {"sectionPolicy", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Set by Your Administrator", "webpage")},
    {"policyFile", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Policy File", "webpage")},
    {"lockedByPolicy", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Locked by your administrator", "webpage")},
    {"updateUrl", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Update Feed", "webpage")},
    {"crashReports", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Crash Reports", "webpage")},
    {"anonymousStatistics", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Anonymous Statistics", "webpage")},
    {"controlPanel", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Control Panel", "webpage")},
    {"cacheLimit", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Package Cache Limit", "webpage")},
    {"on", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "On", "webpage")},
    {"off", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Off", "webpage")},
    {"never", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Never", "webpage")},
    {"noLimit", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "No limit", "webpage")},
    {"seconds", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "%1 seconds", "webpage")},
    {"mebibytes", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "%1 MiB", "webpage")},
    // The tasks and the refused requests, from the diagnostics document.
    {"sectionTasks", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Tasks", "webpage")},
    {"taskId", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Task ID", "webpage")},
    {"taskApp", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Application", "webpage")},
    {"taskOrigin", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Started by", "webpage")},
    {"taskState", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "State", "webpage")},
    {"taskPid", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Process", "webpage")},
    {"taskAge", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Age", "webpage")},
    {"stopTask", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Stop", "webpage")},
    {"noTasks", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "No tasks", "webpage")},
    {"nativeTool", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "A program on this computer", "webpage")},
    {"stateStarting", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Starting", "webpage")},
    {"stateRunning", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Running", "webpage")},
    {"stateTerminating", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Stopping", "webpage")},
    {"stateEnded", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Ended", "webpage")},
    {"stopError", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "The task could not be stopped.", "webpage")},
    {"sectionRefusals", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Refused Requests", "webpage")},
    {"refusalTime", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Time", "webpage")},
    {"refusalKind", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Kind", "webpage")},
    {"refusalFrom", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "From", "webpage")},
    {"refusalRequest", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Request", "webpage")},
    {"refusalCount", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Count", "webpage")},
    {"noRefusals", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "No refused requests", "webpage")},
    {"refusalNavigation", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Browser navigation", "webpage")},
    {"refusalNoFetchMetadata", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "No Fetch Metadata", "webpage")},
    {"refusalOtherUser", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Another user's program", "webpage")},
    {"refusalNoOrigin", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "No origin", "webpage")},
    {"durationSeconds", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "%1 s", "webpage")},
    {"durationMinutes", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "%1 min %2 s", "webpage")},
    {"durationHours", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "%1 h %2 min", "webpage")},
    {"diagnosticsUnavailable",
     QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "The tasks and refused requests cannot be read.", "webpage")},
};

QJsonObject lockedValues(const Settings &settings)
{
    QJsonObject locked;
    for (const Settings::Key key : Settings::lockableKeys()) {
        const QVariant value = settings.lockedValue(key);
        if (value.isValid())
            locked.insert(Settings::keyName(key), QJsonValue::fromVariant(value));
    }
    return locked;
}

QJsonObject helperObject(const Settings &settings, const ControlPanelConfig::Listener &listener)
{
    QJsonArray origins;
    for (const QString &origin :
         listener.allowedOrigins.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts))
        origins.append(origin);
    QJsonObject helper;
    helper.insert(QStringLiteral("allowedOrigins"), origins);
    helper.insert(QStringLiteral("controlPanel"), listener.controlPanelServed);
    helper.insert(QStringLiteral("installation"),
                  settings.isPerMachine() ? QStringLiteral("perMachine") : QStringLiteral("perUser"));
    helper.insert(QStringLiteral("locked"), lockedValues(settings));
    helper.insert(QStringLiteral("panelUrl"), listener.panelUrl().toString());
    helper.insert(QStringLiteral("policyFile"), AdminPolicy::path());
    helper.insert(QStringLiteral("port"), listener.port);
    helper.insert(QStringLiteral("scheme"), listener.tls ? QStringLiteral("https") : QStringLiteral("http"));
    return helper;
}

} // namespace

QUrl ControlPanelConfig::Listener::panelUrl() const
{
    QUrl url;
    url.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/"));
    return url;
}

QByteArray ControlPanelConfig::document(const Listener &listener)
{
    const Settings settings;
    QJsonObject config;
    config.insert(QStringLiteral("includeBetaBuilds"), settings.betaBuildsSetting());
    config.insert(QStringLiteral("updateUrlOverride"), settings.updateUrlSetting());
    config.insert(QStringLiteral("updateInterval"), settings.updateIntervalSetting());
    config.insert(QStringLiteral("logLevel"), settings.logLevelText());
    config.insert(QStringLiteral("logLocation"), logFilePath());

    // The labels are written out by hand, in the order of the table: a QJsonObject would sort them.
    QByteArray text = "{\"config\": " + QJsonDocument(config).toJson(QJsonDocument::Indented) + ",\n\"strings\": {\n";
    const int count = int(std::size(labels));
    for (int i = 0; i < count; ++i) {
        const QString label = QCoreApplication::translate(translationContext, labels[i].text.source,
                                                          labels[i].text.comment);
        text += '"' + QByteArray(labels[i].key) + "\": \"" + ApiResponses::jsonEscaped(label) + '"'
            + (i + 1 < count ? ",\n" : "\n");
    }
    text += "},\n\"helper\": " + QJsonDocument(helperObject(settings, listener)).toJson(QJsonDocument::Indented) + "}";
    return text;
}

void ControlPanelConfig::save(const FormVariables &form, int minimumUpdateIntervalSeconds)
{
    {
        Settings settings;
        settings.setBetaBuilds(form.value("includeBetaBuilds").toLower() == QLatin1String("true"));
        settings.setUpdateUrl(form.value("updateUrlOverride"));
        settings.setUpdateInterval(form.value("updateInterval"), minimumUpdateIntervalSeconds);
        settings.setLogLevel(form.value("logLevel"));
    }
    if (Logger *logger = Logger::instance())
        logger->setLevel(Settings().logLevel());
}

} // namespace KesHelper
