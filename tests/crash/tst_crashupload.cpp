#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "qbreakpadhandler.h"
#include "qbreakpadhttpuploader.h"
#include "crashtestsupport.h"
#include "multipart.h"
#include "testtimings.h"
#include "testenvironment.h"
#include "testhttpserver.h"
#include "testpki.h"

using namespace HelperTest;
using CrashTest::readAll;

namespace {

const QString uploadPath = QStringLiteral("/api/2/apps/0123456789abcdef0123456789abcdef/crashes/upload");
// A dump's bytes include line ends and zero bytes that must arrive unchanged.
const QByteArray dumpBytes = QByteArray("MDMP\x93\xa7\0\0\r\n--not-a-boundary\r\n", 28) + QByteArray(5000, '\x5a');
const QByteArray descriptionBytes = "Package: com.kestrovia.helper\nVersion: 1.2.1-362\n\nMinidumpContainer";
const QByteArray excerptBytes = "2024-05-01 10:00:00.000 INFO: last line \n";

// Paths of one report's files, which share a folder and a base name. A path is filled in even when
// its file was not written.
struct Report
{
    QString dump;
    QString description;
    QString excerpt;
};

Report writeReport(const QString &folder, const QString &id, bool withDescription = true, bool withExcerpt = true)
{
    Report report {folder + QLatin1Char('/') + id + QLatin1String(".dmp"),
                   folder + QLatin1Char('/') + id + QLatin1String(".dat"),
                   folder + QLatin1Char('/') + id + QLatin1String(".log")};
    const auto write = [](const QString &path, const QByteArray &content) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    };
    write(report.dump, dumpBytes);
    if (withDescription)
        write(report.description, descriptionBytes);
    if (withExcerpt)
        write(report.excerpt, excerptBytes);
    return report;
}

Certificate uploadRoot()
{
    // The static keeps one root for the whole run. The certificate trusted in initTestCase() and
    // the one that signs the server's certificate must be the same, and a new root for each call
    // would break the handshake.
    static const Certificate root = createCertificateAuthority(QStringLiteral("Crash Upload Test Root"));
    return root;
}

// Checks one recorded request against the multipart upload of a report.
void verifyUpload(const HttpRequest &request, const Report &report, bool withExcerpt)
{
    // A failed check in here returns from verifyUpload() only; the failure is recorded, but the
    // calling test goes on with its next statement.
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.url().path(), uploadPath);
    const QByteArray contentType = request.header("content-type");
    QVERIFY2(contentType.startsWith("multipart/form-data; boundary="), contentType.constData());
    const QByteArray boundary = contentType.mid(int(qstrlen("multipart/form-data; boundary=")));
    QVERIFY(request.body.startsWith("--" + boundary + "\r\n"));

    QList<MultipartPart> parts;
    QVERIFY2(parseMultipart(contentType, request.body, &parts), request.body.left(300).constData());
    // The order counts, since parts are compared by index. The part names do not follow the file
    // roles: the .dat file travels as "log" and the .log file as "description".
    const QList<QPair<QByteArray, QString>> expected {
        {"log", report.description}, {"attachment0", report.dump}, {"description", report.excerpt}};
    // Without an excerpt the third part must be absent, not empty. The check also keeps the index
    // within expected in the loop below.
    QCOMPARE(parts.size(), withExcerpt ? 3 : 2);
    for (int i = 0; i < parts.size(); ++i) {
        const MultipartPart &part = parts[i];
        const QByteArray fileName = QFileInfo(expected[i].second).fileName().toUtf8();
        QCOMPARE(part.header("content-disposition"),
                 "form-data; name=\"" + expected[i].first + "\"; filename=\"" + fileName + '"');
        QCOMPARE(part.header("content-type"), QByteArray("application/octet-stream"));
        QCOMPARE(part.headers.size(), 2);
    }
    QCOMPARE(parts[0].body, descriptionBytes);
    QCOMPARE(parts[1].body, dumpBytes);
    if (withExcerpt)
        QCOMPARE(parts[2].body, excerptBytes);
}

} // namespace

// The multipart upload of stored reports to a real local HTTP(S) server.
class TestCrashUpload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void acceptedUploadDeletesReport_data();
    void acceptedUploadDeletesReport();
    void rejectedUploadKeepsReport_data();
    void rejectedUploadKeepsReport();
    void passwordStaysOutOfWarning();
    void unreadableReportSendsNothing_data();
    void unreadableReportSendsNothing();
    void destroyedWhileUploading();
    void sendDumpsUploadsDescribedReports();

private:
    // Replaced by init(); dropping the old object deletes its folder, so no files carry over into
    // the next row.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCrashUpload::initTestCase()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates()
                                    + QList<QSslCertificate> {uploadRoot().certificate()});
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void TestCrashUpload::init()
{
    m_dir = std::make_unique<QTemporaryDir>(HelperTest::testRoot() + QLatin1String("/case-XXXXXX"));
}

void TestCrashUpload::acceptedUploadDeletesReport_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("withExcerpt");
    QTest::newRow("https") << true << true;
    QTest::newRow("http") << false << true;
    QTest::newRow("no excerpt: two parts") << true << false;
}

void TestCrashUpload::acceptedUploadDeletesReport()
{
    QFETCH(bool, tls);
    QFETCH(bool, withExcerpt);

    HttpServer server([](const HttpRequest &) { return HttpResponse::ok("{\"id\":\"4711\"}", "application/json"); });
    if (tls)
        server.enableTls(issueCertificate(uploadRoot(), QStringLiteral("localhost")));
    QVERIFY(server.start());
    const Report report = writeReport(m_dir->path(), QStringLiteral("0f4e9a1c-1111-2222-3333-444455556666"), true,
                                      withExcerpt);

    auto *uploader = new QBreakpadHttpUploader(server.url(uploadPath), testTimings());
    QSignalSpy finished(uploader, &QBreakpadHttpUploader::finished);
    uploader->uploadDump(report.dump, report.description, report.excerpt);
    QVERIFY(uploader->isUploading());
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toString(), QStringLiteral("{\"id\":\"4711\"}"));
    QVERIFY(!uploader->isUploading());
    delete uploader;

    QCOMPARE(server.requests().size(), 1);
    verifyUpload(server.requests().first(), report, withExcerpt);
    QVERIFY(!QFileInfo::exists(report.dump));
    QVERIFY(!QFileInfo::exists(report.description));
    QVERIFY(!QFileInfo::exists(report.excerpt));
}

void TestCrashUpload::rejectedUploadKeepsReport_data()
{
    // Positive values are sent as the HTTP status. 0 stands for a server closed before the upload,
    // and negative values select an answer that stalls.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("networkError");
    QTest::newRow("server error") << 500 << int(QNetworkReply::InternalServerError);
    QTest::newRow("not found") << 404 << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("redirect: not taken") << 302 << int(QNetworkReply::UnknownContentError);
    QTest::newRow("nobody listening") << 0 << int(QNetworkReply::ConnectionRefusedError);
    // Ended by the time limit like a service that cannot be reached (-1: no answer at all, -2: an
    // answer that stops half-way).
    QTest::newRow("never answered") << -1 << int(QNetworkReply::TimeoutError);
    QTest::newRow("answer stalls") << -2 << int(QNetworkReply::TimeoutError);
}

void TestCrashUpload::rejectedUploadKeepsReport()
{
    QFETCH(int, status);
    QFETCH(int, networkError);

    HttpServer server([status](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok("{\"id\":\"4711\"}", "application/json");
        response.silent = status == -1;
        response.stallAfterBytes = status == -2 ? 3 : -1;
        if (status >= 0)
            response = status == 302 ? HttpResponse::redirect(302, "/elsewhere")
                                     : HttpResponse::error(status, "Refused", "come back later");
        return response;
    });
    QVERIFY(server.start());
    const QUrl url = server.url(uploadPath);
    if (status == 0)
        server.close();
    const Report report = writeReport(m_dir->path(), QStringLiteral("kept"));

    QBreakpadHttpUploader uploader(url, status < 0 ? shortTransferTimings(300) : testTimings());
    QSignalSpy finished(&uploader, &QBreakpadHttpUploader::finished);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Upload error: %1 - .+").arg(networkError)));
    uploader.uploadDump(report.dump, report.description, report.excerpt);
    QVERIFY(finished.wait(20000));
    if (status == 500 || status == 404)
        QCOMPARE(finished.first().first().toString(), QStringLiteral("come back later"));
    QCOMPARE(readAll(report.dump), dumpBytes);
    QCOMPARE(readAll(report.description), descriptionBytes);
    QCOMPARE(readAll(report.excerpt), excerptBytes);
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestCrashUpload::passwordStaysOutOfWarning()
{
    HttpServer server([](const HttpRequest &) { return HttpResponse::error(403, "Forbidden"); });
    QVERIFY(server.start());
    QUrl url = server.url(uploadPath);
    url.setUserName(QStringLiteral("collector"));
    url.setPassword(QStringLiteral("s3cret-pass"));
    const Report report = writeReport(m_dir->path(), QStringLiteral("secret"));

    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &,
                                                                const QString &text) { warnings.append(text); });
    QBreakpadHttpUploader uploader(url, testTimings());
    QSignalSpy finished(&uploader, &QBreakpadHttpUploader::finished);
    uploader.uploadDump(report.dump, report.description, report.excerpt);
    const bool ended = finished.wait(20000);
    qInstallMessageHandler(previous);
    QVERIFY(ended);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QLatin1String("Upload error: ")), qPrintable(warnings.first()));
    QVERIFY2(!warnings.first().contains(QLatin1String("s3cret-pass")), qPrintable(warnings.first()));
    QVERIFY(QFileInfo::exists(report.dump));
}

void TestCrashUpload::unreadableReportSendsNothing_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("no description") << QStringLiteral("description");
    QTest::newRow("no dump") << QStringLiteral("dump");
}

void TestCrashUpload::unreadableReportSendsNothing()
{
    QFETCH(QString, missing);

    HttpServer server([](const HttpRequest &) { return HttpResponse::ok("ok"); });
    QVERIFY(server.start());
    const Report report = writeReport(m_dir->path(), QStringLiteral("partial"));
    QVERIFY(QFile::remove(missing == QLatin1String("dump") ? report.dump : report.description));

    QBreakpadHttpUploader uploader(server.url(uploadPath), testTimings());
    uploader.uploadDump(report.dump, report.description, report.excerpt);
    QVERIFY(!uploader.isUploading());
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).size(), 2);
    QCOMPARE(server.requests().size(), 0);
}

void TestCrashUpload::destroyedWhileUploading()
{
    // Accepts connections and never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QSignalSpy connected(&silent, &QTcpServer::newConnection);
    const Report report = writeReport(m_dir->path(), QStringLiteral("pending"));

    auto uploader = std::make_unique<QBreakpadHttpUploader>(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(silent.serverPort()).arg(uploadPath)), testTimings());
    uploader->uploadDump(report.dump, report.description, report.excerpt);
    QVERIFY(uploader->isUploading());
    QVERIFY(connected.wait(20000));
    QTest::ignoreMessage(QtWarningMsg, "m_reply is not NULL");
    uploader.reset();
    QVERIFY(QFileInfo::exists(report.dump));
}

void TestCrashUpload::sendDumpsUploadsDescribedReports()
{
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok("taken"); });
    QVERIFY(server.start());
    const QString folder = m_dir->path();
    const Report complete = writeReport(folder, QStringLiteral("aaaa"));
    const Report withoutExcerpt = writeReport(folder, QStringLiteral("bbbb"), true, false);
    const Report undescribed = writeReport(folder, QStringLiteral("cccc"), false, true);

    QBreakpadHandler *handler = QBreakpadHandler::instance();
    handler->setDumpFolder(folder);
    handler->setUploadEndpoint(server.url(uploadPath));
    handler->sendDumps(testTimings());

    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 2, 20000);
    // The uploads run side by side, so their order is open.
    QList<HttpRequest> requests = server.requests();
    if (!requests[0].body.contains("aaaa.dmp"))
        std::swap(requests[0], requests[1]);
    verifyUpload(requests[0], complete, true);
    verifyUpload(requests[1], withoutExcerpt, false);
    QTRY_COMPARE_WITH_TIMEOUT(QDir(folder).entryList(QDir::Files),
                              QStringList({QStringLiteral("cccc.dmp"), QStringLiteral("cccc.log")}), 20000);
    QCOMPARE(undescribed.dump, folder + QLatin1String("/cccc.dmp"));
}

HELPER_TEST_MAIN(TestCrashUpload)

#include "tst_crashupload.moc"
