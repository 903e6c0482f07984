#include <windows.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"

using namespace HelperTest;

namespace {

const QByteArray pageOrigin = "https://app.kestrovia.example";

struct Answer
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One request on a connection of its own (plain HTTP: the helper listens without TLS when no
// certificate file is configured), the chunked answer decoded.
Answer exchange(quint16 port, const QByteArray &request, int timeoutMs = 30000)
{
    Answer answer;
    // The event loop runs meanwhile: the test's own web site answers the helper's downloads.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs))
        return answer;
    socket.write(request);
    QByteArray bytes;
    [[maybe_unused]] const bool ended = QTest::qWaitFor(
        [&] {
            bytes += socket.readAll();
            return socket.state() != QAbstractSocket::ConnectedState;
        },
        timeoutMs);
    bytes += socket.readAll();
    const int headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return answer;
    answer.head = bytes.left(headEnd);
    answer.status = answer.head.mid(9, 3).toInt();
    QByteArray body = bytes.mid(headEnd + 4);
    if (answer.head.toLower().contains("transfer-encoding: chunked")) {
        QByteArray decoded;
        for (;;) {
            const int lineEnd = body.indexOf("\r\n");
            bool ok = false;
            const int size = body.left(lineEnd).toInt(&ok, 16);
            if (lineEnd < 0 || !ok || size == 0)
                break;
            decoded += body.mid(lineEnd + 2, size);
            body = body.mid(lineEnd + 2 + size + 2);
        }
        body = decoded;
    }
    answer.body = body;
    return answer;
}

QString logText()
{
    return QString::fromUtf8(readFile(QDir::homePath() + QLatin1String("/AppData/Roaming/Kestrovia/helper.log")));
}

bool processRuns(qint64 pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return false;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

} // namespace

// The real helper executable (with the test key) under Windows: start, the version document, a
// launch from a manifest and a signed ZIP package on a local HTTP server holding a Windows console
// program, its output in the task status, heartbeats, the kill of the task once they stop (a
// console program has no window to be asked to close), and an orderly end on WM_CLOSE.
class TestWindowsLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void versionDocument();
    void launchSuperviseAndKill();

private:
    Answer get(const QByteArray &target);
    Answer launch(const QString &taskId, int heartbeat);
    QList<qint64> taskPids() const;

    std::unique_ptr<HttpServer> m_site;
    QMap<QString, HttpResponse> m_routes;
    QProcess m_helper;
    quint16 m_port = 0;
    QString m_md5;
};

void TestWindowsLaunch::initTestCase()
{
    const QByteArray program = readFile(QStringLiteral(HELPER_CHILD_PROGRAM));
    QVERIFY(!program.isEmpty());
    const QString packagePath = testRoot() + QLatin1String("/demo.zip");
    QVERIFY(writeZip(packagePath, {ZipEntry {"bin/childprogram.exe", program, 1, false}}));
    const QByteArray package = readFile(packagePath);
    m_md5 = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex());
    const QString signature = QString::fromLatin1(
        signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), package).toHex());
    QVERIFY(!signature.isEmpty());
    const QByteArray manifest
        = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n  <app name=\"Demo\">"
                         "<target os=\"windows\"><url>packages/demo.zip</url><md5>%1</md5><signature>%2</signature>"
                         "<archiveType>zip</archiveType><executableName>bin/childprogram.exe</executableName></target>"
                         "</app>\n</helper>\n")
              .arg(m_md5, signature)
              .toUtf8();
    m_routes.insert(QStringLiteral("/apps/manifest.xml"), HttpResponse::ok(manifest, "application/xml"));
    m_routes.insert(QStringLiteral("/apps/packages/demo.zip"), HttpResponse::ok(package, "application/zip"));
    m_site = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    QVERIFY(m_site->start());

    // The settings in the registry, as the installer and the control panel write them.
    QSettings settings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Kestrovia\\Helper"), QSettings::NativeFormat);
    settings.setValue(QStringLiteral("config/logLevel"), 5);
    settings.sync();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTROVIA_HELPER_ALLOWED_ORIGINS"), QString::fromLatin1(pageOrigin));
    m_helper.setProcessEnvironment(environment);
    m_helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_helper.start(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH), QStringList());
    QVERIFY(m_helper.waitForStarted());
    static const QRegularExpression listening(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \r?\n"));
    QTRY_VERIFY_WITH_TIMEOUT(listening.match(logText()).hasMatch(), 30000);
    m_port = quint16(listening.match(logText()).captured(1).toUInt());
    QCOMPARE(m_port, portRange().first);
}

void TestWindowsLaunch::cleanupTestCase()
{
    for (const qint64 pid : taskPids()) {
        if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
            ::TerminateProcess(process, 9);
            ::CloseHandle(process);
        }
    }
    if (m_helper.state() == QProcess::NotRunning)
        return;
    // QProcess::terminate sends WM_CLOSE to the program's windows: the helper ends in order.
    m_helper.terminate();
    QVERIFY(m_helper.waitForFinished(20000));
    QCOMPARE(m_helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_helper.exitCode(), 0);
    QVERIFY(logText().contains(QLatin1String("INFO: Termination signal: ending")));
}

QList<qint64> TestWindowsLaunch::taskPids() const
{
    QList<qint64> pids;
    for (const QByteArray &line : readFile(QDir::tempPath() + QLatin1String("/task-pids")).split('\n')) {
        if (line.trimmed().toLongLong() > 0)
            pids.append(line.trimmed().toLongLong());
    }
    return pids;
}

Answer TestWindowsLaunch::get(const QByteArray &target)
{
    return exchange(m_port,
                    "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port)
                        + "\r\nOrigin: " + pageOrigin + "\r\nConnection: close\r\n\r\n");
}

Answer TestWindowsLaunch::launch(const QString &taskId, int heartbeat)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"), m_site->url(QStringLiteral("/apps/manifest.xml")).toString());
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Demo"));
    form.addQueryItem(QStringLiteral("cla"), QStringLiteral("run one two"));
    form.addQueryItem(QStringLiteral("taskId"), taskId);
    form.addQueryItem(QStringLiteral("heartbeat"), QString::number(heartbeat));
    const QByteArray body = form.toString(QUrl::FullyEncoded).toLatin1();
    return exchange(m_port,
                    "POST /api/v1/launch HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\nOrigin: "
                        + pageOrigin + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void TestWindowsLaunch::versionDocument()
{
    // A native tool of this user names itself; the peer check finds this process in the TCP table.
    const Answer answer = exchange(m_port,
                                   "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "X-Kestrovia-Client: test\r\nConnection: close\r\n\r\n");
    QCOMPARE(answer.status, 200);
    const QJsonObject version = QJsonDocument::fromJson(answer.body).object();
    QVERIFY2(!version.isEmpty(), answer.body.constData());
    QVERIFY2(answer.body.contains("1.2.1"), answer.body.constData());
}

void TestWindowsLaunch::launchSuperviseAndKill()
{
    const Answer launched = launch(QStringLiteral("win-task"), 2);
    QCOMPARE(launched.status, 200);
    QCOMPARE(launched.body, QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"win-task\"}}"));

    QJsonObject status;
    QTRY_VERIFY_WITH_TIMEOUT((status = QJsonDocument::fromJson(get("/api/v1/tasks/win-task").body).object())
                                 .value(QStringLiteral("stdout"))
                                 .toString()
                                 .contains(QLatin1String("on-stderr")),
                             20000);
    QCOMPARE(status.value(QStringLiteral("running")).toBool(), true);
    QCOMPARE(status.value(QStringLiteral("stdout")).toString(), QStringLiteral("hello-windows one two\non-stderr\n"));
    const QString expected = QDir::toNativeSeparators(QDir::tempPath()) + QLatin1String("\\com.kestrovia.helper");
    QVERIFY2(QDir::toNativeSeparators(status.value(QStringLiteral("filename")).toString())
                 .contains(QLatin1String("\\KestroviaHelper_Demo\\checksum_") + m_md5
                           + QLatin1String("\\bin\\childprogram.exe")),
             qPrintable(status.value(QStringLiteral("filename")).toString() + QLatin1String(" ") + expected));
    QCOMPARE(taskPids().size(), 1);
    const qint64 pid = taskPids().first();

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        QCOMPARE(get("/api/v1/tasks/win-task/heartbeat").status, 200);
        QTest::qWait(500);
    }
    QVERIFY(processRuns(pid));

    // Without heartbeats it is asked to stop; a console program has no window to close, so once
    // the grace is over it is killed (with code 0, its children with 1).
    QTRY_VERIFY_WITH_TIMEOUT(QJsonDocument::fromJson(get("/api/v1/tasks/win-task").body)
                                 .object()
                                 .value(QStringLiteral("terminated"))
                                 .toBool(),
                             30000);
    const QJsonObject ended = QJsonDocument::fromJson(get("/api/v1/tasks/win-task").body).object();
    QCOMPARE(ended.value(QStringLiteral("heartbeatFailure")).toBool(), true);
    QCOMPARE(ended.value(QStringLiteral("running")).toBool(), false);
    QTRY_VERIFY_WITH_TIMEOUT(!processRuns(pid), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(get("/api/v1/tasks/win-task").status, 404, 20000);
}

HELPER_TEST_MAIN(TestWindowsLaunch)
#include "tst_windowslaunch.moc"
