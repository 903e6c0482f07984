#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "logger.h"
#include "paths.h"
#include "installerdownload.h"
#include "releasenotesdownload.h"
#include "logcapture.h"
#include "stalltimeout.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "appcastupdate.h"
#include "commander.h"

using namespace HelperTest;
using KesHelper::AppcastEnclosure;
using KesHelper::AppcastUpdate;
using KesHelper::InstallerDownload;

namespace {

// Binary content of the given size.
QByteArray installerBody(int size)
{
    // The term i / 251 shifts the pattern as it goes: byte 0 is 0, byte 1 is 7, byte 251 is (1757
    // + 1) & 0xff = 222. With i * 7 alone the content would repeat every 256 bytes, and blocks
    // written twice or in the wrong order could go unnoticed.
    QByteArray body(size, '\0');
    for (int i = 0; i < size; ++i)
        body[i] = char((i * 7 + i / 251) & 0xff);
    return body;
}

// A shell script that writes its own path and its arguments, one per line, to the record file,
// followed by binary padding it never reads.
QByteArray recordingInstaller(const QString &record, int size)
{
    // The single quotes let the record's path contain spaces; the path itself must not contain a
    // single quote.
    const QByteArray quoted = "'" + QFile::encodeName(record) + "'";
    // The record is written under a .part name and then renamed, so a test that waits for the file
    // to exist never reads half of it. The exit keeps the shell from running into the binary
    // padding.
    QByteArray script = "#!/bin/sh\n"
                        "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
                        + quoted + ".part\nmv " + quoted + ".part " + quoted + "\nexit 0\n";
    // size counts script and padding together, so it must be larger than the script.
    return script + installerBody(size - script.size());
}

QStringList readLines(const QString &path)
{
    // Splitting "a\nb\n" gives "a", "b" and an empty string; the last one is dropped because it
    // only stems from the final line end.
    QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Builds a record with a single enclosure, which is the one firstEnclosure() is asked for. The
// signature is expected as text, in hex where a test supplies one, and may stay empty in tests
// that never install.
AppcastUpdate update(const QString &title, const QString &url, const QByteArray &signature = QByteArray())
{
    AppcastEnclosure enclosure;
    enclosure.url = url;
    enclosure.os = QStringLiteral("linux");
    enclosure.version = QStringLiteral("363");
    enclosure.dsaSignature = QString::fromLatin1(signature);
    AppcastUpdate result;
    result.title = title;
    result.enclosures = {enclosure};
    return result;
}

// What done() delivered.
struct Done
{
    // Tells the downloads apart when several of them run at once.
    QString title;
    QNetworkReply::NetworkError error;
    QString errorString;
};

} // namespace

// The installer downloads of the downloader: saved whole into the helper's temporary folder under
// the URL's last segment in encoded form, progress relayed, one done() once none is pending.
class TestAppcastDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void savesInstallerUnderEncodedName_data();
    void savesInstallerUnderEncodedName();
    void failures_data();
    void failures();
    void abortEndsWithCancelled();
    void twoPendingDownloadsGiveOneDone();
    void unwritableFileFailsTheDownload();
    void noPrivateFolderFailsTheDownload();
    void otherKindsOfDownloadAreNotReported();

private:
    void watch(InstallerDownload &downloader);
    // Whether done() arrives beyond the first count within a short while.
    bool moreDone(int count) { return QTest::qWaitFor([&] { return m_done.size() > count; }, 200); }

    Certificate m_trustedRoot;
    // Never added to the SSL configuration, so a certificate issued by it must make the handshake
    // fail.
    Certificate m_untrustedRoot;
    QTemporaryDir m_folder;
    // The private half signs the installer body; the public half is written to m_publicKeyPath for
    // Commander.
    KeyPair m_keys;
    QString m_publicKeyPath;
    // Written by whichever script gets started, the stub or the downloaded installer itself, and
    // removed again by init().
    QString m_record;
    QString m_stubFolder;
    QList<Done> m_done;
};

void TestAppcastDownload::initTestCase()
{
    QVERIFY(m_folder.isValid());
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);
    m_trustedRoot = createCertificateAuthority(QStringLiteral("Trusted Update Root"));
    m_untrustedRoot = createCertificateAuthority(QStringLiteral("Unknown Update Root"));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // This replaces the system's roots instead of adding to them, so the test root is the only one
    // accepted.
    configuration.setCaCertificates({m_trustedRoot.certificate()});
    QSslConfiguration::setDefaultConfiguration(configuration);

    m_keys = generateRsaKeyPair();
    m_publicKeyPath = m_folder.filePath(QStringLiteral("installers.pem"));
    QVERIFY(writeFile(m_publicKeyPath, m_keys.publicPem));
    m_record = m_folder.filePath(QStringLiteral("record.txt"));
    // The Windows Installer stands in as a stub on PATH that records how it was started.
    m_stubFolder = m_folder.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(m_stubFolder));
    const QString stub = m_stubFolder + QLatin1String("/msiexec.exe");
    QVERIFY(writeFile(stub, recordingInstaller(m_record, 1000)));
    // Set after writing, since the file becomes read-only. A script needs read permission besides
    // the execute bit, because the shell has to open it.
    QVERIFY(QFile::setPermissions(stub, QFile::ReadOwner | QFile::ExeOwner));
    // Placed in front, so the stub is found before any other program of that name. Processes
    // started later inherit the changed PATH.
    qputenv("PATH", QFile::encodeName(m_stubFolder) + ':' + qgetenv("PATH"));
}

void TestAppcastDownload::init()
{
    m_done.clear();
    QFile::remove(m_record);
    // The whole folder goes, because several tests compare its complete listing, hidden files
    // included.
    QDir(KesHelper::helperTempDirectory()).removeRecursively();
}

void TestAppcastDownload::watch(InstallerDownload &downloader)
{
    connect(&downloader, &InstallerDownload::done, this,
            [this](const AppcastUpdate &update, QNetworkReply::NetworkError error, const QString &errorString) {
                m_done.append({update.title, error, errorString});
            });
}

void TestAppcastDownload::savesInstallerUnderEncodedName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("savedName");
    // When true, the end of the body is marked by closing the connection, which must not be
    // mistaken for a broken transfer.
    QTest::addColumn<bool>("closeDelimited");
    // The installer runner finds the file where it was saved and starts it.

    QTest::newRow("msi") << "/downloads/helper-1.2.2.msi" << "helper-1.2.2.msi" << false;
    QTest::newRow("name with spaces") << "/downloads/Kestrovia Helper 1.2.2.exe" << "Kestrovia%20Helper%201.2.2.exe"
                                      << false;
    // The name is encoded from its UTF-8 bytes: the accented letter is C3 A9 and becomes %C3%A9.
    QTest::newRow("non-ASCII name") << "/downloads/H\u00e9lfer.msi" << "H%C3%A9lfer.msi" << false;
    QTest::newRow("without Content-Length") << "/downloads/helper.exe" << "helper.exe" << true;
}

void TestAppcastDownload::savesInstallerUnderEncodedName()
{
    QFETCH(QString, path);
    QFETCH(QString, savedName);
    QFETCH(bool, closeDelimited);

    // Several chunks of the writer.
    const QByteArray body = recordingInstaller(m_record, 3 * 1048576 + 17);
    HttpServer server([&](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok(body);
        response.closeDelimited = closeDelimited;
        return response;
    });
    QVERIFY(server.start());
    InstallerDownload downloader;
    watch(downloader);
    QSignalSpy progress(&downloader, &InstallerDownload::downloadProgress);

    const AppcastUpdate offered = update(QStringLiteral("Kestrovia Helper 1.2.2"), server.url(path).toString(),
                                         signSha256(m_keys.privatePem, body).toHex());
    QNetworkReply *reply = downloader.appcastDownload(QUrl(offered.firstEnclosure().downloadUrl()), offered);
    QVERIFY(reply);
    QVERIFY(downloader.isAppcastDownloadPending());
    QTRY_COMPARE(m_done.size(), 1);
    QVERIFY(!downloader.isAppcastDownloadPending());
    QCOMPARE(m_done.first().title, offered.title);
    QCOMPARE(m_done.first().error, QNetworkReply::NoError);

    const QString saved = KesHelper::helperTempDirectory() + QLatin1Char('/') + savedName;
    QCOMPARE(readFile(saved), body);
    QCOMPARE(InstallerDownload::appcastFilePath(QUrl(offered.firstEnclosure().downloadUrl())), saved);
    // Nothing else is left in the folder: no partial or temporary file.
    QCOMPARE(QDir(KesHelper::helperTempDirectory()).entryList(QDir::Files | QDir::Hidden), QStringList {savedName});

    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().at(0).toLongLong(), qlonglong(body.size()));
    QCOMPARE(progress.last().at(1).toLongLong(), qlonglong(body.size()));
    QVERIFY(!moreDone(1));

    KesHelper::Commander commander(nullptr, m_publicKeyPath);
    QVERIFY(commander.install(offered));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    const QStringList expected = saved.endsWith(QLatin1String(".exe"))
        ? QStringList {saved}
        : QStringList {m_stubFolder + QLatin1String("/msiexec.exe"), QStringLiteral("/i"), saved};
    QCOMPARE(readLines(m_record), expected);
}

void TestAppcastDownload::failures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("not found") << "404" << int(QNetworkReply::ContentNotFoundError) << "Not Found";
    QTest::newRow("server error") << "500" << int(QNetworkReply::InternalServerError) << "Server Error";
    // Redirects are followed to https only (tst_downloader's redirects()).
    QTest::newRow("redirect to http") << "301" << int(QNetworkReply::InsecureRedirectError)
                                      << "refused: redirects are followed to https only";
    QTest::newRow("dropped mid-body") << "drop" << int(QNetworkReply::RemoteHostClosedError) << "closed";
    QTest::newRow("connection refused") << "refused" << int(QNetworkReply::ConnectionRefusedError) << "refused";
    QTest::newRow("untrusted certificate") << "tls" << int(QNetworkReply::SslHandshakeFailedError) << "SSL";
    QTest::newRow("password in the URL") << "password" << int(QNetworkReply::ContentNotFoundError) << "Not Found";
    // Ended by the time limit like a dropped connection.
    QTest::newRow("never answered") << "silent" << int(QNetworkReply::TimeoutError) << "timed out";
    QTest::newRow("stalled mid-body") << "stall" << int(QNetworkReply::TimeoutError) << "timed out";
    // A piece every 50 ms is no stall, but far below 4096 bytes in the window of 500 ms.
    QTest::newRow("trickling") << "trickle" << int(QNetworkReply::TimeoutError) << "less than 4096 bytes in 0.5 s";
}

void TestAppcastDownload::failures()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    QFETCH(QString, errorText);

    const QByteArray body = installerBody(2 * 1048576);
    HttpServer server([&](const HttpRequest &) {
        if (kind == QLatin1String("404") || kind == QLatin1String("password"))
            return HttpResponse::error(404, "Not Found", "missing\n");
        if (kind == QLatin1String("500"))
            return HttpResponse::error(500, "Server Error", "broken\n");
        if (kind == QLatin1String("301")) {
            HttpResponse moved = HttpResponse::redirect(301, "http://elsewhere.example/helper.msi");
            moved.body = body;
            return moved;
        }
        HttpResponse response = HttpResponse::ok(body);
        if (kind == QLatin1String("drop"))
            response.dropAfterBytes = body.size() / 2;
        response.silent = kind == QLatin1String("silent");
        if (kind == QLatin1String("stall"))
            response.stallAfterBytes = body.size() / 2;
        if (kind == QLatin1String("trickle")) {
            response.trickleIntervalMs = 50;
            response.trickleBytes = 20;
        }
        return response;
    });
    const bool stalls = kind == QLatin1String("silent") || kind == QLatin1String("stall");
    const ShortStallTimeout limit(stalls ? 300 : KesHelper::TransferGuard::defaultStallTimeout);
    const ShortPaceLimits pace(KesHelper::TransferGuard::deadline(), 500);
    if (kind == QLatin1String("tls"))
        server.enableTls(issueCertificate(m_untrustedRoot, QStringLiteral("Update Server")));
    QVERIFY(server.start());
    QUrl url = server.url(QStringLiteral("/downloads/helper-1.2.2.msi"));
    if (kind == QLatin1String("refused")) {
        // A port that was free a moment ago.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url.setPort(probe.serverPort());
    }
    if (kind == QLatin1String("password")) {
        url.setUserName(QStringLiteral("agent"));
        url.setPassword(QStringLiteral("s3cr3t-word"));
    }
    // An earlier download of the same name stays as it was.
    const QString saved = InstallerDownload::appcastFilePath(url);
    QVERIFY(writeFile(saved, "earlier installer"));

    InstallerDownload downloader;
    watch(downloader);
    const LogCapture log(KesHelper::logFilePath());
    downloader.appcastDownload(url, update(QStringLiteral("Kestrovia Helper 1.2.2"), url.toString()));
    QTRY_COMPARE_WITH_TIMEOUT(m_done.size(), 1, 20000);
    QCOMPARE(int(m_done.first().error), error);
    QVERIFY2(m_done.first().errorString.contains(errorText, Qt::CaseInsensitive), qPrintable(m_done.first().errorString));
    QCOMPARE(m_done.first().title, QStringLiteral("Kestrovia Helper 1.2.2"));
    QCOMPARE(readFile(saved), QByteArray("earlier installer"));

    QUrl shown = url;
    shown.setPassword(QString());
    const QString line = QStringLiteral("ERROR: Download of ") + shown.toString(QUrl::FullyEncoded) + " failed: ";
    QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
    QVERIFY(!log.lines().join('\n').contains(QStringLiteral("s3cr3t")));
    QVERIFY(!m_done.first().errorString.contains(QStringLiteral("s3cr3t")));
    if (kind == QLatin1String("password"))
        QCOMPARE(server.requests().first().header("authorization"), QByteArray());
    QVERIFY(!moreDone(1));
    QTRY_COMPARE(server.openConnections(), 0);
}

void TestAppcastDownload::abortEndsWithCancelled()
{
    const QByteArray body = installerBody(1048576);
    HttpServer server([&](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok(body);
        response.stallAfterBytes = 1000;
        return response;
    });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/downloads/helper-1.2.2.msi"));
    InstallerDownload downloader;
    watch(downloader);
    QSignalSpy progress(&downloader, &InstallerDownload::downloadProgress);
    downloader.appcastDownload(url, update(QStringLiteral("Kestrovia Helper 1.2.2"), url.toString()));
    // Progress is reported at most every 100 ms: the server trickles until the first report.
    QVERIFY(QTest::qWaitFor([&] {
        server.releaseStalled(16);
        return !progress.isEmpty();
    }));
    QVERIFY(progress.last().at(0).toLongLong() >= 1000);
    QVERIFY(progress.last().at(0).toLongLong() < body.size());
    QCOMPARE(progress.last().at(1).toLongLong(), qlonglong(body.size()));
    QVERIFY(m_done.isEmpty());

    downloader.abortAppcastDownloads();
    QTRY_COMPARE(m_done.size(), 1);
    QCOMPARE(m_done.first().error, QNetworkReply::OperationCanceledError);
    QVERIFY(!downloader.isAppcastDownloadPending());
    QVERIFY(!QFile::exists(InstallerDownload::appcastFilePath(url)));
    QCOMPARE(QDir(KesHelper::helperTempDirectory()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Nothing left to abort.
    downloader.abortAppcastDownloads();
    QVERIFY(!moreDone(1));
}

void TestAppcastDownload::twoPendingDownloadsGiveOneDone()
{
    // One finishes while the other stalls; done() comes only with the end of the second, carrying
    // its record and its error.
    HttpServer fast([](const HttpRequest &) { return HttpResponse::ok(installerBody(4096)); });
    HttpServer stalled([](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok(installerBody(4096));
        response.stallAfterBytes = 10;
        return response;
    });
    QVERIFY(fast.start());
    QVERIFY(stalled.start());
    const QUrl first = fast.url(QStringLiteral("/first.exe"));
    const QUrl second = stalled.url(QStringLiteral("/second.exe"));
    InstallerDownload downloader;
    watch(downloader);
    downloader.appcastDownload(second, update(QStringLiteral("second"), second.toString()));
    downloader.appcastDownload(first, update(QStringLiteral("first"), first.toString()));
    QTRY_VERIFY(QFile::exists(InstallerDownload::appcastFilePath(first)));
    QTRY_COMPARE(stalled.requests().size(), 1);
    QVERIFY(!moreDone(m_done.size()));
    QVERIFY(downloader.isAppcastDownloadPending());

    downloader.abortAppcastDownloads();
    QTRY_COMPARE(m_done.size(), 1);
    QCOMPARE(m_done.first().title, QStringLiteral("second"));
    QCOMPARE(m_done.first().error, QNetworkReply::OperationCanceledError);
    QCOMPARE(readFile(InstallerDownload::appcastFilePath(first)), installerBody(4096));

    // Both succeeding: still one done().
    m_done.clear();
    const QUrl third = fast.url(QStringLiteral("/third.msi"));
    downloader.appcastDownload(first, update(QStringLiteral("first"), first.toString()));
    downloader.appcastDownload(third, update(QStringLiteral("third"), third.toString()));
    QTRY_COMPARE(m_done.size(), 1);
    QVERIFY(!moreDone(m_done.size()));
    QCOMPARE(m_done.first().error, QNetworkReply::NoError);
    QVERIFY(QStringList({"first", "third"}).contains(m_done.first().title));
    QVERIFY(QFile::exists(InstallerDownload::appcastFilePath(third)));
}

void TestAppcastDownload::unwritableFileFailsTheDownload()
{
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok(installerBody(65536)); });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/downloads/helper-1.2.2.msi"));
    // A folder holds the installer's name.
    QVERIFY(QDir().mkpath(InstallerDownload::appcastFilePath(url)));
    InstallerDownload downloader;
    watch(downloader);
    const LogCapture log(KesHelper::logFilePath());
    downloader.appcastDownload(url, update(QStringLiteral("Kestrovia Helper 1.2.2"), url.toString()));
    QTRY_COMPARE(m_done.size(), 1);
    // Not reported as a download that the installer runner could use.
    QVERIFY(m_done.first().error != QNetworkReply::NoError);
    QVERIFY(!m_done.first().errorString.isEmpty());
    QVERIFY(log.contains(QStringLiteral("ERROR: Could not open ") + InstallerDownload::appcastFilePath(url)));
    QVERIFY(QFileInfo(InstallerDownload::appcastFilePath(url)).isDir());
}

void TestAppcastDownload::noPrivateFolderFailsTheDownload()
{
    const NoPrivateTempFolder shared(m_folder.path());
    QVERIFY(shared.isValid());
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok(installerBody(65536)); });
    QVERIFY(server.start());
    const QUrl url = server.url(QStringLiteral("/downloads/helper-1.2.2.msi"));
    QCOMPARE(InstallerDownload::appcastFilePath(url), QString());
    InstallerDownload downloader;
    watch(downloader);
    downloader.appcastDownload(url, update(QStringLiteral("Kestrovia Helper 1.2.2"), url.toString()));
    QTRY_COMPARE(m_done.size(), 1);
    QCOMPARE(m_done.first().error, QNetworkReply::UnknownContentError);
    QCOMPARE(m_done.first().errorString, QStringLiteral("No folder to save the download in"));
    // Nothing was written anywhere, the shared folder included.
    QCOMPARE(QDir(shared.sharedFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void TestAppcastDownload::otherKindsOfDownloadAreNotReported()
{
    HttpServer server([](const HttpRequest &request) { return HttpResponse::ok(request.target + "\n"); });
    QVERIFY(server.start());
    InstallerDownload downloader;
    KesHelper::ReleaseNotesDownload notes;
    watch(downloader);
    QSignalSpy files(&notes, &KesHelper::ReleaseNotesDownload::fileDone);
    const QUrl url = server.url(QStringLiteral("/helper.msi"));
    notes.downloadFile(server.url(QStringLiteral("/notes/logo.png")), QStringLiteral("logo.png"), 0);
    downloader.appcastDownload(url, update(QStringLiteral("Kestrovia Helper 1.2.2"), url.toString()));
    notes.downloadFile(server.url(QStringLiteral("/notes/other.png")), QStringLiteral("other.png"), 0);
    QTRY_COMPARE(files.size(), 2);
    QTRY_COMPARE(m_done.size(), 1);
    QCOMPARE(readFile(InstallerDownload::appcastFilePath(url)), QByteArray("/helper.msi\n"));
    QVERIFY(!files.wait(200));
    QCOMPARE(m_done.size(), 1);
}

HELPER_TEST_MAIN(TestAppcastDownload)
#include "tst_appcastdownload.moc"
