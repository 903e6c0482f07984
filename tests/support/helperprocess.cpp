#include "helperprocess.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

namespace HelperTest {

HelperProcess::HelperProcess(const QString &root)
    : m_root(root)
    , m_program(defaultProgram())
{
    m_environment = QProcessEnvironment::systemEnvironment();
    const auto setFolder = [this](const QString &variable, const QString &name) {
        const QString path = m_root + QLatin1Char('/') + name;
        QDir().mkpath(path);
        m_environment.insert(variable, path);
    };
    setFolder(QStringLiteral("HOME"), QStringLiteral("home"));
    setFolder(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config"));
    setFolder(QStringLiteral("XDG_DATA_HOME"), QStringLiteral("data"));
    setFolder(QStringLiteral("XDG_CACHE_HOME"), QStringLiteral("cache"));
    setFolder(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("runtime"));
    QFile::setPermissions(m_root + QLatin1String("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setFolder(QStringLiteral("TMPDIR"), QStringLiteral("tmp"));
    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // Drained as it comes, so that a chatty helper never blocks on a full pipe.
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                     [this] { m_standardError += m_process.readAllStandardError(); });
}

HelperProcess::~HelperProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString HelperProcess::defaultProgram()
{
    return QStringLiteral(HELPER_EXECUTABLE_PATH);
}

bool HelperProcess::setUser(const UnixUser &user)
{
    m_user = user;
    m_asUser = true;
    m_environment.insert(QStringLiteral("USER"), user.name);
    m_environment.insert(QStringLiteral("LOGNAME"), user.name);
    return user.own(m_root);
}

bool HelperProcess::start()
{
    m_process.setProcessEnvironment(m_environment);
    if (m_asUser) {
        // setpriv replaces itself with the helper: the process id is the helper's.
        QStringList command = m_user.asUser(QStringList {m_program} + m_arguments);
        m_process.setProgram(command.takeFirst());
        m_process.setArguments(command);
    } else {
        m_process.setProgram(m_program);
        // Arguments given to process() directly stay as they are.
        if (!m_arguments.isEmpty())
            m_process.setArguments(m_arguments);
    }
    m_process.start();
    return m_process.waitForStarted(10000);
}

bool HelperProcess::waitForLog(const QString &text, int timeoutMs)
{
    return QTest::qWaitFor([&] { return logText().contains(text) || m_process.state() == QProcess::NotRunning; },
                           timeoutMs)
        && logText().contains(text);
}

quint16 HelperProcess::waitForListeningPort(int timeoutMs)
{
    static const QRegularExpression line(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \n"));
    if (!QTest::qWaitFor([&] { return line.match(logText()).hasMatch(); }, timeoutMs))
        return 0;
    return quint16(line.match(logText()).captured(1).toUInt());
}

int HelperProcess::stop(int signal)
{
    if (m_process.state() == QProcess::NotRunning)
        return -1;
    ::kill(pid_t(m_process.processId()), signal);
    if (!m_process.waitForFinished(15000))
        return -1;
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QString HelperProcess::makerFolder() const
{
    return m_environment.value(QStringLiteral("XDG_DATA_HOME")) + QLatin1String("/Kestrovia");
}

QString HelperProcess::logFilePath() const
{
    const QString alternate = m_environment.value(QStringLiteral("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN"));
    return (m_environment.contains(QStringLiteral("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN")) ? alternate
                                                                                              : makerFolder())
        + QLatin1String("/helper.log");
}

QString HelperProcess::settingsFilePath() const
{
    return m_environment.value(QStringLiteral("XDG_CONFIG_HOME")) + QLatin1String("/Kestrovia/Helper.conf");
}

QString HelperProcess::logText() const
{
    QFile file(logFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QByteArray HelperProcess::standardError()
{
    m_standardError += m_process.readAllStandardError();
    return m_standardError;
}

} // namespace HelperTest
