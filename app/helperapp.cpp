#include "helperapp.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QJsonDocument>
#include <QLocale>

#include <cstdio>

#include "apicontroller.h"
#include "appbackend.h"
#include "appdiagnostics.h"
#include "buildconfig.h"
#include "controlpanelopener.h"
#include "crashreporting.h"
#include "appfolders.h"
#include "logger.h"
#include "platform.h"
#include "restartwatcher.h"
#include "runtimefile.h"
#include "sessionwatcher.h"
#include "settings.h"
#include "tlsconfiguration.h"
#include "updateschedule.h"
#include "updateservice.h"

namespace KesHelper {

void HelperApp::setProcessIdentity()
{
    setOrganizationName(QStringLiteral(HELPER_ORGANIZATION_NAME));
    setOrganizationDomain(QStringLiteral(HELPER_ORG_DOMAIN));
    setApplicationName(QStringLiteral(HELPER_APPLICATION_NAME));
    setApplicationVersion(QStringLiteral(HELPER_BUILD_NUMBER_TEXT));
}

QString HelperApp::versionText()
{
    return QStringLiteral("Kestrovia Helper " HELPER_PRODUCT_VERSION " (build " HELPER_BUILD_NUMBER_TEXT ")");
}

HelperApp::HelperApp(int &argc, char **argv)
    : QApplication(argc, argv)
{
    logInfo() << "HelperApp version" << HELPER_FULL_VERSION << "starting";
}

// Out of line: the owned components' classes are complete here.
HelperApp::~HelperApp() = default;

void HelperApp::init()
{
    setQuitOnLastWindowClosed(false);
    setAttribute(Qt::AA_UseHighDpiPixmaps);
    QSettings::setDefaultFormat(QSettings::NativeFormat);
    Platform::makeSettingsStorePrivate(Settings().fileName());
    Settings::logPolicy();
    // The very first start creates the installation id before anything else reads it.
    Settings().uuid();

    m_updateService = std::make_unique<UpdateService>(nullptr);

    setWindowIcon(QIcon(QStringLiteral(":/images/kestrovia.png")));
    installDefaultCaCertificates();
    QDir::setCurrent(applicationDirPath());

    if (!Settings().disableCrashReports())
        setUpCrashReporting();

    loadTranslation();

    cleanupOldAppFolders();

    removeExeInstallationLeftovers();


    // One that a helper which crashed left names a process that is gone, or is this one now.
    RuntimeFile::remove();
    m_backend = std::make_unique<AppBackend>(
        &m_launches, AppBackend::Application {[this] { return diagnostics(); }, [this] { settingsModified(); }});
    m_apiController = std::make_unique<ApiController>(m_backend.get());
    connect(m_apiController.get(), &ApiController::listening, this, &HelperApp::apiListening);
    connect(m_apiController.get(), &ApiController::listeningStopped, this, &HelperApp::apiStoppedListening);
    if (m_openControlPanel)
        connect(m_apiController.get(), &ApiController::listening, this, &HelperApp::openControlPanel);
    m_apiController->start();
    // Another session in front of the user (fast user switching): its pages must find its own
    // helper on the first free port, not this one.
    m_sessionWatcher = Platform::createSessionWatcher(this);
    connect(m_sessionWatcher, &SessionWatcher::activated, this, &HelperApp::sessionActivated);
    connect(m_sessionWatcher, &SessionWatcher::deactivated, this, &HelperApp::sessionDeactivated);

    // The hidden update dialog is made when an update is first offered.
    m_updateSchedule = new UpdateSchedule(m_updateService.get(), this);
    connect(m_updateService.get(), &UpdateService::done, this, &HelperApp::afterCheckForUpdates);
    m_updateSchedule->start();

    // An upgrade that replaces the executable takes effect once nothing a page can see is lost.
    m_restartWatcher = new RestartWatcher(
        applicationFilePath(), Platform::runningExecutableIdentity(),
        [this] { return !hasTasks() && m_launches.launchesOnTheirWay() == 0 && !m_updateSchedule->isOffering(); },
        this);
    connect(m_restartWatcher, &RestartWatcher::restartDue, this, &HelperApp::restartInPlace);
}

QString HelperApp::restartProgram() const
{
    return m_restartWatcher ? m_restartWatcher->executablePath() : QString();
}

void HelperApp::openControlPanel(const QUrl &panelUrl)
{
    // Once: a session that comes to the front again listens anew.
    disconnect(m_apiController.get(), &ApiController::listening, this, &HelperApp::openControlPanel);
    if (Settings().disableControlPanel()) {
        logWarn() << "Not opening the control panel: it is turned off (config/disableControlPanel)";
        std::fprintf(stderr, "kestrovia-helper: the control panel is turned off (config/disableControlPanel)\n");
        return;
    }
    ControlPanelOpener::open(panelUrl);
}

void HelperApp::restartInPlace()
{
    m_restartRequested = true;
    exit(0);
}

void HelperApp::shutDown()
{
    if (m_apiController) {
        m_apiController->stop();
        m_apiController.reset();
        RuntimeFile::remove();
    }
    m_updateService.reset();
}

void HelperApp::apiListening(const QUrl &panelUrl)
{
    RuntimeFile::write({applicationPid(), quint16(panelUrl.port()), panelUrl.scheme(), m_startTime});
}

void HelperApp::apiStoppedListening()
{
    RuntimeFile::remove();
}

void HelperApp::loadTranslation()
{
    if (m_translator.load(QLocale::system(), QStringLiteral("helper"), QStringLiteral("_"),
                          QStringLiteral(":/translations"), QStringLiteral(".qm")))
        installTranslator(&m_translator);
}

void HelperApp::removeExeInstallationLeftovers()
{
    const QString oldFolder = Platform::makerFolder() + QDir::separator() + QLatin1String("Helper");
    const QString oldExecutable = oldFolder + QDir::separator() + QLatin1String("Kestrovia Helper.exe");
    if (QDir::toNativeSeparators(applicationFilePath()) == oldExecutable)
        return;
    const QFileInfo installer(oldFolder + QDir::separator() + QLatin1String("installhelper.exe"));
    if (!installer.isFile())
        return;
    logInfo() << "Detected EXE installer --" << installer.absoluteFilePath();
    logInfo() << "Detected EXE installer -- cleaning up:" << oldFolder;
    QDir(oldFolder).removeRecursively();
    logInfo() << "Detected EXE installer -- cleanup complete";
}

UpdateDialog *HelperApp::updateDialog()
{
    return m_updateSchedule ? m_updateSchedule->dialog() : nullptr;
}

const QTimer &HelperApp::serviceTimer() const
{
    static const QTimer none;
    return m_updateSchedule ? m_updateSchedule->serviceTimer() : none;
}

void HelperApp::afterCheckForUpdates()
{
    m_updateSchedule->afterCheckForUpdates();
}

void HelperApp::settingsModified()
{
    m_updateSchedule->settingsModified();
}

QJsonObject HelperApp::diagnostics() const
{
    AppDiagnostics::Facts facts;
    facts.startTime = m_startTime;
    facts.tasks = m_launches.tasks();
    if (m_updateService)
        facts.lastUpdateCheck = m_updateService->lastCheck();
    const QTimer &timer = serviceTimer();
    facts.nextUpdateCheckMs = timer.isActive() ? timer.remainingTime() : -1;
    return AppDiagnostics::document(facts);
}

void HelperApp::sessionActivated()
{
    logInfo() << "Activating API";
    if (m_apiController)
        m_apiController->start();
}

void HelperApp::sessionDeactivated()
{
    logInfo() << "Deactivating API";
    if (m_apiController)
        m_apiController->stop();
}

} // namespace KesHelper
