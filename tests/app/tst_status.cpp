#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

#include "foreignsocket.h"
#include "helperprocess.h"
#include "rawhttpclient.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "unixuser.h"

using namespace HelperTest;

namespace {

struct StatusRun
{
    int exitCode = -1;
    QByteArray output;
    QByteArray error;
};

// kestrovia-helper with the arguments, in the environment of the helper (running or not).
StatusRun runStatus(HelperProcess &helper, const QStringList &arguments = {QStringLiteral("--status")})
{
    QProcess process;
    process.setProcessEnvironment(helper.environment());
    process.start(HelperProcess::defaultProgram(), arguments);
    StatusRun run;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.error = process.readAllStandardError();
    return run;
}

QJsonObject statusDocument(HelperProcess &helper)
{
    const StatusRun run = runStatus(helper, {QStringLiteral("--status"), QStringLiteral("--json")});
    return run.exitCode == 0 ? QJsonDocument::fromJson(run.output).object() : QJsonObject();
}

QString lockPath(const HelperProcess &helper)
{
    return helper.root() + QLatin1String("/runtime/kestrovia-helper.lock");
}

QString runtimePath(const HelperProcess &helper)
{
    return helper.root() + QLatin1String("/runtime/kestrovia-helper.json");
}

QJsonObject setting(const QJsonObject &document, const QString &key)
{
    for (const QJsonValue &value : document.value(QStringLiteral("settings")).toArray()) {
        if (value.toObject().value(QStringLiteral("key")).toString() == key)
            return value.toObject();
    }
    return QJsonObject();
}

QStringList keysOf(const QJsonObject &object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// One update for this platform, newer than the running build.
const QByteArray feed
    = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\" "
      "xmlns:ks=\"https://kestrovia.example/xml-namespaces/helper\">"
      "<channel><item ks:type=\"update\"><title>Kestrovia Helper 1.2.2</title>"
      "<enclosure url=\"https://updates.kestrovia.example/helper-1.2.2.deb\" sparkle:os=\"linux\" "
      "sparkle:version=\"363\" length=\"1000\" sparkle:dsaSignature=\"01\"/></item></channel></rss>\n";

} // namespace

// kestrovia-helper --status against the real helper: it finds this user's helper through the
// instance lock and the runtime file beside it, asks the API as a native tool and prints what it
// says; exit 0 when a helper answers, 3 when none runs, 1 when one runs but cannot be asked. It never
// starts a helper nor touches the lock.
class TestStatus : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void runningHelperAnswers();
    void overTls();
    void noHelper_data();
    void noHelper();
    void helperWithoutPort();
    void listenerThatNeverAnswers();
    void portOfAnotherUser();

private:
    std::unique_ptr<QTemporaryDir> m_root;
};

void TestStatus::init()
{
    m_root = std::make_unique<QTemporaryDir>(testRoot() + QLatin1String("/status-XXXXXX"));
    QVERIFY(m_root->isValid());
}

void TestStatus::runningHelperAnswers()
{
    HttpServer updates([](const HttpRequest &) { return HttpResponse::ok(feed, "application/xml"); });
    QVERIFY(updates.start());
    HelperProcess helper(m_root->path());
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_ALLOWED_ORIGINS"),
                                QStringLiteral("https://app.kestrovia.example kestrovia.example"));
    // A feed behind a password, which support must not be shown.
    QUrl feedUrl = updates.url(QStringLiteral("/release.xml"));
    feedUrl.setUserInfo(QStringLiteral("reader:s3cret"));
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_UPDATE_URL"), feedUrl.toString());
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_UPDATE_INTERVAL"), QStringLiteral("1"));
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_TIMINGS"),
                                QString::fromLatin1(TestTimings::text())
                                    + QLatin1String(",minimumUpdateInterval=1000"));
    QVERIFY(writeFile(helper.settingsFilePath(), "[config]\nlogLevel=4\n"));
    // The system's defaults, for keys the user's file lacks.
    const QString systemFolder = m_root->filePath(QStringLiteral("xdg"));
    QVERIFY(writeFile(systemFolder + QLatin1String("/Kestrovia/Helper.conf"),
                      "[config]\nbetaBuilds=true\nlogLevel=6\n"));
    helper.environment().insert(QStringLiteral("XDG_CONFIG_DIRS"), systemFolder);
    // And the administrator's, which wins over everything.
    const QString policy = m_root->filePath(QStringLiteral("policy.conf"));
    QVERIFY(writeFile(policy, "[config]\ncacheLimitMiB=512\n"));
    QVERIFY(QFile::setPermissions(policy, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_POLICY_FILE"), policy);
    QVERIFY(helper.start());
    const quint16 port = helper.waitForListeningPort();
    QVERIFY(port != 0);

    // The runtime file: this helper's alone, whole, naming its listener.
    QTRY_VERIFY(QFileInfo::exists(runtimePath(helper)));
    QCOMPARE(fileMode(runtimePath(helper)), 0600);
    const QJsonObject runtime = QJsonDocument::fromJson(readFile(runtimePath(helper))).object();
    QCOMPARE(keysOf(runtime), QStringList({"pid", "port", "scheme", "startTime"}));
    QCOMPARE(runtime.value(QStringLiteral("pid")).toInt(), int(helper.process().processId()));
    QCOMPARE(runtime.value(QStringLiteral("port")).toInt(), int(port));
    QCOMPARE(runtime.value(QStringLiteral("scheme")).toString(), QStringLiteral("http"));

    // A page of another site tries to launch.
    const QByteArray refused = "GET /api/v1/launch?url=https%3A%2F%2Fuser%3Asecret%40x.example%2Fm.xml HTTP/1.1\r\n"
                               "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n";
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(port, refused)).status, 403);
    QVERIFY(helper.waitForLog(
        QStringLiteral("WARN: Refused GET /api/v1/launch from origin https://evil.example: origin not allowed \n")));
    // The first update check has ended, with an offer.
    QJsonObject document;
    QTRY_COMPARE_WITH_TIMEOUT((document = statusDocument(helper))
                                  .value(QStringLiteral("updateCheck"))
                                  .toObject()
                                  .value(QStringLiteral("result"))
                                  .toString(),
                              QStringLiteral("update available"), 15000);

    const QString logBefore = helper.logText();
    const QByteArray lockBefore = readFile(lockPath(helper));
    const StatusRun json = runStatus(helper, {QStringLiteral("--status"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    QVERIFY(!json.output.contains("s3cret"));
    document = QJsonDocument::fromJson(json.output).object();
    QCOMPARE(keysOf(document),
             QStringList({"allowedOrigins", "build", "environment", "executable", "ignoredOrigins", "installation",
                          "listener", "pid", "policy", "refusals", "settings", "startTime", "tasks", "updateCheck",
                          "uptimeSeconds", "version"}));
    QCOMPARE(document.value(QStringLiteral("version")).toString(), QStringLiteral("1.2.1"));
    QCOMPARE(document.value(QStringLiteral("build")).toString(), QStringLiteral("362"));
    QCOMPARE(document.value(QStringLiteral("pid")).toInt(), int(helper.process().processId()));
    QCOMPARE(document.value(QStringLiteral("executable")).toString(),
             QFileInfo(HelperProcess::defaultProgram()).absoluteFilePath());
    QCOMPARE(document.value(QStringLiteral("installation")).toString(), QStringLiteral("per-machine"));
    QCOMPARE(document.value(QStringLiteral("startTime")).toString(),
             runtime.value(QStringLiteral("startTime")).toString());
    QVERIFY(document.value(QStringLiteral("uptimeSeconds")).toInt() >= 0);
    const QJsonObject listener = document.value(QStringLiteral("listener")).toObject();
    QCOMPARE(listener.value(QStringLiteral("scheme")).toString(), QStringLiteral("http"));
    QCOMPARE(listener.value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(listener.value(QStringLiteral("port")).toInt(), int(port));
    QCOMPARE(document.value(QStringLiteral("allowedOrigins")).toArray(), QJsonArray({"https://app.kestrovia.example"}));
    QCOMPARE(document.value(QStringLiteral("ignoredOrigins")).toArray(), QJsonArray({"kestrovia.example"}));

    // Each value in force with where it comes from.
    const auto expectSetting = [&](const QString &key, const QString &value, const QString &source) {
        const QJsonObject entry = setting(document, key);
        QCOMPARE(keysOf(entry), QStringList({"key", "source", "value"}));
        QCOMPARE(entry.value(QStringLiteral("value")).toString(), value);
        QCOMPARE(entry.value(QStringLiteral("source")).toString(), source);
    };
    expectSetting(QStringLiteral("config/allowedOrigins"),
                  QStringLiteral("https://app.kestrovia.example kestrovia.example"), QStringLiteral("environment"));
    expectSetting(QStringLiteral("config/updateInterval"), QStringLiteral("1"), QStringLiteral("environment"));
    feedUrl.setPassword(QString());
    expectSetting(QStringLiteral("config/updateUrl"), feedUrl.toString(), QStringLiteral("environment"));
    expectSetting(QStringLiteral("config/logLevel"), QStringLiteral("4"), QStringLiteral("user file"));
    expectSetting(QStringLiteral("config/betaBuilds"), QStringLiteral("true"), QStringLiteral("system file"));
    expectSetting(QStringLiteral("config/disableCrashReports"), QStringLiteral("false"), QStringLiteral("default"));
    expectSetting(QStringLiteral("config/cacheLimitMiB"), QStringLiteral("512"), QStringLiteral("policy"));
    expectSetting(QStringLiteral("config/disableControlPanel"), QStringLiteral("false"), QStringLiteral("default"));
    const QJsonObject policyState = document.value(QStringLiteral("policy")).toObject();
    QCOMPARE(keysOf(policyState), QStringList({"file", "problem", "state"}));
    QCOMPARE(policyState.value(QStringLiteral("file")).toString(), policy);
    QCOMPARE(policyState.value(QStringLiteral("state")).toString(), QStringLiteral("in force"));
    expectSetting(QStringLiteral("InstallScope"), QStringLiteral("perMachine"), QStringLiteral("default"));
    bool namesTheVariable = false;
    for (const QJsonValue &value : document.value(QStringLiteral("environment")).toArray()) {
        const QJsonObject variable = value.toObject();
        QCOMPARE(keysOf(variable), QStringList({"value", "variable"}));
        namesTheVariable |= variable.value(QStringLiteral("variable")).toString()
                == QLatin1String("KESTROVIA_HELPER_UPDATE_INTERVAL")
            && variable.value(QStringLiteral("value")).toString() == QLatin1String("1");
    }
    QVERIFY(namesTheVariable);

    const QJsonObject check = document.value(QStringLiteral("updateCheck")).toObject();
    QCOMPARE(keysOf(check), QStringList({"error", "nextCheckSeconds", "offeredVersion", "result", "time"}));
    QCOMPARE(check.value(QStringLiteral("offeredVersion")).toString(), QStringLiteral("363"));
    QCOMPARE(check.value(QStringLiteral("error")).toString(), QString());
    QVERIFY(QDateTime::fromString(check.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs).isValid());
    QVERIFY(check.value(QStringLiteral("nextCheckSeconds")).toInt() <= 1);
    QCOMPARE(document.value(QStringLiteral("tasks")).toArray(), QJsonArray());

    // The refusal, without the query that named a password.
    const QJsonArray refusals = document.value(QStringLiteral("refusals")).toArray();
    QCOMPARE(refusals.size(), 1);
    const QJsonObject refusal = refusals.first().toObject();
    QCOMPARE(keysOf(refusal), QStringList({"count", "kind", "method", "origin", "path", "reason", "time"}));
    QCOMPARE(refusal.value(QStringLiteral("kind")).toString(), QStringLiteral("origin"));
    QCOMPARE(refusal.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    QCOMPARE(refusal.value(QStringLiteral("path")).toString(), QStringLiteral("/api/v1/launch"));
    QCOMPARE(refusal.value(QStringLiteral("origin")).toString(), QStringLiteral("https://evil.example"));
    QCOMPARE(refusal.value(QStringLiteral("reason")).toString(), QStringLiteral("origin not allowed"));
    QCOMPARE(refusal.value(QStringLiteral("count")).toInt(), 1);

    // The same as text for people.
    const StatusRun text = runStatus(helper);
    QCOMPARE(text.exitCode, 0);
    QCOMPARE(text.error, QByteArray());
    const QString output = QString::fromUtf8(text.output);
    QVERIFY(!output.contains(QLatin1String("s3cret")));
    QVERIFY2(output.startsWith(QLatin1String("Kestrovia Helper 1.2.1 (build 362) is running.\n")), qPrintable(output));
    for (const QString &part :
         {QStringLiteral("Process          %1, started ").arg(helper.process().processId()),
          QStringLiteral("Address          http://127.0.0.1:%1\n").arg(port),
          QStringLiteral("Allowed origins  https://app.kestrovia.example (and the helper's own pages)\n"),
          QStringLiteral("Ignored entries  kestrovia.example (no origins: they allow nothing)\n"),
          QStringLiteral("  config/logLevel  "), QStringLiteral("  KESTROVIA_HELPER_UPDATE_INTERVAL=1\n"),
          QStringLiteral("\nSettings (policy file %1: in force)\n").arg(policy),
          QStringLiteral(": update available, version 363; next check in "), QStringLiteral("\nTasks: none\n"),
          QStringLiteral("  origin  GET /api/v1/launch from https://evil.example: origin not allowed\n")}) {
        QVERIFY2(output.contains(part), qPrintable(part + QLatin1String("\nnot in\n") + output));
    }
    QVERIFY(QRegularExpression(QStringLiteral("  config/logLevel +4 +user file\n")).match(output).hasMatch());

    // Asking left no trace in the log (the update checks go on meanwhile) and the lock as it was.
    QStringList added = helper.logText().mid(logBefore.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : qAsConst(added))
        QVERIFY2(line.contains(QLatin1String("update")) || line.contains(QLatin1String("service timer")),
                 qPrintable(line));
    QCOMPARE(readFile(lockPath(helper)), lockBefore);

    // The runtime file goes with the helper.
    QCOMPARE(helper.stop(SIGTERM), 0);
    QVERIFY(!QFileInfo::exists(runtimePath(helper)));
    QCOMPARE(runStatus(helper).exitCode, 3);
}

void TestStatus::overTls()
{
    // A certificate the system does not trust: the peer is told by the kernel, not by a certificate.
    const Certificate root = createCertificateAuthority(QStringLiteral("Kestrovia Status Root"));
    const QString pem = m_root->filePath(QStringLiteral("listener.pem"));
    const Certificate listener = issueCertificate(root, QStringLiteral("localhost"));
    QVERIFY(writePemFile(pem, {listener.keyPem, listener.certificatePem, root.certificatePem}));
    HelperProcess helper(m_root->path());
    QVERIFY(writeFile(helper.settingsFilePath(), "[config]\ntlsCertificateFile=" + QFile::encodeName(pem) + "\n"));
    QVERIFY(helper.start());
    const quint16 port = helper.waitForListeningPort();
    QVERIFY(port != 0);
    QTRY_VERIFY(QFileInfo::exists(runtimePath(helper)));

    const QJsonObject document = statusDocument(helper);
    const QJsonObject address = document.value(QStringLiteral("listener")).toObject();
    QCOMPARE(address.value(QStringLiteral("scheme")).toString(), QStringLiteral("https"));
    QCOMPARE(address.value(QStringLiteral("port")).toInt(), int(port));
    QCOMPARE(setting(document, QStringLiteral("config/tlsCertificateFile")).value(QStringLiteral("source")).toString(),
             QStringLiteral("user file"));
    QVERIFY(runStatus(helper).output.contains(
        QStringLiteral("Address          https://127.0.0.1:%1\n").arg(port).toUtf8()));
    QCOMPARE(helper.stop(SIGTERM), 0);
}

void TestStatus::noHelper_data()
{
    QTest::addColumn<QString>("left");
    QTest::newRow("nothing left") << QString();
    QTest::newRow("lock and runtime file of a helper that was killed") << QStringLiteral("killed");
    QTest::newRow("lock and runtime file naming a live program that is no helper") << QStringLiteral("other program");
}

void TestStatus::noHelper()
{
    QFETCH(QString, left);
    HelperProcess helper(m_root->path());
    QProcess other;
    if (left == QLatin1String("killed")) {
        QVERIFY(helper.start());
        QVERIFY(helper.waitForListeningPort() != 0);
        QTRY_VERIFY(QFileInfo::exists(runtimePath(helper)));
        QCOMPARE(helper.stop(SIGKILL), -1);
    } else if (left == QLatin1String("other program")) {
        other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(other.waitForStarted());
        const QByteArray pid = QByteArray::number(other.processId());
        QVERIFY(writeFile(lockPath(helper), pid + "\nsleep\n" + QSysInfo::machineHostName().toUtf8() + '\n'));
        QVERIFY(writeFile(runtimePath(helper),
                          "{\"pid\":" + pid
                              + ",\"port\":1,\"scheme\":\"http\",\"startTime\":\"2030-01-01T00:00:00.000Z\"}\n"));
    }
    const QByteArray lockBefore = readFile(lockPath(helper));
    const QByteArray runtimeBefore = readFile(runtimePath(helper));
    QCOMPARE(lockBefore.isEmpty(), left.isEmpty());
    QCOMPARE(runtimeBefore.isEmpty(), left.isEmpty());

    const StatusRun text = runStatus(helper);
    QCOMPARE(text.exitCode, 3);
    QVERIFY2(text.output.startsWith("Kestrovia Helper is not running for this user"), text.output.constData());
    QCOMPARE(text.error, QByteArray());
    const StatusRun json = runStatus(helper, {QStringLiteral("--status"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 3);
    QCOMPARE(json.output, QByteArray());
    QVERIFY2(json.error.startsWith("Kestrovia Helper is not running for this user"), json.error.constData());
    // Left exactly as it was, and no helper was started.
    QCOMPARE(readFile(lockPath(helper)), lockBefore);
    QCOMPARE(readFile(runtimePath(helper)), runtimeBefore);
    QCOMPARE(QFileInfo::exists(helper.logFilePath()), left == QLatin1String("killed"));
    if (other.state() != QProcess::NotRunning) {
        other.kill();
        other.waitForFinished();
    }
}

void TestStatus::helperWithoutPort()
{
    // The one port of its range is taken: the helper runs and waits for a port.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    HelperProcess helper(m_root->path());
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_PORT_RANGE"), QString::number(taken.serverPort()));
    QVERIFY(helper.start());
    QVERIFY(helper.waitForLog(QStringLiteral("-- trying again every")));

    const StatusRun run = runStatus(helper);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.output, QByteArray());
    QVERIFY2(run.error.startsWith(QStringLiteral("Kestrovia Helper is running for this user (process %1) but cannot be "
                                                 "asked: its API is not listening")
                                      .arg(helper.process().processId())
                                      .toUtf8()),
             run.error.constData());
    QCOMPARE(helper.stop(SIGTERM), 0);
}

void TestStatus::listenerThatNeverAnswers()
{
    HelperProcess helper(m_root->path());
    QVERIFY(helper.start());
    QVERIFY(helper.waitForListeningPort() != 0);
    QTRY_VERIFY(QFileInfo::exists(runtimePath(helper)));

    // The runtime file names a listener of this user that takes the connection and says nothing.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QJsonObject runtime = QJsonDocument::fromJson(readFile(runtimePath(helper))).object();
    runtime.insert(QStringLiteral("port"), int(silent.serverPort()));
    QVERIFY(writeFile(runtimePath(helper), QJsonDocument(runtime).toJson()));

    QProcess status;
    QProcessEnvironment environment = helper.environment();
    environment.insert(QStringLiteral("KESTROVIA_HELPER_TIMINGS"),
                       environment.value(QStringLiteral("KESTROVIA_HELPER_TIMINGS"))
                           + QLatin1String(",statusAnswer=500"));
    status.setProcessEnvironment(environment);
    status.start(HelperProcess::defaultProgram(), {QStringLiteral("--status")});
    QVERIFY(silent.waitForNewConnection(10000));
    const std::unique_ptr<QTcpSocket> connection(silent.nextPendingConnection());
    QVERIFY(connection);
    QVERIFY(status.waitForFinished(10000));
    QCOMPARE(status.exitStatus(), QProcess::NormalExit);
    QCOMPARE(status.exitCode(), 1);
    QCOMPARE(status.readAllStandardOutput(), QByteArray());
    QCOMPARE(QString::fromUtf8(status.readAllStandardError()),
             QStringLiteral("Kestrovia Helper is running for this user (process %1) but cannot be asked: no answer "
                            "within 0.5 s.\n")
                 .arg(helper.process().processId()));
    // It had sent its request and waited for the answer.
    QVERIFY(connection->bytesAvailable() > 0 || connection->waitForReadyRead(1000));
    QVERIFY(connection->readAll().startsWith("GET /api/v1/diagnostics HTTP/1.1\r\n"));
    QCOMPARE(helper.stop(SIGTERM), 0);
}

void TestStatus::portOfAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("Acting as another user needs root");
    UnixUser other;
    QVERIFY(UnixUser::add(QStringLiteral("kesstatus") + QString::number(QCoreApplication::applicationPid()), &other));
    const auto removeUser = qScopeGuard([&] { QVERIFY(other.remove()); });
    HelperProcess helper(m_root->path());
    QVERIFY(helper.start());
    QVERIFY(helper.waitForListeningPort() != 0);
    QTRY_VERIFY(QFileInfo::exists(runtimePath(helper)));

    // The runtime file names a port where another user's program listens (and never answers): it
    // is not asked, whatever it would say.
    const auto foreign = ForeignSocket::listen(other.uid, other.gid, QHostAddress::LocalHost);
    QVERIFY(foreign && foreign->port() != 0);
    QJsonObject runtime = QJsonDocument::fromJson(readFile(runtimePath(helper))).object();
    runtime.insert(QStringLiteral("port"), int(foreign->port()));
    QVERIFY(writeFile(runtimePath(helper), QJsonDocument(runtime).toJson()));
    const StatusRun run = runStatus(helper);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.error.contains(QStringLiteral("http://127.0.0.1:%1 is held by another user's program (uid %2)")
                                    .arg(foreign->port())
                                    .arg(other.uid)
                                    .toUtf8()),
             run.error.constData());
    QCOMPARE(helper.stop(SIGTERM), 0);
}

HELPER_TEST_MAIN(TestStatus)

#include "tst_status.moc"
