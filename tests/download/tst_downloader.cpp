#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "logger.h"
#include "paths.h"
#include "downloader.h"
#include "installerdownload.h"
#include "logcapture.h"
#include "networkaccessmanager.h"
#include "releasenotesdownload.h"
#include "replyfilewriter.h"
#include "stalltimeout.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"

using namespace HelperTest;
using KesHelper::DownloadJob;
using KesHelper::DownloadResult;
using KesHelper::Downloader;
using KesHelper::InstallerDownload;
using KesHelper::ReleaseNotesDownload;

namespace {

// A client as the launch pipeline is one: it keeps what its jobs reported.
class RecordingClient final : public QObject
{
    Q_OBJECT

public:
    struct Call
    {
        bool success;
        QString errorString;
        QString filePath;
        QByteArray data;
        QByteArray sha256;
        bool bodyTooLarge;
    };

    explicit RecordingClient(const QString &id)
        : m_id(id)
    {
    }

    void record(const DownloadResult &result)
    {
        calls.append({result.succeeded(), result.errorString, result.filePath, result.body, result.sha256,
                      result.outcome == DownloadResult::BodyTooLarge});
        if (onComplete)
            onComplete();
    }

    QString id() const { return m_id; }

    QList<Call> calls;
    std::function<void()> onComplete;

private:
    QString m_id;
};

QByteArray packageBody(int size)
{
    QByteArray body;
    body.reserve(size);
    for (int i = 0; body.size() < size; ++i)
        body += "line " + QByteArray::number(i) + '\n';
    body.truncate(size);
    return body;
}

// Hosts of the reserved name .example are other machines: their requests go through an HTTP proxy
// on this one, a server of the test, so that no name is looked up and nothing leaves the machine.
class ExampleHostsProxy final : public QNetworkProxyFactory
{
public:
    explicit ExampleHostsProxy(quint16 port)
        : m_port(port)
    {
    }

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        if (query.peerHostName().endsWith(QLatin1String(".example")))
            return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_port)};
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }

private:
    quint16 m_port;
};

} // namespace

class TestDownloader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void inMemoryDownload();
    void fileDownloadStreamsToItsPath();
    void failures_data();
    void failures();
    void tricklingTransferIsNotAStall_data();
    void tricklingTransferIsNotAStall();
    void transfersKeepTheirPace_data();
    void transfersKeepTheirPace();
    void packagesPastTheirLimitAreCut_data();
    void packagesPastTheirLimitAreCut();
    void writerCutsAtItsLimit_data();
    void writerCutsAtItsLimit();
    void ownPortsAreNeverFetched_data();
    void ownPortsAreNeverFetched();
    void oversizedAnswersAreCutEarly_data();
    void oversizedAnswersAreCutEarly();
    void eachJobIsToldOfItsOwnDownload();
    void keysDoNotCollide_data();
    void keysDoNotCollide();
    void failedDownloadKeepsEarlierFile_data();
    void failedDownloadKeepsEarlierFile();
    void packageWithoutLineFeedIsSaved();
    void concurrentRequestsShareOneTransfer();
    void finishedFileIsReused();
    void erasedFileIsDownloadedAgain();
    void manifestsAreDownloadedEachTime();
    void failureIsForgotten();
    void packagesComeHashedAndPacked();
    void saveFailureFailsTheDownload();
    void writeFailureEndsTheTransfer_data();
    void writeFailureEndsTheTransfer();
    void clientMayAskAgainFromItsSlot();
    void deletedClientIsSkipped();
    void tls_data();
    void tls();
    void credentialsAreDecodedOnceMoreAndNeverLogged();
    void fileDownloads_data();
    void fileDownloads();
    void fileDownloadsAreReportedOnce();
    void redirects_data();
    void redirects();
    void redirectsKeepOffThisMachine_data();
    void redirectsKeepOffThisMachine();

private:
    QString path(const QString &name) const { return m_folder->filePath(name); }
    RecordingClient *client(const QString &id);
    // An in-memory request when filePath is empty.
    DownloadJob *request(Downloader &downloader, RecordingClient *client, const QUrl &url, const QString &identifier,
                         const QString &filePath);

    Certificate m_trustedRoot;
    Certificate m_untrustedRoot;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::vector<std::unique_ptr<RecordingClient>> m_clients;
};

void TestDownloader::initTestCase()
{
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);
    m_trustedRoot = createCertificateAuthority(QStringLiteral("Trusted Download Root"));
    m_untrustedRoot = createCertificateAuthority(QStringLiteral("Unknown Download Root"));
    // What start-up does with the system roots and KESTROVIA_HELPER_CA_CERTIFICATES.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({m_trustedRoot.certificate()});
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void TestDownloader::init()
{
    m_clients.clear();
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
}

RecordingClient *TestDownloader::client(const QString &id)
{
    m_clients.push_back(std::make_unique<RecordingClient>(id));
    return m_clients.back().get();
}

DownloadJob *TestDownloader::request(Downloader &downloader, RecordingClient *client, const QUrl &url,
                                     const QString &identifier, const QString &filePath)
{
    KesHelper::DownloadRequest request;
    request.url = url;
    request.identifier = identifier;
    request.kind = filePath.isEmpty() ? KesHelper::DownloadKind::InMemory : KesHelper::DownloadKind::File;
    request.filePath = filePath;
    DownloadJob *job = downloader.download(request);
    connect(job, &DownloadJob::finished, client, &RecordingClient::record);
    return job;
}

void TestDownloader::inMemoryDownload()
{
    const QByteArray manifest = "<helper version=\"1.0\"/>\n";
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(manifest, "text/xml"); });
    QVERIFY(server.start());
    Downloader downloader;
    RecordingClient *manifestClient = client(QStringLiteral("task-1"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, manifestClient, server.url(QStringLiteral("/app/manifest.xml")), QString(), QString());
    QTRY_COMPARE(manifestClient->calls.size(), 1);
    const RecordingClient::Call call = manifestClient->calls.first();
    QVERIFY(call.success);
    QCOMPARE(call.data, manifest);
    // The reply's own error text, also on success.
    QVERIFY(!call.errorString.isNull());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, QByteArray("/app/manifest.xml"));

    const QString url = server.url(QStringLiteral("/app/manifest.xml")).toString();
    for (const QString &line : QStringList {QStringLiteral("INFO: New download request with identifier: ") + url,
                                QStringLiteral("INFO: No existing download, will start a new download for ") + url + ":",
                                QStringLiteral("INFO: Download started for ") + url + ":",
                                QStringLiteral("INFO: appLaunchDownloadFinished() starting"),
                                QStringLiteral("INFO: appLaunchDownloadFinished() for file.downloading(true) ") + url
                                    + ", first client: ",
                                QStringLiteral("INFO: emit downloadComplete for url: ") + url})
        QVERIFY2(log.contains(line), qPrintable(line));
}

void TestDownloader::fileDownloadStreamsToItsPath()
{
    // Several chunks of the writer, and a close-delimited body read to the end of the connection.
    const QByteArray body = packageBody(5 * 1048576 + 321);
    for (const bool closeDelimited : {false, true}) {
        HttpServer server([&](const HttpRequest &) {
            HttpResponse response = HttpResponse::ok(body);
            response.closeDelimited = closeDelimited;
            return response;
        });
        QVERIFY(server.start());
        Downloader downloader;
        RecordingClient *package = client(QStringLiteral("task"));
        const QString target = path(QStringLiteral("package-%1.bin").arg(closeDelimited));
        LogCapture log(KesHelper::logFilePath());

        request(downloader, package, server.url(QStringLiteral("/package.bin")), QStringLiteral("md5"), target);
        QTRY_COMPARE(package->calls.size(), 1);
        QVERIFY(package->calls.first().success);
        QCOMPARE(package->calls.first().filePath, target);
        QVERIFY(package->calls.first().data.isEmpty());
        QCOMPARE(readFile(target), body);
        // Hashed across chunk boundaries as it was written.
        QCOMPARE(package->calls.first().sha256, QCryptographicHash::hash(body, QCryptographicHash::Sha256));
        QVERIFY(log.contains(QStringLiteral("INFO: Success opening file ") + target + " for writing."));
        QVERIFY(log.contains(QStringLiteral("DEBUG: Download complete for ") + target));
    }
    // Nothing but the two packages: no temporary files stay behind.
    QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList {"package-0.bin", "package-1.bin"}));
}

void TestDownloader::failures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("inMemory");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<QString>("logText");

    const QByteArray body = packageBody(2 * 1048576);
    for (const bool inMemory : {true, false}) {
        const char *mode = inMemory ? "in memory" : "to file";
        // The status and its reason, whatever the body of the error page.
        QTest::addRow("not found, %s", mode) << "404" << inMemory << "HTTP 404 Not Found" << " failed: HTTP 404 Not Found ";
        QTest::addRow("not found without a body, %s", mode)
            << "404 empty" << inMemory << "HTTP 404 Not Found" << " failed: HTTP 404 Not Found ";
        QTest::addRow("server error, %s", mode) << "500" << inMemory << "HTTP 500 Server Error"
                                                << " failed: HTTP 500 Server Error ";
        // Followed to https only (see redirects()).
        QTest::addRow("redirect to http, %s", mode) << "301" << inMemory << "refused: redirects are followed to https only"
                                                    << " failed: Redirect 1 from ";
        if (inMemory)
            QTest::addRow("no line feed, %s", mode) << "no line feed" << inMemory << "HTTP 200 OK with no line feed in its body"
                                                    << "reply->canReadLine() false for URL";
        QTest::addRow("empty body, %s", mode)
            << "empty" << inMemory << (inMemory ? "HTTP 200 OK with no line feed in its body" : "HTTP 200 OK with no body")
            << "reply->canReadLine() false for URL";
        QTest::addRow("dropped mid-body, %s", mode) << "drop" << inMemory << "closed" << "";
        QTest::addRow("connection refused, %s", mode) << "refused" << inMemory << "refused" << "";
        // Ended by the time limit like a dropped connection, with a text that says so.
        QTest::addRow("never answered, %s", mode) << "silent" << inMemory << "timed out" << " failed: Transfer timed out";
        QTest::addRow("stalled mid-body, %s", mode) << "stall" << inMemory << "timed out" << " failed: Transfer timed out";
    }
}

void TestDownloader::failures()
{
    QFETCH(QString, kind);
    QFETCH(bool, inMemory);
    QFETCH(QString, errorText);
    QFETCH(QString, logText);

    HttpServer server([&](const HttpRequest &) {
        if (kind == QLatin1String("404"))
            return HttpResponse::error(404, "Not Found", "no such package\n");
        if (kind == QLatin1String("404 empty"))
            return HttpResponse::error(404, "Not Found");
        if (kind == QLatin1String("500"))
            return HttpResponse::error(500, "Server Error", "broken\n");
        if (kind == QLatin1String("301")) {
            HttpResponse moved = HttpResponse::redirect(301, "/moved/package.bin");
            moved.body = "moved\n";
            return moved;
        }
        if (kind == QLatin1String("no line feed"))
            return HttpResponse::ok("a body without any line end");
        if (kind == QLatin1String("empty"))
            return HttpResponse::ok(QByteArray());
        // An in-memory answer stays below the size it may have.
        HttpResponse response = HttpResponse::ok(packageBody(inMemory ? 1000000 : 2 * 1048576));
        if (kind == QLatin1String("silent"))
            response.silent = true;
        else if (kind == QLatin1String("stall"))
            response.stallAfterBytes = 700000;
        else
            response.dropAfterBytes = 700000;
        return response;
    });
    QVERIFY(server.start());
    const bool stalls = kind == QLatin1String("silent") || kind == QLatin1String("stall");
    const ShortStallTimeout limit(stalls ? 300 : KesHelper::TransferGuard::defaultStallTimeout);
    QUrl url = server.url(QStringLiteral("/package.bin"));
    if (kind == QLatin1String("refused")) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url.setPort(closed.serverPort());
    }
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));
    const QString target = inMemory ? QString() : path(QStringLiteral("package.bin"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, package, url, QStringLiteral("md5"), target);
    QTRY_COMPARE(package->calls.size(), 1);
    const RecordingClient::Call call = package->calls.first();
    QVERIFY(!call.success);
    QVERIFY2(call.errorString.contains(errorText, Qt::CaseInsensitive), qPrintable(call.errorString));
    QVERIFY(log.contains(QStringLiteral("ERROR: ")));
    QVERIFY2(log.contains(logText), qPrintable(log.lines(QStringLiteral("ERROR")).join(QLatin1Char('\n'))));
    QVERIFY(!log.contains(QStringLiteral("emit downloadComplete for url:")));
    // Every failure says what it was.
    QVERIFY(!log.contains(QStringLiteral("Unknown error")));
    QVERIFY(!call.errorString.contains(QLatin1String("Unknown error")));
    // The redirect to http is not followed.
    QVERIFY(server.requests().size() <= 1);
    QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Nothing stays in flight.
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestDownloader::tricklingTransferIsNotAStall_data()
{
    QTest::addColumn<bool>("inMemory");
    QTest::newRow("in memory") << true;
    QTest::newRow("to file") << false;
}

void TestDownloader::tricklingTransferIsNotAStall()
{
    QFETCH(bool, inMemory);
    // Longer in all than the time limit, but never without data for that long.
    const QByteArray body = packageBody(40);
    HttpServer server([&](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok(body);
        response.trickleIntervalMs = 100;
        response.trickleBytes = 2;
        return response;
    });
    QVERIFY(server.start());
    const ShortStallTimeout limit(1000);
    Downloader downloader;
    RecordingClient *slow = client(QStringLiteral("task"));
    const QString target = inMemory ? QString() : path(QStringLiteral("package.bin"));
    QElapsedTimer timer;
    timer.start();

    request(downloader, slow, server.url(QStringLiteral("/slow.bin")), QStringLiteral("md5"), target);
    QTRY_COMPARE_WITH_TIMEOUT(slow->calls.size(), 1, 20000);
    QVERIFY2(slow->calls.first().success, qPrintable(slow->calls.first().errorString));
    QCOMPARE(inMemory ? slow->calls.first().data : readFile(target), body);
    QVERIFY(timer.elapsed() > 1000);
}

void TestDownloader::transfersKeepTheirPace_data()
{
    QTest::addColumn<bool>("inMemory");
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<int>("burstBytes");
    QTest::addColumn<int>("trickleBytes");
    QTest::addColumn<QString>("errorText");

    // With a deadline of 1.5 s for manifests and 4096 bytes in every second for packages; each
    // trickle sends a piece every 50 ms and never falls silent for the stall limit.
    QTest::newRow("manifest trickling past its deadline") << true << 5000 << 0 << 50
                                                          << "Transfer timed out: not complete after 1.5 s";
    QTest::newRow("manifest within its deadline") << true << 400 << 0 << 40 << QString();
    QTest::newRow("package below the rate") << false << 5000 << 0 << 20
                                            << "Transfer timed out: less than 4096 bytes in 1 s";
    QTest::newRow("package that slows down") << false << 16384 + 2000 << 16384 << 20
                                             << "Transfer timed out: less than 4096 bytes in 1 s";
    // Longer than the manifests' deadline: a package has none.
    QTest::newRow("package at a steady rate") << false << 60000 << 0 << 1000 << QString();
}

void TestDownloader::transfersKeepTheirPace()
{
    QFETCH(bool, inMemory);
    QFETCH(int, bodyBytes);
    QFETCH(int, burstBytes);
    QFETCH(int, trickleBytes);
    QFETCH(QString, errorText);

    const QByteArray body = packageBody(bodyBytes);
    HttpServer server([&](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok(body);
        response.trickleIntervalMs = 50;
        response.trickleBytes = trickleBytes;
        response.trickleAfterBytes = burstBytes;
        return response;
    });
    QVERIFY(server.start());
    const ShortStallTimeout stall(1000);
    const ShortPaceLimits pace(1500, 1000);
    Downloader downloader;
    RecordingClient *slow = client(QStringLiteral("task"));
    const QString target = inMemory ? QString() : path(QStringLiteral("package.bin"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, slow, server.url(QStringLiteral("/slow.bin")), QStringLiteral("md5"), target);
    QTRY_COMPARE_WITH_TIMEOUT(slow->calls.size(), 1, 20000);
    const RecordingClient::Call call = slow->calls.first();
    if (errorText.isEmpty()) {
        QVERIFY2(call.success, qPrintable(call.errorString));
        QCOMPARE(inMemory ? call.data : readFile(target), body);
        return;
    }
    QVERIFY(!call.success);
    QCOMPARE(call.errorString, errorText);
    QVERIFY(log.contains(QStringLiteral(" failed: ") + errorText));
    QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestDownloader::packagesPastTheirLimitAreCut_data()
{
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QString>("errorText");

    // The server announces the length, sends a little and then stalls.
    const qint64 limit = Downloader::maximumPackageBytes;
    static_assert(Downloader::maximumPackageBytes == KesHelper::unzipSizeCap + KesHelper::unzipSizeCap / 100,
                  "what unpacking may write and 1 % for the archive's records");
    QTest::newRow("one byte over the limit") << limit + 1 << "Answer too large: more than 529530880 bytes";
    QTest::newRow("a terabyte") << (qint64(1) << 40) << "Answer too large: more than 529530880 bytes";
    QTest::newRow("at the limit") << limit << "Transfer timed out: no data for 0.3 s";
}

void TestDownloader::packagesPastTheirLimitAreCut()
{
    QFETCH(qint64, announced);
    QFETCH(QString, errorText);

    HttpServer server([&](const HttpRequest &) {
        HttpResponse response;
        response.generatedBodyBytes = announced;
        response.stallAfterBytes = 100000;
        return response;
    });
    QVERIFY(server.start());
    const ShortStallTimeout stall(300);
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));
    const QString target = path(QStringLiteral("package.bin"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, package, server.url(QStringLiteral("/huge.zip")), QStringLiteral("md5"), target);
    QTRY_COMPARE(package->calls.size(), 1);
    QVERIFY(!package->calls.first().success);
    QCOMPARE(package->calls.first().errorString, errorText);
    QVERIFY(log.contains(QStringLiteral("ERROR: ") + target + " failed: " + errorText));
    // Nothing of it stays, not even the part written before the stall.
    QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestDownloader::writerCutsAtItsLimit_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("kept");

    // The downloader's packages are cut the same way at 505 MiB; here at 3 MiB.
    const qint64 limit = 3 * 1048576;
    QTest::newRow("endless") << 200 << (qint64(1) << 40) << false << false;
    QTest::newRow("endless error answer") << 404 << (qint64(1) << 40) << false << false;
    QTest::newRow("one byte over") << 200 << limit + 1 << false << false;
    QTest::newRow("one byte over, announced") << 200 << limit + 1 << true << false;
    QTest::newRow("at the limit") << 200 << limit << false << true;
    QTest::newRow("at the limit, announced") << 200 << limit << true << true;
}

void TestDownloader::writerCutsAtItsLimit()
{
    QFETCH(int, status);
    QFETCH(qint64, size);
    QFETCH(bool, announced);
    QFETCH(bool, kept);

    const qint64 limit = 3 * 1048576;
    HttpServer server([&](const HttpRequest &) {
        HttpResponse response = status == 200 ? HttpResponse() : HttpResponse::error(status, "Not Found");
        response.generatedBodyBytes = size;
        response.closeDelimited = !announced;
        return response;
    });
    QVERIFY(server.start());
    const QString target = path(QStringLiteral("package.bin"));
    KesHelper::NetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(server.url(QStringLiteral("/endless.bin"))));
    auto *writer = new KesHelper::ReplyFileWriter(reply, target, limit);
    const auto release = qScopeGuard([reply] { delete reply; });
    QSignalSpy finished(reply, &QNetworkReply::finished);

    QVERIFY(finished.wait(20000));
    QCOMPARE(writer->commit(), kept);
    if (kept) {
        QCOMPARE(QFileInfo(target).size(), limit);
        return;
    }
    QVERIFY(writer->failed());
    QCOMPARE(writer->errorString(), QStringLiteral("Answer too large: more than 3145728 bytes"));
    // Cut as the limit was passed, and what was written is gone.
    QVERIFY2(writer->bytesReceived() < limit + 2 * KesHelper::ReplyFileWriter::chunkSize,
             qPrintable(QString::number(writer->bytesReceived())));
    QVERIFY2(server.bytesSent() < 64 * 1048576, qPrintable(QString::number(server.bytesSent())));
    QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestDownloader::ownPortsAreNeverFetched_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ownPort");

    QTest::newRow("127.0.0.1, another port") << "127.0.0.1" << false;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("[::1]") << "[::1]" << true;
    QTest::newRow("127.1, as QUrl writes it") << "127.1" << true;
}

void TestDownloader::ownPortsAreNeverFetched()
{
    QFETCH(QString, host);
    QFETCH(bool, ownPort);

    // Servers on the process's own API ports (the test environment's block), on both loopback
    // addresses, and one on a port of the system's choice: only that one may be reached.
    const PortBlock own = portRange();
    HttpServer elsewhere([](const HttpRequest &) { return HttpResponse::ok("answer\n"); });
    QVERIFY(elsewhere.start());
    QTcpServer ownIpv4;
    QTcpServer ownIpv6;
    QVERIFY(ownIpv4.listen(QHostAddress::LocalHost, own.last));
    QVERIFY(ownIpv6.listen(QHostAddress::LocalHostIPv6, own.last));
    const int port = ownPort ? own.last : elsewhere.serverPort();
    const QUrl url(QStringLiteral("http://%1:%2/api/v1/launch?url=x&app=y").arg(host).arg(port));
    Downloader downloader;
    RecordingClient *manifest = client(QStringLiteral("manifest"));
    RecordingClient *package = client(QStringLiteral("package"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, manifest, url, QString(), QString());
    request(downloader, package, url, QStringLiteral("md5"), path(QStringLiteral("package.bin")));
    QTRY_COMPARE(manifest->calls.size(), 1);
    QTRY_COMPARE(package->calls.size(), 1);
    QCOMPARE(manifest->calls.first().success, !ownPort);
    QCOMPARE(package->calls.first().success, !ownPort);
    if (!ownPort)
        return;
    QCOMPARE(package->calls.first().errorString, QStringLiteral("Refused: the helper does not fetch from its own ports"));
    QCOMPARE(log.count(QStringLiteral("ERROR: Refused to fetch from the helper's own port range: ") + url.toString()), 2);
    // Nothing reached the ports.
    QTest::qWait(50);
    QVERIFY(!ownIpv4.hasPendingConnections() && !ownIpv6.hasPendingConnections());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("package.bin"))));
}

void TestDownloader::oversizedAnswersAreCutEarly_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("taken");

    const qint64 limit = Downloader::maximumInMemoryBytes;
    QTest::newRow("512 MiB, announced") << qint64(512) * 1048576 << true << false;
    QTest::newRow("512 MiB, not announced") << qint64(512) * 1048576 << false << false;
    QTest::newRow("one byte over") << limit + 1 << false << false;
    QTest::newRow("at the limit") << limit << false << true;
}

void TestDownloader::oversizedAnswersAreCutEarly()
{
    QFETCH(qint64, size);
    QFETCH(bool, announced);
    QFETCH(bool, taken);

    HttpServer server([&](const HttpRequest &) {
        HttpResponse response;
        response.generatedBodyBytes = size;
        response.closeDelimited = !announced;
        return response;
    });
    QVERIFY(server.start());
    Downloader downloader;
    RecordingClient *manifest = client(QStringLiteral("task"));
    RecordingClient *waiting = client(QStringLiteral("waiting"));
    const QUrl url = server.url(QStringLiteral("/manifest.xml"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, manifest, url, QString(), QString());
    request(downloader, waiting, url, QString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(waiting->calls.size(), 1, 20000);
    QCOMPARE(manifest->calls.size(), 1);
    for (RecordingClient *each : {manifest, waiting}) {
        const RecordingClient::Call call = each->calls.first();
        QCOMPARE(call.success, taken);
        QCOMPARE(call.bodyTooLarge, !taken);
        QCOMPARE(call.data.size(), taken ? int(size) : 0);
        if (!taken)
            QVERIFY2(call.errorString.contains(QLatin1String("too large")), qPrintable(call.errorString));
    }
    if (!taken) {
        QVERIFY(log.contains(QStringLiteral("ERROR: ") + url.toString() + " failed: Answer too large: more than 1048576 bytes"));
        // Cut off soon after the limit: what the server could send went into the sockets' buffers.
        QVERIFY2(server.bytesSent() < 64 * 1048576, qPrintable(QString::number(server.bytesSent())));
    }
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestDownloader::eachJobIsToldOfItsOwnDownload()
{
    // Two launches in flight (with one task id, or not): each is told once, about its own download.
    HttpServer server([&](const HttpRequest &request) {
        HttpResponse response = HttpResponse::ok(request.target + "\n");
        response.stallAfterBytes = request.target.startsWith("/slow") ? 3 : -1;
        return response;
    });
    QVERIFY(server.start());
    Downloader downloader;
    RecordingClient *slow = client(QStringLiteral("same"));
    RecordingClient *fast = client(QStringLiteral("same"));

    request(downloader, slow, server.url(QStringLiteral("/slow.xml")), QString(), QString());
    request(downloader, fast, server.url(QStringLiteral("/fast.xml")), QString(), QString());
    QTRY_COMPARE(fast->calls.size(), 1);
    QCOMPARE(fast->calls.first().data, QByteArray("/fast.xml\n"));
    QCOMPARE(slow->calls.size(), 0);

    server.releaseStalled();
    QTRY_COMPARE(slow->calls.size(), 1);
    QCOMPARE(slow->calls.first().data, QByteArray("/slow.xml\n"));
    QCOMPARE(fast->calls.size(), 1);
}

void TestDownloader::keysDoNotCollide_data()
{
    QTest::addColumn<QString>("firstPath");
    QTest::addColumn<QString>("firstIdentifier");
    QTest::addColumn<bool>("firstInMemory");
    QTest::addColumn<QString>("secondPath");
    QTest::addColumn<QString>("secondIdentifier");
    QTest::addColumn<bool>("secondInMemory");

    // URL and identifier written one after the other would be one text.
    QTest::newRow("URL ending where the identifier begins") << "/package.zip1" << "" << false << "/package.zip" << "1" << false;
    QTest::newRow("manifest and package of one URL") << "/app" << "" << true << "/app" << "" << false;
}

void TestDownloader::keysDoNotCollide()
{
    QFETCH(QString, firstPath);
    QFETCH(QString, firstIdentifier);
    QFETCH(bool, firstInMemory);
    QFETCH(QString, secondPath);
    QFETCH(QString, secondIdentifier);
    QFETCH(bool, secondInMemory);

    int served = 0;
    HttpServer server([&](const HttpRequest &request) {
        HttpResponse response = HttpResponse::ok(request.target + "\n");
        // The first transfer is still running when the second request comes.
        response.stallAfterBytes = ++served == 1 ? 3 : -1;
        return response;
    });
    QVERIFY(server.start());
    Downloader downloader;
    RecordingClient *first = client(QStringLiteral("first"));
    RecordingClient *second = client(QStringLiteral("second"));

    request(downloader, first, server.url(firstPath), firstIdentifier, firstInMemory ? QString() : path(QStringLiteral("first.bin")));
    QTRY_COMPARE(server.requests().size(), 1);
    request(downloader, second, server.url(secondPath), secondIdentifier,
            secondInMemory ? QString() : path(QStringLiteral("second.bin")));
    server.releaseStalled();
    QTRY_COMPARE(first->calls.size(), 1);
    QTRY_COMPARE(second->calls.size(), 1);
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(first->calls.first().success && second->calls.first().success);
    const QByteArray firstBody = firstInMemory ? first->calls.first().data : readFile(path(QStringLiteral("first.bin")));
    const QByteArray secondBody = secondInMemory ? second->calls.first().data : readFile(path(QStringLiteral("second.bin")));
    QCOMPARE(firstBody, firstPath.toUtf8() + "\n");
    QCOMPARE(secondBody, secondPath.toUtf8() + "\n");
}

void TestDownloader::failedDownloadKeepsEarlierFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("dropped mid-body") << "drop";
    QTest::newRow("not found") << "404";
    QTest::newRow("empty body") << "empty";
}

void TestDownloader::failedDownloadKeepsEarlierFile()
{
    QFETCH(QString, kind);
    HttpServer server([&](const HttpRequest &) {
        if (kind == QLatin1String("404"))
            return HttpResponse::error(404, "Not Found", "missing\n");
        if (kind == QLatin1String("empty"))
            return HttpResponse::ok(QByteArray());
        HttpResponse response = HttpResponse::ok(packageBody(3 * 1048576));
        response.dropAfterBytes = 2 * 1048576 + 17;
        return response;
    });
    QVERIFY(server.start());
    const QString target = path(QStringLiteral("package.bin"));
    QVERIFY(writeFile(target, "the earlier, complete package\n"));
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));

    request(downloader, package, server.url(QStringLiteral("/package.bin")), QStringLiteral("md5"), target);
    QTRY_COMPARE(package->calls.size(), 1);
    QVERIFY(!package->calls.first().success);
    QCOMPARE(readFile(target), QByteArray("the earlier, complete package\n"));
    QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList {"package.bin"});
}

void TestDownloader::packageWithoutLineFeedIsSaved()
{
    // Binary content: whether a 0x0A byte occurs is chance.
    const QByteArray body(3 * 1048576 + 5, 'x');
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(body); });
    QVERIFY(server.start());
    const QString target = path(QStringLiteral("package.bin"));
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));

    request(downloader, package, server.url(QStringLiteral("/package.bin")), QStringLiteral("md5"), target);
    QTRY_COMPARE(package->calls.size(), 1);
    QVERIFY(package->calls.first().success);
    QCOMPARE(readFile(target), body);
}

void TestDownloader::concurrentRequestsShareOneTransfer()
{
    const QByteArray body = packageBody(300000);
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(body); });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/package.bin"));
    QVERIFY(QDir().mkpath(path(QStringLiteral("a"))) && QDir().mkpath(path(QStringLiteral("b"))));
    Downloader downloader;
    QStringList order;
    RecordingClient *first = client(QStringLiteral("first"));
    RecordingClient *second = client(QStringLiteral("second"));
    RecordingClient *other = client(QStringLiteral("other"));
    first->onComplete = [&] { order << QStringLiteral("first"); };
    second->onComplete = [&] { order << QStringLiteral("second"); };
    LogCapture log(KesHelper::logFilePath());

    request(downloader, first, url, QStringLiteral("md5-1"), path(QStringLiteral("a/package.bin")));
    request(downloader, second, url, QStringLiteral("md5-1"), path(QStringLiteral("b/package.bin")));
    // Another identifier is another download of the same URL.
    request(downloader, other, url, QStringLiteral("md5-2"), path(QStringLiteral("other.bin")));
    QVERIFY(log.contains(QStringLiteral("INFO: Download not ready yet ") + url.toString() + ": md5-1"));
    QTRY_COMPARE(second->calls.size(), 1);
    QTRY_COMPARE(other->calls.size(), 1);

    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(order, (QStringList {"first", "second"}));
    QVERIFY(first->calls.first().success && second->calls.first().success && other->calls.first().success);
    QCOMPARE(first->calls.first().filePath, path(QStringLiteral("a/package.bin")));
    QCOMPARE(second->calls.first().filePath, path(QStringLiteral("b/package.bin")));
    QCOMPARE(readFile(path(QStringLiteral("a/package.bin"))), body);
    QCOMPARE(readFile(path(QStringLiteral("b/package.bin"))), body);
    QCOMPARE(readFile(path(QStringLiteral("other.bin"))), body);
    QCOMPARE(log.count(QStringLiteral("INFO: emitting signal for watcher client: ")), 1);
}

void TestDownloader::finishedFileIsReused()
{
    const QByteArray body = packageBody(1000);
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(body); });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/package.bin"));
    Downloader downloader;
    RecordingClient *first = client(QStringLiteral("first"));
    request(downloader, first, url, QStringLiteral("md5"), path(QStringLiteral("package.bin")));
    QTRY_COMPARE(first->calls.size(), 1);
    QVERIFY(first->calls.first().success);
    LogCapture log(KesHelper::logFilePath());

    for (const QString &target : {path(QStringLiteral("package.bin")), path(QStringLiteral("copy.bin"))}) {
        RecordingClient *later = client(QStringLiteral("later"));
        request(downloader, later, url, QStringLiteral("md5"), target);
        // Told from the event loop (once its client could connect), without a transfer and with a
        // null error text.
        QCOMPARE(later->calls.size(), 0);
        QTRY_COMPARE(later->calls.size(), 1);
        QVERIFY(later->calls.first().success);
        QVERIFY(later->calls.first().errorString.isNull());
        QCOMPARE(later->calls.first().filePath, target);
        QCOMPARE(readFile(target), body);
    }
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(log.count(QStringLiteral("INFO: Download already ready ") + url.toString() + ": md5"), 2);
}

void TestDownloader::erasedFileIsDownloadedAgain()
{
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok("package\n"); });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/package.bin"));
    const QString target = path(QStringLiteral("package.bin"));
    Downloader downloader;
    RecordingClient *first = client(QStringLiteral("first"));
    request(downloader, first, url, QStringLiteral("md5"), target);
    QTRY_COMPARE(first->calls.size(), 1);
    QVERIFY(QFile::remove(target));
    LogCapture log(KesHelper::logFilePath());

    RecordingClient *second = client(QStringLiteral("second"));
    request(downloader, second, url, QStringLiteral("md5"), target);
    QVERIFY(log.contains(QStringLiteral("INFO: Past download was erased and we will re-download it: ") + url.toString()
                         + ": md5"));
    QTRY_COMPARE(second->calls.size(), 1);
    QVERIFY(second->calls.first().success);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(readFile(target), QByteArray("package\n"));
}

void TestDownloader::manifestsAreDownloadedEachTime()
{
    int served = 0;
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok("manifest " + QByteArray::number(++served) + "\n"); });
    QVERIFY(server.start());
    Downloader downloader;
    for (int i = 1; i <= 2; ++i) {
        RecordingClient *manifest = client(QStringLiteral("task"));
        request(downloader, manifest, server.url(QStringLiteral("/manifest.xml")), QString(), QString());
        QTRY_COMPARE(manifest->calls.size(), 1);
        QCOMPARE(manifest->calls.first().data, "manifest " + QByteArray::number(i) + "\n");
    }
    QCOMPARE(server.requests().size(), 2);
}

void TestDownloader::failureIsForgotten()
{
    bool broken = true;
    HttpServer server([&](const HttpRequest &) {
        return broken ? HttpResponse::error(503, "Service Unavailable", "later\n") : HttpResponse::ok("package\n");
    });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/package.bin"));
    const QString target = path(QStringLiteral("package.bin"));
    Downloader downloader;
    RecordingClient *first = client(QStringLiteral("first"));
    RecordingClient *waiting = client(QStringLiteral("waiting"));
    request(downloader, first, url, QStringLiteral("md5"), target);
    request(downloader, waiting, url, QStringLiteral("md5"), path(QStringLiteral("waiting.bin")));
    QTRY_COMPARE(waiting->calls.size(), 1);
    QVERIFY(!first->calls.first().success);
    QVERIFY(!waiting->calls.first().success);
    QCOMPARE(waiting->calls.first().errorString, first->calls.first().errorString);

    broken = false;
    RecordingClient *retry = client(QStringLiteral("retry"));
    request(downloader, retry, url, QStringLiteral("md5"), target);
    QTRY_COMPARE(retry->calls.size(), 1);
    QVERIFY(retry->calls.first().success);
    QCOMPARE(server.requests().size(), 2);
}

void TestDownloader::packagesComeHashedAndPacked()
{
    // Stored entries keep a line feed in the archive's bytes.
    const QString archive = path(QStringLiteral("served.zip"));
    QVERIFY(writeZip(archive, {ZipEntry::folder("bin/"), {"bin/run", "#!/bin/sh\necho run\n", 1, true}}));
    const QByteArray zip = readFile(archive);
    const QByteArray digest = QCryptographicHash::hash(zip, QCryptographicHash::Sha256);
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(zip, "application/zip"); });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/app.zip"));
    for (const char *folder : {"a", "b", "c"})
        QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
    Downloader downloader;
    RecordingClient *first = client(QStringLiteral("first"));
    RecordingClient *second = client(QStringLiteral("second"));
    // The first client throws its file away when told, as a launch does with a package that fails
    // its check: the waiting client's copy was made before.
    first->onComplete = [&] { QFile::remove(path(QStringLiteral("a/app.zip"))); };

    request(downloader, first, url, QStringLiteral("md5"), path(QStringLiteral("a/app.zip")));
    request(downloader, second, url, QStringLiteral("md5"), path(QStringLiteral("b/app.zip")));
    QTRY_COMPARE(second->calls.size(), 1);
    first->onComplete = nullptr;
    QVERIFY(writeFile(path(QStringLiteral("a/app.zip")), zip));
    RecordingClient *later = client(QStringLiteral("later"));
    request(downloader, later, url, QStringLiteral("md5"), path(QStringLiteral("c/app.zip")));
    QTRY_COMPARE(later->calls.size(), 1);

    // One transfer; each client has its own copy with the digest of exactly its bytes, and nothing
    // is unpacked before a client has checked them.
    QCOMPARE(server.requests().size(), 1);
    for (RecordingClient *each : {first, second, later}) {
        QVERIFY(each->calls.first().success);
        QCOMPARE(each->calls.first().sha256, digest);
    }
    for (const char *folder : {"b", "c"}) {
        const QString base = path(QString::fromLatin1(folder));
        QCOMPARE(readFile(base + "/app.zip"), zip);
        QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {"app.zip"});
    }
}

void TestDownloader::saveFailureFailsTheDownload()
{
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok("package\n"); });
    QVERIFY(server.start());
    const QString target = path(QStringLiteral("missing-folder/package.bin"));
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, package, server.url(QStringLiteral("/package.bin")), QStringLiteral("md5"), target);
    QTRY_COMPARE(package->calls.size(), 1);
    QVERIFY(!package->calls.first().success);
    QVERIFY(!package->calls.first().errorString.isEmpty());
    QVERIFY(log.contains(QStringLiteral("ERROR: Could not open ") + target + " for writing: "));
    QVERIFY(!QFileInfo::exists(target));
}

void TestDownloader::writeFailureEndsTheTransfer_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<qint64>("room");
    QTest::addColumn<QString>("reason");
    // A file-size limit makes a write fail part-way, as a full disk does: the system takes part of
    // a write, then refuses the rest. Its reason is what the log gives.
    QTest::newRow("file size limit at a chunk's end") << "limit" << qint64(2 * 1048576) << QString::fromLocal8Bit(strerror(EFBIG));
    QTest::newRow("file size limit inside a chunk") << "limit" << qint64(2 * 1048576 + 1000)
                                                    << QString::fromLocal8Bit(strerror(EFBIG));
    QTest::newRow("full file system") << "tmpfs" << qint64(3 * 1048576) << QString::fromLocal8Bit(strerror(ENOSPC));
}

void TestDownloader::writeFailureEndsTheTransfer()
{
    QFETCH(QString, cause);
    QFETCH(qint64, room);
    QFETCH(QString, reason);

    QString folder = m_folder->path();
    if (cause == QLatin1String("tmpfs")) {
        // A small file system of this process's own: the mount goes with the process.
        if (geteuid() != 0)
            QSKIP("Mounting a small file system needs root");
        folder = path(QStringLiteral("small"));
        QVERIFY(QDir().mkpath(folder));
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            QSKIP(qPrintable(QStringLiteral("No mount namespace of our own: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
        const QByteArray options = "size=" + QByteArray::number(room);
        QVERIFY2(mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0, strerror(errno));
    }
    const auto unmount = qScopeGuard([&] {
        if (folder != m_folder->path())
            umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    });
    const QByteArray body = packageBody(6 * 1048576);
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(body); });
    QVERIFY(server.start());
    const QString target = folder + QLatin1String("/package.bin");
    QVERIFY(writeFile(target, "the earlier, complete package\n"));
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));
    LogCapture log(KesHelper::logFilePath());
    rlimit original {};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &original) == 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    if (cause == QLatin1String("limit"))
        limited.rlim_cur = rlim_t(room);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);

    request(downloader, package, server.url(QStringLiteral("/package.bin")), QStringLiteral("md5"), target);
    const bool told = QTest::qWaitFor([&] { return !package->calls.isEmpty(); }, 10000);
    setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(told);
    QVERIFY(!package->calls.first().success);
    QCOMPARE(package->calls.first().errorString, reason);
    QVERIFY2(log.contains(QStringLiteral("ERROR: File operation failed for ") + target + ": " + reason + " "),
             qPrintable(log.lines(QStringLiteral("ERROR")).join(QLatin1Char('\n'))));
    QCOMPARE(readFile(target), QByteArray("the earlier, complete package\n"));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList {"package.bin"});
}

void TestDownloader::clientMayAskAgainFromItsSlot()
{
    int served = 0;
    HttpServer server([&](const HttpRequest &) {
        return ++served == 1 ? HttpResponse::error(404, "Not Found", "not yet\n") : HttpResponse::ok("package\n");
    });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/package.bin"));
    Downloader downloader;
    RecordingClient *first = client(QStringLiteral("first"));
    RecordingClient *retry = client(QStringLiteral("retry"));
    RecordingClient *again = client(QStringLiteral("again"));
    // After the failure the slot asks once more: a fresh transfer. After that success, another
    // request from inside the slot finds the finished file.
    first->onComplete = [&] { request(downloader, retry, url, QStringLiteral("md5"), path(QStringLiteral("retry.bin"))); };
    retry->onComplete = [&] { request(downloader, again, url, QStringLiteral("md5"), path(QStringLiteral("again.bin"))); };

    request(downloader, first, url, QStringLiteral("md5"), path(QStringLiteral("first.bin")));
    QTRY_COMPARE(again->calls.size(), 1);
    QVERIFY(!first->calls.first().success);
    QVERIFY(retry->calls.first().success);
    QVERIFY(again->calls.first().success);
    QCOMPARE(readFile(path(QStringLiteral("again.bin"))), QByteArray("package\n"));
    QCOMPARE(server.requests().size(), 2);
}

void TestDownloader::deletedClientIsSkipped()
{
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok("package\n"); });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/package.bin"));
    Downloader downloader;
    // The job that started the transfer goes (its launch ended): the transfer goes on for the other.
    RecordingClient *gone = client(QStringLiteral("gone"));
    RecordingClient *waiting = client(QStringLiteral("waiting"));
    delete request(downloader, gone, url, QStringLiteral("md5"), path(QStringLiteral("gone.bin")));
    request(downloader, waiting, url, QStringLiteral("md5"), path(QStringLiteral("waiting.bin")));

    QTRY_COMPARE(waiting->calls.size(), 1);
    QCOMPARE(gone->calls.size(), 0);
    QVERIFY(waiting->calls.first().success);
    QCOMPARE(readFile(path(QStringLiteral("waiting.bin"))), QByteArray("package\n"));
}

void TestDownloader::tls_data()
{
    QTest::addColumn<QString>("issuer");
    QTest::addColumn<QStringList>("ipAddresses");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("tlsError");
    QTest::newRow("trusted") << "trusted" << QStringList {"127.0.0.1"} << true << QString();
    QTest::newRow("untrusted root") << "untrusted" << QStringList {"127.0.0.1"} << false
                                    << QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString();
    QTest::newRow("other host") << "trusted" << QStringList {"127.0.0.2"} << false
                                << QSslError(QSslError::HostNameMismatch).errorString();
}

void TestDownloader::tls()
{
    QFETCH(QString, issuer);
    QFETCH(QStringList, ipAddresses);
    QFETCH(bool, success);
    QFETCH(QString, tlsError);

    const Certificate &root = issuer == QLatin1String("trusted") ? m_trustedRoot : m_untrustedRoot;
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok("package over TLS\n"); });
    server.enableTls(issueCertificate(root, QStringLiteral("Download Server"), {}, ipAddresses));
    QVERIFY(server.start());
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));
    RecordingClient *manifest = client(QStringLiteral("manifest"));
    LogCapture log(KesHelper::logFilePath());

    const QString target = path(QStringLiteral("package.bin"));
    request(downloader, package, server.url(QStringLiteral("/package.bin")), QStringLiteral("md5"), target);
    request(downloader, manifest, server.url(QStringLiteral("/manifest.xml")), QString(), QString());
    QTRY_COMPARE(package->calls.size(), 1);
    QTRY_COMPARE(manifest->calls.size(), 1);
    QCOMPARE(package->calls.first().success, success);
    QCOMPARE(manifest->calls.first().success, success);
    QCOMPARE(QFileInfo::exists(target), success);
    if (!success) {
        // The requests share the failed handshake; each error of the list is logged.
        QVERIFY(log.contains(QStringLiteral("ERROR: ") + tlsError));
        QVERIFY(package->calls.first().errorString.contains(QStringLiteral("SSL"), Qt::CaseInsensitive));
        QVERIFY(server.requests().isEmpty());
    }
}

void TestDownloader::credentialsAreDecodedOnceMoreAndNeverLogged()
{
    // The password "s3cr@t:x" arrives percent-encoded twice in the URL.
    HttpServer server([&](const HttpRequest &request) {
        if (request.header("authorization").isEmpty()) {
            HttpResponse challenge = HttpResponse::error(401, "Unauthorized", "who are you?\n");
            challenge.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"packages\"")));
            return challenge;
        }
        if (request.header("authorization") != "Basic " + QByteArray("agent:s3cr@t:x").toBase64())
            return HttpResponse::error(403, "Forbidden", "wrong password\n");
        if (request.target.startsWith("/missing"))
            return HttpResponse::error(404, "Not Found", "missing\n");
        return HttpResponse::ok("secret package\n");
    });
    QVERIFY(server.start());
    const QString base = QStringLiteral("http://agent:s3cr%2540t%253Ax@127.0.0.1:%1").arg(server.serverPort());
    Downloader downloader;
    RecordingClient *package = client(QStringLiteral("task"));
    RecordingClient *missing = client(QStringLiteral("missing"));
    LogCapture log(KesHelper::logFilePath());

    request(downloader, package, QUrl(base + QStringLiteral("/package.bin")), QStringLiteral("md5"),
            path(QStringLiteral("package.bin")));
    request(downloader, missing, QUrl(base + QStringLiteral("/missing.bin")), QStringLiteral("md5"),
            path(QStringLiteral("missing.bin")));
    QTRY_COMPARE(package->calls.size(), 1);
    QTRY_COMPARE(missing->calls.size(), 1);
    QVERIFY(package->calls.first().success);
    QCOMPARE(readFile(path(QStringLiteral("package.bin"))), QByteArray("secret package\n"));
    QVERIFY(!missing->calls.first().success);

    const QString lines = log.lines().join(QLatin1Char('\n'));
    QVERIFY(lines.contains(QStringLiteral("http://agent@127.0.0.1:%1/package.bin").arg(server.serverPort())));
    for (const QString &secret : {QStringLiteral("s3cr"), QStringLiteral("%2540"), QStringLiteral("%40")}) {
        QVERIFY2(!lines.contains(secret), qPrintable(lines));
        QVERIFY(!missing->calls.first().errorString.contains(secret));
    }
}

void TestDownloader::fileDownloads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("logText");
    QTest::newRow("image") << "ok" << QString();
    QTest::newRow("image without a line feed") << "no line feed" << QString();
    QTest::newRow("not found") << "404" << "ERROR: images/logo.png failed: HTTP 404 Not Found ";
    QTest::newRow("redirect to http") << "302" << "ERROR: images/logo.png failed: Redirect 1 from ";
    QTest::newRow("empty") << "empty" << "ERROR: No body for URL";
    QTest::newRow("empty, with its status") << "empty" << ", error: HTTP 200 OK with no body ";
    QTest::newRow("endless") << "endless" << "ERROR: images/logo.png failed: Answer too large: more than 16777216 bytes";
}

void TestDownloader::fileDownloads()
{
    QFETCH(QString, kind);
    QFETCH(QString, logText);
    const QByteArray image = kind == QLatin1String("no line feed")
        ? QByteArray("GIF89a without line ends")
        : QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, '\0');
    HttpServer server([&](const HttpRequest &) {
        if (kind == QLatin1String("404"))
            return HttpResponse::error(404, "Not Found", "missing\n");
        if (kind == QLatin1String("302")) {
            HttpResponse moved = HttpResponse::redirect(302, "http://elsewhere.example/logo.png");
            moved.body = "moved\n";
            return moved;
        }
        if (kind == QLatin1String("empty"))
            return HttpResponse::ok(QByteArray(), "image/png");
        if (kind == QLatin1String("endless")) {
            // Without a length, so that only the bytes themselves can tell.
            HttpResponse endless = HttpResponse::ok(QByteArray(), "image/png");
            endless.generatedBodyBytes = qint64(1) << 40;
            endless.closeDelimited = true;
            return endless;
        }
        return HttpResponse::ok(image, "image/png");
    });
    QVERIFY(server.start());
    ReleaseNotesDownload notes;
    QSignalSpy done(&notes, &ReleaseNotesDownload::fileDone);
    LogCapture log(KesHelper::logFilePath());

    notes.downloadFile(server.url(QStringLiteral("/notes/logo.png")), QStringLiteral("images/logo.png"), 3);
    if (logText.isEmpty()) {
        QVERIFY(done.wait());
        QCOMPARE(done.first().at(0).toByteArray(), image);
        QCOMPARE(done.first().at(1).toString(), QStringLiteral("images/logo.png"));
        QCOMPARE(done.first().at(2).toInt(), 3);
    } else {
        QTRY_VERIFY(log.contains(logText));
        QCOMPARE(done.size(), 0);
    }
}

void TestDownloader::fileDownloadsAreReportedOnce()
{
    HttpServer server([&](const HttpRequest &request) { return HttpResponse::ok(request.target + "\n"); });
    QVERIFY(server.start());
    Downloader downloader;
    ReleaseNotesDownload notes;
    QSignalSpy done(&notes, &ReleaseNotesDownload::fileDone);
    RecordingClient *manifest = client(QStringLiteral("task"));

    // File downloads beside a launch download: each reply reaches only the one who asked for it.
    notes.downloadFile(server.url(QStringLiteral("/one.png")), QStringLiteral("one"), 1);
    notes.downloadFile(server.url(QStringLiteral("/two.png")), QStringLiteral("two"), 2);
    request(downloader, manifest, server.url(QStringLiteral("/manifest.xml")), QString(), QString());
    QTRY_COMPARE(done.size(), 2);
    QTRY_COMPARE(manifest->calls.size(), 1);
    QCOMPARE(manifest->calls.first().data, QByteArray("/manifest.xml\n"));
    QStringList names {done.at(0).at(1).toString(), done.at(1).at(1).toString()};
    names.sort();
    QCOMPARE(names, (QStringList {"one", "two"}));
    // Nothing more arrives once everything was answered.
    QVERIFY(!done.wait(200));
}

void TestDownloader::redirects_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    // The schemes of the URLs in turn: the first is asked for, each further one is where the one
    // before redirects to, and the last serves the file. "relative" names the https server by a
    // Location without scheme and host.
    QTest::addColumn<QStringList>("hops");
    QTest::addColumn<QString>("refusal");

    const QString https = QStringLiteral("https");
    const QString http = QStringLiteral("http");
    const QString tooMany = QStringLiteral("more than 5 redirects");
    const QString httpsOnly = QStringLiteral("redirects are followed to https only");
    for (const char *kind : {"manifest", "package", "installer", "image"}) {
        for (const int code : {301, 302, 307})
            QTest::addRow("%s, %d https to https", kind, code) << kind << code << QStringList {https, https} << QString();
        QTest::addRow("%s, http up to https", kind) << kind << 302 << QStringList {http, https} << QString();
        QTest::addRow("%s, relative", kind) << kind << 301 << QStringList {https, QStringLiteral("relative")} << QString();
        QTest::addRow("%s, five redirects", kind) << kind << 302 << QStringList(QVector<QString>(6, https).toList()) << QString();
        QTest::addRow("%s, six redirects", kind) << kind << 302 << QStringList(QVector<QString>(7, https).toList()) << tooMany;
        QTest::addRow("%s, https down to http", kind) << kind << 301 << QStringList {https, http} << httpsOnly;
        QTest::addRow("%s, https down to http later", kind) << kind << 307 << QStringList {http, https, https, http}
                                                            << httpsOnly;
        QTest::addRow("%s, http to http", kind) << kind << 302 << QStringList {http, http} << httpsOnly;
    }
}

void TestDownloader::redirects()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(QStringList, hops);
    QFETCH(QString, refusal);

    // Each hop has a path of its own on its server: "/hop<n>/file.bin".
    const QByteArray body = packageBody(300000);
    std::unique_ptr<HttpServer> secure;
    std::unique_ptr<HttpServer> plain;
    const auto hopUrl = [&](int hop, bool absolute = true) {
        const QString path = QStringLiteral("/hop%1/file.bin").arg(hop);
        if (hops.at(hop) == QLatin1String("relative") && !absolute)
            return QUrl(path);
        return (hops.at(hop) == QLatin1String("http") ? plain : secure)->url(path, QStringLiteral("localhost"));
    };
    const auto handler = [&](const HttpRequest &request) {
        const int hop = request.url().path().section(QLatin1Char('/'), 1, 1).mid(3).toInt();
        if (hop + 1 < hops.size())
            return HttpResponse::redirect(code, hopUrl(hop + 1, false).toEncoded());
        return HttpResponse::ok(body);
    };
    secure = std::make_unique<HttpServer>(handler);
    secure->enableTls(issueCertificate(m_trustedRoot, QStringLiteral("localhost")));
    plain = std::make_unique<HttpServer>(handler);
    QVERIFY(secure->start());
    QVERIFY(plain->start());

    const LogCapture log(KesHelper::logFilePath());
    Downloader downloader;
    bool success = false;
    QString errorString;
    QByteArray received;
    if (kind == QLatin1String("manifest") || kind == QLatin1String("package")) {
        RecordingClient *recording = client(QStringLiteral("task"));
        const QString target = kind == QLatin1String("package") ? path(QStringLiteral("package.bin")) : QString();
        request(downloader, recording, hopUrl(0), QStringLiteral("md5"), target);
        QTRY_COMPARE(recording->calls.size(), 1);
        success = recording->calls.first().success;
        errorString = recording->calls.first().errorString;
        received = target.isEmpty() ? recording->calls.first().data : readFile(target);
    } else if (kind == QLatin1String("installer")) {
        InstallerDownload installer;
        QFile::remove(InstallerDownload::appcastFilePath(hopUrl(0)));
        QSignalSpy done(&installer, &InstallerDownload::done);
        installer.appcastDownload(hopUrl(0), KesHelper::AppcastUpdate());
        QVERIFY(done.wait());
        success = done.first().at(1).value<QNetworkReply::NetworkError>() == QNetworkReply::NoError;
        errorString = done.first().at(2).toString();
        received = readFile(InstallerDownload::appcastFilePath(hopUrl(0)));
    } else {
        ReleaseNotesDownload notes;
        QSignalSpy done(&notes, &ReleaseNotesDownload::fileDone);
        notes.downloadFile(hopUrl(0), QStringLiteral("images/logo.png"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty() || log.contains(QStringLiteral("images/logo.png failed:")), 20000);
        success = !done.isEmpty();
        received = success ? done.first().at(0).toByteArray() : QByteArray();
    }

    // The redirect refused leads to the first hop that may not be taken: past the fifth redirect,
    // or the first http hop after the first URL. Every hop before it was asked for once, it never.
    int refused = -1;
    if (refusal == QLatin1String("more than 5 redirects"))
        refused = 6;
    else if (!refusal.isEmpty())
        refused = int(hops.indexOf(QStringLiteral("http"), 1));
    const int asked = refused < 0 ? int(hops.size()) : refused;
    QSet<QByteArray> targets;
    for (const HttpServer *server : {secure.get(), plain.get()}) {
        for (const HttpRequest &request : server->requests())
            targets.insert(request.target);
    }
    QCOMPARE(targets.size(), asked);
    if (refused >= 0)
        QVERIFY(!targets.contains(QStringLiteral("/hop%1/file.bin").arg(refused).toUtf8()));
    for (int hop = 1; hop < asked; ++hop) {
        const QString line =
            QStringLiteral("INFO: Redirect %1 from %2 to %3 followed").arg(hop).arg(hopUrl(hop - 1).toString(), hopUrl(hop).toString());
        QVERIFY2(log.contains(line), qPrintable(line));
    }
    if (refused < 0) {
        QVERIFY2(success, qPrintable(errorString));
        QCOMPARE(received, body);
        return;
    }
    QVERIFY(!success);
    QVERIFY(received.isEmpty());
    // The refused redirect is named, with where it came from and where it led.
    const QString named = QStringLiteral("Redirect %1 from %2 to %3 refused: ")
                              .arg(refused)
                              .arg(hopUrl(refused - 1).toString(), hopUrl(refused).toString())
        + refusal;
    QVERIFY2(!log.lines(QStringLiteral("ERROR: ")).filter(named).isEmpty(), qPrintable(log.lines().join(QLatin1Char('\n'))));
    if (kind != QLatin1String("image"))
        QCOMPARE(errorString, named);
    QTRY_COMPARE(secure->openConnections() + plain->openConnections(), 0);
}

void TestDownloader::redirectsKeepOffThisMachine_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("refusal");

    // {site}: the test's https server on this machine; {own}: a port of the helper's own range.
    QTest::newRow("from another host to this machine")
        << "http://files.example/moved.bin" << "https://localhost:{site}/file.bin"
        << "refused: a redirect from another host may not lead to this machine";
    QTest::newRow("to the helper's own ports") << "https://localhost:{site}/moved.bin" << "https://127.0.0.1:{own}/api/v1/version"
                                               << "refused: the helper does not fetch from its own ports";
    QTest::newRow("to the helper's own ports by name") << "https://localhost:{site}/moved.bin"
                                                       << "https://localhost:{own}/api/v1/version"
                                                       << "refused: the helper does not fetch from its own ports";
    QTest::newRow("within this machine") << "https://localhost:{site}/moved.bin" << "https://127.0.0.1:{site}/file.bin"
                                         << QString();
}

void TestDownloader::redirectsKeepOffThisMachine()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, refusal);

    // The rules of a first request hold for every hop of its redirects.
    QTcpServer own;
    QVERIFY(own.listen(QHostAddress::LocalHost, portRange().first));
    const QByteArray body = packageBody(1000);
    HttpServer site([&](const HttpRequest &) { return HttpResponse::ok(body); });
    site.enableTls(issueCertificate(m_trustedRoot, QStringLiteral("localhost")));
    QVERIFY(site.start());
    const auto fill = [&](QString url) {
        return QUrl(url.replace(QLatin1String("{site}"), QString::number(site.serverPort()))
                        .replace(QLatin1String("{own}"), QString::number(own.serverPort())));
    };
    const QUrl target = fill(to);
    HttpServer mover([&](const HttpRequest &request) {
        return request.url().path() == QLatin1String("/file.bin") ? HttpResponse::ok(body)
                                                                  : HttpResponse::redirect(302, target.toEncoded());
    });
    QVERIFY(mover.start());
    QNetworkProxyFactory::setApplicationProxyFactory(new ExampleHostsProxy(mover.serverPort()));
    const auto restore = qScopeGuard([] { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); });
    // The first hop on this machine is the https site itself, which moves "moved.bin".
    site.setHandler([&](const HttpRequest &request) {
        return request.url().path() == QLatin1String("/moved.bin") ? HttpResponse::redirect(307, target.toEncoded())
                                                                   : HttpResponse::ok(body);
    });

    Downloader downloader;
    RecordingClient *recording = client(QStringLiteral("task"));
    const LogCapture log(KesHelper::logFilePath());
    request(downloader, recording, fill(from), QStringLiteral("md5"), QString());
    QTRY_COMPARE(recording->calls.size(), 1);
    const RecordingClient::Call call = recording->calls.first();
    if (refusal.isEmpty()) {
        QVERIFY2(call.success, qPrintable(call.errorString));
        QCOMPARE(call.data, body);
        return;
    }
    QVERIFY(!call.success);
    const QString named = QStringLiteral("Redirect 1 from ") + fill(from).toString() + QStringLiteral(" to ")
        + target.toString() + QLatin1Char(' ') + refusal;
    QCOMPARE(call.errorString, named);
    QVERIFY(log.contains(named));
    // Nothing reached where the redirect led.
    QVERIFY(!own.hasPendingConnections());
    if (from.startsWith(QLatin1String("http://files.example")))
        QCOMPARE(site.requests().size(), 0);
}

HELPER_TEST_MAIN(TestDownloader)
#include "tst_downloader.moc"
