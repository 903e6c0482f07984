#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <memory>

#include "helperprocess.h"
#include "testenvironment.h"
#include "testpki.h"

using namespace HelperTest;

namespace {

// Returns what the tool wrote to standard output; error output and exit code are not looked at. A
// tool that cannot be started gives an empty array, and one that is still running after 30 seconds
// gives what has arrived by then, so callers must check the content.
QByteArray run(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return QByteArray();
    process.write(input);
    // End of input lets a tool that reads standard input finish: openssl s_client would otherwise
    // keep the connection open and wait until the timeout.
    process.closeWriteChannel();
    process.waitForFinished(30000);
    return process.readAllStandardOutput();
}

// Returns 0 when the log line does not come or cannot be read, which callers treat as a failed
// start and report together with the log.
quint16 listeningPort(HelperProcess &helper)
{
    if (!helper.waitForLog(QStringLiteral("INFO: Listening on port ")))
        return 0;
    // The blank after the digits belongs to the pattern, so a number cut off in a half-written
    // line does not match and is not taken for a shorter port.
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("Listening on port 127\\.0\\.0\\.1:(\\d+) ")).match(helper.logText());
    return quint16(match.captured(1).toUInt());
}

// A failing QVERIFY here marks the test as failed but returns from this helper only, and the
// caller goes on. The file is closed by its destructor, so the content is written out before the
// helper process is started.
void writeSettings(HelperProcess &helper, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(helper.settingsFilePath()).path());
    QFile file(helper.settingsFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// The real executable, asked by the tools an administrator or a developer would use.
class TestApiProcess : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each data row. Replacing the pointer deletes the previous
    // temporary directory, so nothing that outlives a row may live in it.
    void init();
    void curlSeesTheApiAnswers_data();
    void curlSeesTheApiAnswers();
    void tlsWithTheWholeChain();
    void takenPortsAreSkipped();

private:
    std::unique_ptr<QTemporaryDir> m_root;
};

void TestApiProcess::init()
{
    m_root = std::make_unique<QTemporaryDir>(testRoot() + QLatin1String("/run-XXXXXX"));
}

void TestApiProcess::curlSeesTheApiAnswers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("version") << QStringList {QStringLiteral("/api/v1/version")}
                             << QByteArray(
                                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                    "Access-Control-Allow-Origin: *\r\nX-Powered-By: Kestrovia\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n3E\r\n"
                                    "{\"version\": {\"apiMax\": 1, \"version\": \"1.2.1\", \"build\": \"362\"}}\r\n"
                                    "0\r\n\r\n");
    QTest::newRow("preflight")
        << QStringList {QStringLiteral("/api/v1/launch"), QStringLiteral("-X"), QStringLiteral("OPTIONS"),
                        QStringLiteral("-H"), QStringLiteral("Origin: https://app.kestrovia.example")}
        << QByteArray("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: https://app.kestrovia.example\r\n"
                      "Access-Control-Allow-Methods: PUT, POST, GET, OPTIONS\r\nAccess-Control-Max-Age: 30\r\n"
                      "Access-Control-Allow-Headers: content-type, accept\r\nTransfer-Encoding: chunked\r\n\r\n");
    QTest::newRow("405") << QStringList {QStringLiteral("/api/v1/tasks"), QStringLiteral("-X"),
                                         QStringLiteral("DELETE")}
                         << QByteArray(
                                "HTTP/1.1 405 Method Not Allowed\r\nAccess-Control-Allow-Origin: *\r\n"
                                "Access-Control-Allow-Methods: PUT, GET, OPTIONS\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "16\r\n405 Method Not Allowed\r\n0\r\n\r\n");
    QTest::newRow("404") << QStringList {QStringLiteral("/api/v1")}
                         << QByteArray("HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\nD\r\n404 Not Found\r\n0\r\n\r\n");
    QTest::newRow("crash without the diagnostic is 404")
        << QStringList {QStringLiteral("/api/v1/crash")}
        << QByteArray("HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\n"
                      "Transfer-Encoding: chunked\r\n\r\nD\r\n404 Not Found\r\n0\r\n\r\n");
    QTest::newRow("control panel") << QStringList {QStringLiteral("/")} << QByteArray();
}

void TestApiProcess::curlSeesTheApiAnswers()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);

    static std::unique_ptr<HelperProcess> helper;
    static quint16 port = 0;
    if (!helper) {
        helper = std::make_unique<HelperProcess>(testRoot());
        QVERIFY(helper->start());
        port = listeningPort(*helper);
        QVERIFY2(port != 0, qPrintable(helper->logText()));
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port) + arguments.takeFirst();
    const QByteArray answer = run(QStringLiteral("curl"),
                                  QStringList {QStringLiteral("-si"), QStringLiteral("--raw"), QStringLiteral("-H"),
                                               QStringLiteral("X-Kestrovia-Client: curl"), url}
                                      + arguments);
    if (expected.isEmpty()) {
        // The control panel's page from the document root beside the executable.
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"),
                 answer.constData());
        QVERIFY(answer.contains("panel.js"));
    } else {
        QCOMPARE(answer, expected);
    }
}

void TestApiProcess::tlsWithTheWholeChain()
{
    const Certificate root = createCertificateAuthority(QStringLiteral("Kestrovia Process Test Root"));
    const Certificate issuing = issueCertificate(root, QStringLiteral("Kestrovia Process Test Issuing CA"), {}, {},
                                                 true);
    const Certificate server = issueCertificate(issuing, QStringLiteral("*.helper.kestrovia.example"),
                                                {QStringLiteral("*.helper.kestrovia.example"),
                                                 QStringLiteral("helper.kestrovia.example"),
                                                 QStringLiteral("localhost")},
                                                {QStringLiteral("127.0.0.1")});
    const QString pemFile = m_root->filePath(QStringLiteral("listener.pem"));
    const QString rootFile = m_root->filePath(QStringLiteral("root.pem"));
    QVERIFY(writePemFile(pemFile, {server.keyPem, server.certificatePem, issuing.certificatePem, root.certificatePem}));
    QVERIFY(writePemFile(rootFile, {root.certificatePem}));

    HelperProcess helper(m_root->path());
    writeSettings(helper, "[config]\ntlsCertificateFile=" + pemFile.toUtf8() + "\n");
    QVERIFY(helper.start());
    const quint16 port = listeningPort(helper);
    QVERIFY2(port != 0, qPrintable(helper.logText()));

    const QString output = QString::fromUtf8(
        run(QStringLiteral("openssl"),
            {QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(port),
             QStringLiteral("-servername"), QStringLiteral("localhost"), QStringLiteral("-showcerts"),
             QStringLiteral("-CAfile"), rootFile, QStringLiteral("-verify_return_error")}));
    QCOMPARE(output.count(QLatin1String("-----BEGIN CERTIFICATE-----")), 3);
    QVERIFY2(output.contains(QLatin1String("Verify return code: 0 (ok)")), qPrintable(output));
    QVERIFY(output.contains(QLatin1String("CN = Kestrovia Process Test Issuing CA")));

    const QByteArray body = run(QStringLiteral("curl"),
                                {QStringLiteral("-s"), QStringLiteral("--cacert"), rootFile,
                                 QStringLiteral("https://localhost:%1/api/v1/version").arg(port)});
    QCOMPARE(body, QByteArray(R"({"version": {"apiMax": 1, "version": "1.2.1", "build": "362"}})"));
    QCOMPARE(helper.stop(SIGTERM), 0);
}

void TestApiProcess::takenPortsAreSkipped()
{
    // The first two ports of the test's own range are busy; a port of it that this test cannot
    // take is in use by someone else: busy all the same.
    const PortBlock range = portRange();
    QTcpServer first;
    QTcpServer second;
    // The result of listen() does not matter, since a failure means that the port is busy anyway.
    Q_UNUSED(first.listen(QHostAddress::LocalHost, range.first));
    Q_UNUSED(second.listen(QHostAddress::LocalHost, quint16(range.first + 1)));
    int expectedPort = 0;
    for (int port = range.first + 2; port <= range.last && !expectedPort; ++port) {
        // The probe lives for one pass of the loop, so the port it found is released again before
        // the helper starts.
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port)))
            expectedPort = port;
    }
    if (!expectedPort)
        QSKIP("Every port of the range is in use on this machine");

    HelperProcess helper(m_root->path());
    QVERIFY(helper.start());
    const quint16 port = listeningPort(helper);
    // Normally the first free port found above (the range is this test's); a program elsewhere on
    // the machine may take or free ports meanwhile, so what holds always is the order of the attempts.
    if (port != expectedPort)
        qWarning("Expected port %d, got %d: ports of the range changed hands meanwhile", expectedPort, int(port));
    const QString log = helper.logText();
    // Ports are tried upwards without gaps until one works. If the range starts at 24000 and the
    // helper ends on 24002, that makes 24002 - 24000 + 1 = 3 attempts.
    QCOMPARE(log.count(QLatin1String("INFO: Trying port ")), port - range.first + 1);
    for (int tried = range.first; tried <= port; ++tried)
        QVERIFY(log.contains(QStringLiteral("INFO: Trying port 127.0.0.1:%1 \n").arg(tried)));
    QCOMPARE(log.count(QLatin1String("INFO: Listening on port ")), 1);
    QVERIFY(log.contains(QStringLiteral("INFO: Listening on port 127.0.0.1:%1 \n").arg(port)));
    if (port == range.first + 2)
        QCOMPARE(log.count(QLatin1String("INFO: Trying port ")), 3);
    QCOMPARE(helper.stop(SIGTERM), 0);
}

HELPER_TEST_MAIN(TestApiProcess)

#include "tst_apiprocess.moc"
