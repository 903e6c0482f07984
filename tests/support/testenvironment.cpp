#include "testenvironment.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "buildconfig.h"
#include "testfiles.h"

namespace HelperTest {

namespace {

QTemporaryDir &root()
{
    static QTemporaryDir dir(QDir::tempPath() + QLatin1String("/kestrovia-test-XXXXXX"));
    return dir;
}

} // namespace

void isolateEnvironment()
{
    const QString base = root().path();
    const auto setFolder = [&base](const char *variable, const char *name) {
        const QString path = base + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        qputenv(variable, QFile::encodeName(path));
    };
    setFolder("HOME", "home");
    setFolder("XDG_CONFIG_HOME", "config");
    setFolder("XDG_DATA_HOME", "data");
    setFolder("XDG_CACHE_HOME", "cache");
    setFolder("XDG_RUNTIME_DIR", "runtime");
    QFile::setPermissions(base + QLatin1String("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Created before use: a TMPDIR naming a missing folder makes Qt's temporary path empty.
    setFolder("TMPDIR", "tmp");

    const QStringList names = QProcessEnvironment::systemEnvironment().keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("KESTROVIA_HELPER_")))
            qunsetenv(name.toLocal8Bit().constData());
    }
    // The machine's login sessions are not the test's: no system bus unless a test starts one.
    qunsetenv("XDG_SESSION_ID");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(base) + "/no-system-bus");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

QString testRoot()
{
    return root().path();
}

void setHelperIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral(HELPER_ORGANIZATION_NAME));
    QCoreApplication::setOrganizationDomain(QStringLiteral(HELPER_ORG_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral(HELPER_APPLICATION_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(HELPER_BUILD_NUMBER_TEXT));
}

NoPrivateTempFolder::NoPrivateTempFolder(const QString &base)
    : m_savedTmpdir(qgetenv("TMPDIR"))
    , m_savedCacheHome(qgetenv("XDG_CACHE_HOME"))
    , m_shared(base + QLatin1String("/shared"))
    , m_cacheHome(base + QLatin1String("/open/cache"))
{
    m_valid = makeFolders(base, {QStringLiteral("shared:0777"), QStringLiteral("open:0777")});
    qputenv("TMPDIR", QFile::encodeName(m_shared));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cacheHome));
}

NoPrivateTempFolder::~NoPrivateTempFolder()
{
    qputenv("TMPDIR", m_savedTmpdir);
    qputenv("XDG_CACHE_HOME", m_savedCacheHome);
}

} // namespace HelperTest
