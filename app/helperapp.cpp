#include "helperapp.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>

#include <algorithm>
#include <climits>

#include "api/apicontroller.h"
#include "buildconfig.h"
#include "crash/crashreporting.h"
#include "launch/appfolders.h"
#include "logger.h"
#include "platform.h"
#include "restartwatcher.h"
#include "sessionwatcher.h"
#include "settings.h"
#include "tlsconfiguration.h"
#include "update/applicationcontext.h"
#include "update/updatedialog.h"
#include "update/updateservice.h"

namespace KesHelper {

namespace {

// QTimer takes an int of milliseconds; the longest configurable interval (30 days) does not fit,
// so such a timer fires after the longest interval it can hold (about 24.8 days) instead.
int timerMilliseconds(int seconds)
{
    return int(std::min<qint64>(qint64(seconds) * 1000, INT_MAX));
}

} // namespace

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

HelperApp::~HelperApp()
{
    delete m_updateDialog;
}

bool HelperApp::init()
{
    setQuitOnLastWindowClosed(false);
    setAttribute(Qt::AA_UseHighDpiPixmaps);
    QSettings::setDefaultFormat(QSettings::NativeFormat);
    Platform::makeSettingsStorePrivate(Settings().fileName());
    // The very first start creates the installation id before anything else reads it.
    Settings().uuid();

    m_updateService = new UpdateService(nullptr);

    setWindowIcon(QIcon(QStringLiteral(":/images/kestrovia.png")));
    installDefaultCaCertificates();
    QDir::setCurrent(applicationDirPath());

    if (!Settings().disableCrashReports())
        setUpCrashReporting();

    m_visible = true;
    loadTranslation();

    cleanupOldAppFolders();

    removeExeInstallationLeftovers();

    // Hidden until an update is offered.
    m_updateDialog = new UpdateDialog(nullptr);
    m_updateDialog->resetState();
    m_updateDialog->hide();

    m_apiController = new ApiController(this);
    m_apiController->start();
    // Another session in front of the user (fast user switching): its pages must find its own
    // helper on the first free port, not this one.
    m_sessionWatcher = Platform::createSessionWatcher(this);
    connect(m_sessionWatcher, &SessionWatcher::activated, this, &HelperApp::sessionActivated);
    connect(m_sessionWatcher, &SessionWatcher::deactivated, this, &HelperApp::sessionDeactivated);

    scheduleUpdateChecks();

    // An upgrade that replaces the executable takes effect once nothing a page can see is lost.
    m_restartWatcher = new RestartWatcher(
        applicationFilePath(), Platform::runningExecutableIdentity(),
        [this] { return !hasTasks() && !(m_updateDialog && m_updateDialog->isOffering()); }, this);
    connect(m_restartWatcher, &RestartWatcher::restartDue, this, &HelperApp::restartInPlace);
    return true;
}

bool HelperApp::hasTasks() const
{
    return std::any_of(m_tasks.begin(), m_tasks.end(), [](const KesProcess *task) { return task != nullptr; });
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
        delete m_apiController;
        m_apiController = nullptr;
    }
    delete m_updateService;
    m_updateService = nullptr;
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

void HelperApp::scheduleUpdateChecks()
{
    connect(m_updateService, &UpdateService::done, this, &HelperApp::afterCheckForUpdates);
    connect(m_updateDialog, &UpdateDialog::updateDone, this, &HelperApp::updateDone);

    const Settings settings;
    // A per-machine installation with anonymous statistics disabled never checks.
    if (settings.isPerMachine() && settings.disableAnonStats())
        return;
    m_serviceTimer.setSingleShot(true);
    connect(&m_serviceTimer, &QTimer::timeout, m_updateService, &UpdateService::checkForUpdates);
    const int interval = settings.updateInterval();
    logInfo() << "Setting service timer:" << interval;
    if (interval > 0)
        startServiceTimer(interval);
}

void HelperApp::startServiceTimer(int seconds)
{
    m_serviceTimer.start(timerMilliseconds(seconds));
}

void HelperApp::afterCheckForUpdates()
{
    if (ApplicationContext::instance().pendingUpdates().isEmpty()) {
        updateDone();
        return;
    }
    logInfo() << "Update queued";
    if (Settings().isPerMachine()) {
        logInfo() << "Updates are disabled";
        updateDone();
        return;
    }
    // A check that ends while an offer is still open (the interval was changed meanwhile) leaves
    // it alone; its end re-arms the timer.
    if (m_updateDialog->isOffering()) {
        logInfo() << "Update offer still open";
        return;
    }
    m_updateDialog->resetState();
    m_updateDialog->serviceDone();
}

void HelperApp::updateDone()
{
    const int interval = Settings().updateInterval();
    logInfo() << "Resetting service timer:" << interval;
    if (interval > 0)
        startServiceTimer(interval);
}

void HelperApp::settingsModified()
{
    const int interval = Settings().updateInterval();
    const int milliseconds = interval > 0 ? timerMilliseconds(interval) : interval * 1000;
    if (milliseconds == m_serviceTimer.interval())
        return;
    logInfo() << "Resetting service timer:" << interval;
    if (interval > 0)
        startServiceTimer(interval);
    else
        m_serviceTimer.stop();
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
