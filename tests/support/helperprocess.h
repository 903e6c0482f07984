#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "unixuser.h"

namespace HelperTest {

// The real helper executable as a child process, with its own HOME, XDG folders and TMPDIR below
// a folder of the test, and the test process's environment otherwise: its port range and short
// timings (isolateEnvironment()) unless environment() changes them. Ended on destruction if still
// running.
class HelperProcess final
{
public:
    explicit HelperProcess(const QString &root);
    ~HelperProcess();
    Q_DISABLE_COPY(HelperProcess)

    static QString defaultProgram();

    QProcessEnvironment &environment() { return m_environment; }
    void setProgram(const QString &program) { m_program = program; }
    void setArguments(const QStringList &arguments) { m_arguments = arguments; }
    // Runs the helper as this user, its folders given to the user (the root folder and those above
    // it must let the user through).
    [[nodiscard]] bool setUser(const UnixUser &user);

    [[nodiscard]] bool start();
    // Waits until the log holds the text; false after the timeout or if the process ended.
    [[nodiscard]] bool waitForLog(const QString &text, int timeoutMs = 15000);
    // Waits for the API's "Listening on port" line; its port, or 0.
    quint16 waitForListeningPort(int timeoutMs = 15000);
    // Sends the signal and waits for the end; the exit code, or -1 if it did not exit normally.
    int stop(int signal);

    QString root() const { return m_root; }
    QString makerFolder() const;
    QString logFilePath() const;
    QString settingsFilePath() const;
    QString logText() const;
    QByteArray standardError();
    QProcess &process() { return m_process; }

private:
    QString m_root;
    QString m_program;
    QStringList m_arguments;
    UnixUser m_user;
    bool m_asUser = false;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_standardError;
};

} // namespace HelperTest
