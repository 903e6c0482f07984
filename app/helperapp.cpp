#include "helperapp.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>

#include "apicontroller.h"
#include "buildconfig.h"
#include "crashreporting.h"
#include "appfolders.h"
#include "launchjob.h"
#include "logger.h"
#include "platform.h"
#include "restartwatcher.h"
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
    auto *heartbeatTimer = new QTimer(this);
    heartbeatTimer->setInterval(1000);
    connect(heartbeatTimer, &QTimer::timeout, this, &HelperApp::heartbeat);
    heartbeatTimer->start();

    logInfo() << "HelperApp version" << HELPER_FULL_VERSION << "starting";
}

// Out of line: the owned components' classes are complete here.
HelperApp::~HelperApp() = default;

bool HelperApp::init()
{
    setQuitOnLastWindowClosed(false);
    setAttribute(Qt::AA_UseHighDpiPixmaps);
    QSettings::setDefaultFormat(QSettings::NativeFormat);
    Platform::makeSettingsStorePrivate(Settings().fileName());
    // The very first start creates the installation id before anything else reads it.
    Settings().uuid();

    m_updateService = std::make_unique<UpdateService>(nullptr);

    setWindowIcon(QIcon(QStringLiteral(":/images/kestrovia.png")));
    installDefaultCaCertificates();
    QDir::setCurrent(applicationDirPath());

    if (!Settings().disableCrashReports())
        setUpCrashReporting();

    m_visible = true;
    loadTranslation();

    cleanupOldAppFolders();

    removeExeInstallationLeftovers();


    m_apiController = std::make_unique<ApiController>(this);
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
        [this] { return !hasTasks() && m_launchesOnTheirWay == 0 && !m_updateSchedule->isOffering(); }, this);
    connect(m_restartWatcher, &RestartWatcher::restartDue, this, &HelperApp::restartInPlace);
    return true;
}

QString HelperApp::restartProgram() const
{
    return m_restartWatcher ? m_restartWatcher->executablePath() : QString();
}

void HelperApp::restartInPlace()
{
    m_restartRequested = true;
    exit(0);
}

void HelperApp::quit()
{
    if (m_apiController) {
        m_apiController->stop();
        m_apiController.reset();
    }
    m_updateService.reset();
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

void HelperApp::updateDone()
{
    m_updateSchedule->updateDone();
}

void HelperApp::settingsModified()
{
    m_updateSchedule->settingsModified();
}

void HelperApp::heartbeat()
{
    m_tasks.tick();
}

void HelperApp::launchRequest(int requestId, QString manifestUrl, QString app, QStringList args, QString taskId,
                              int heartbeat)
{
    auto *job = new LaunchJob({requestId, manifestUrl, app, args, taskId, heartbeat},
                              {&m_downloader, &m_tasks, &m_verifiedPackages});
    connect(job, &LaunchJob::finished, this, &HelperApp::launchResponse);
    ++m_launchesOnTheirWay;
    connect(job, &LaunchJob::finished, this, [this] { --m_launchesOnTheirWay; });
    job->start();
}

void HelperApp::heartbeatRequest(int requestId, QString taskId)
{
    const TaskTable::Answer answer = m_tasks.heartbeat(taskId);
    logDebug() << "Going to emit heartbeatResponse with resultText:" << answer.text;
    emit heartbeatResponse(requestId, answer.code, answer.text);
}

void HelperApp::taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested)
{
    const TaskTable::Answer answer = m_tasks.status(taskId, heartbeatRequested);
    logDebug() << "Going to emit taskStatusResponse";
    emit taskStatusResponse(requestId, answer.code, answer.text);
}

void HelperApp::taskStopRequest(int requestId, QString taskId)
{
    const TaskTable::Answer answer = m_tasks.stop(taskId);
    logDebug() << "Going to emit taskStopResponse";
    emit taskStopResponse(requestId, answer.code, answer.text);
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

void HelperApp::setVisible(bool aShown)
{
    m_visible = aShown;
}

void HelperApp::setVisible()
{
    setVisible(true);
}

void HelperApp::killMeOrNot()
{
    // The segment never gets a key, so normally there is nothing to attach to and this does nothing.
    m_sharedSegment.lock();
    if (auto *data = static_cast<char *>(m_sharedSegment.data())) {
        const bool endLoop = data[0] == '-';
        data[0] = m_visible ? 'S' : 'H';
        if (endLoop)
            exit(112);
    }
    m_sharedSegment.unlock();
}

} // namespace KesHelper
