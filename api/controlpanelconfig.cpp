#include "controlpanelconfig.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <iterator>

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

// In the order the page gets them.
const Label labels[] = {
    {"kestroviaHelperControlPanel", QT_TRANSLATE_NOOP3("KesHelper::ApiWorker", "Kestrovia Helper Control Panel", "webpage")},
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
};

} // namespace

QByteArray ControlPanelConfig::document()
{
    const Settings settings;
    QJsonObject config;
    config.insert(QStringLiteral("includeBetaBuilds"), settings.betaBuildsSetting());
    config.insert(QStringLiteral("updateUrlOverride"), settings.updateUrlSetting());
    config.insert(QStringLiteral("updateInterval"), settings.updateIntervalSetting());
    config.insert(QStringLiteral("logLevel"), settings.logLevelText());
    config.insert(QStringLiteral("logLocation"), logFilePath());

    QByteArray text = "{\"config\": " + QJsonDocument(config).toJson(QJsonDocument::Indented) + ",\n\"strings\": {\n";
    const int count = int(std::size(labels));
    for (int i = 0; i < count; ++i) {
        const QString label = QCoreApplication::translate(translationContext, labels[i].text.source, labels[i].text.comment);
        text += '"' + QByteArray(labels[i].key) + "\": \"" + ApiResponses::jsonEscaped(label) + '"'
            + (i + 1 < count ? ",\n" : "\n");
    }
    text += "}}";
    return text;
}

void ControlPanelConfig::save(const FormVariables &form)
{
    {
        Settings settings;
        settings.setBetaBuilds(form.value("includeBetaBuilds").toLower() == QLatin1String("true"));
        settings.setUpdateUrl(form.value("updateUrlOverride"));
        settings.setUpdateInterval(form.value("updateInterval"));
        settings.setLogLevel(form.value("logLevel"));
    }
    if (Logger *logger = Logger::instance())
        logger->setLevel(Settings().logLevel());
}

} // namespace KesHelper
