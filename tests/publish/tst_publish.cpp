#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslKey>
#include <QtTest>

#include <minizip/unzip.h>

#include <csignal>
#include <memory>
#include <unistd.h>

#include "appcastupdate.h"
#include "foreignsocket.h"
#include "helperprocess.h"
#include "manifestapp.h"
#include "signature.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"
#include "xmlparser.h"
#include "appcastreader.h"

using namespace HelperTest;

namespace {

constexpr uint otherUid = 54322;

struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;

    QString text() const { return out + err; }
};

QString testKeyFingerprint()
{
    const QSslKey key(readFile(QStringLiteral(HELPER_TEST_PUBLIC_KEY)), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
    return QString::fromLatin1(QCryptographicHash::hash(key.toDer(), QCryptographicHash::Sha256).toHex());
}

QString hexSignature(const QByteArray &data)
{
    return QString::fromLatin1(signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), data).toHex());
}

// A launch manifest of the application "Demo" with the given targets.
QByteArray manifest(const QString &targets)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n"
                          "  <app name=\"Demo\">%1</app>\n</helper>\n")
        .arg(targets)
        .toUtf8();
}

QString target(const QString &url, const QString &md5, const QString &signature, const QString &executable,
               const QString &os = QStringLiteral("linux"))
{
    return QStringLiteral("<target os=\"%1\"><url>%2</url><md5>%3</md5><signature>%4</signature>"
                          "<archiveType>zip</archiveType><executableName>%5</executableName></target>")
        .arg(os, url, md5, signature, executable);
}

struct ZipEntryInfo
{
    QByteArray name;
    quint32 mode = 0;
    uLong dosDate = 0;
};

// The entries of an archive as minizip reads them, in archive order.
QList<ZipEntryInfo> zipEntries(const QString &path)
{
    QList<ZipEntryInfo> entries;
    unzFile archive = unzOpen64(QFile::encodeName(path).constData());
    if (!archive)
        return entries;
    for (int status = unzGoToFirstFile(archive); status == UNZ_OK; status = unzGoToNextFile(archive)) {
        unz_file_info64 info;
        char name[512];
        if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        entries.append({QByteArray(name), quint32(info.external_fa >> 16), info.dosDate});
    }
    unzClose(archive);
    return entries;
}

} // namespace

// kestrovia-publish as the maker's release engineer runs it: a real child process (built with the
// test suite's key, like the helper it talks to) against a real HTTPS site of this test and the
// real helper, over TLS with a certificate nobody vouches for.
class TestPublish : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void roundTrip();
    void launchOverPlainHttpAndCtrlC();
    void samePackageEveryTime();
    void manifestAddKeepsTheRest();
    void feedItemAsTheUpdateCheckReadsIt();
    void installersAgainstTheUpdateKeys();
    void verifyInstallerErrors_data();
    void verifyInstallerErrors();
    void keygenErrors_data();
    void keygenErrors();
    void packErrors_data();
    void packErrors();
    void signErrors_data();
    void signErrors();
    void manifestAddErrors_data();
    void manifestAddErrors();
    void verifyReports_data();
    void verifyReports();
    void verifyAgreesWithTheHelper_data();
    void verifyAgreesWithTheHelper();
    void feedAddItemErrors_data();
    void feedAddItemErrors();
    void launchErrors_data();
    void launchErrors();
    void portOfAnotherUserIsSkipped();
    void helpMatchesTheReadme();

private:
    ToolRun run(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment(),
                const QString &program = QStringLiteral(PUBLISH_TESTKEY_EXECUTABLE_PATH));
    QString url(const QString &path) const;
    // Replaces {dir}, {package}, {key}, {publicKey}, {otherPublicKey}, {twoKeys}, {file}, {evil} in the
    // arguments.
    QStringList expand(const QStringList &arguments) const;
    QList<qint64> taskPids() const;

    QString m_dir;
    QString m_rootPem;
    Certificate m_root;
    std::unique_ptr<HttpServer> m_site;
    QMap<QString, HttpResponse> m_routes;
    std::unique_ptr<HelperProcess> m_helper;
    QString m_package;
    QByteArray m_packageBytes;
    QString m_evilPackage;
    QString m_otherPublicKey;
    QString m_otherFingerprint;
    // One file holding the other key first, then the test key.
    QString m_twoKeys;
};

void TestPublish::initTestCase()
{
    qRegisterMetaType<QProcess::ExitStatus>();
    m_dir = testRoot() + QLatin1String("/publish");
    QVERIFY(QDir().mkpath(m_dir));
    m_root = createCertificateAuthority(QStringLiteral("Kestrovia Publish Root"));
    m_rootPem = m_dir + QLatin1String("/root.pem");
    QVERIFY(writePemFile(m_rootPem, {m_root.certificatePem}));
    m_site = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    m_site->enableTls(issueCertificate(m_root, QStringLiteral("localhost")));
    QVERIFY(m_site->start());

    // The helper's listener has a self-signed certificate that no root vouches for.
    const Certificate listener = createCertificateAuthority(QStringLiteral("127.0.0.1"));
    const QString listenerPem = m_dir + QLatin1String("/listener.pem");
    QVERIFY(writePemFile(listenerPem, {listener.keyPem, listener.certificatePem}));
    m_helper = std::make_unique<HelperProcess>(m_dir + QLatin1String("/helper"));
    m_helper->setProgram(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH));
    m_helper->environment().insert(QStringLiteral("KESTROVIA_HELPER_CA_CERTIFICATES"), m_rootPem);
    QVERIFY(writeFile(m_helper->settingsFilePath(),
                      "[config]\nlogLevel=5\ntlsCertificateFile=" + QFile::encodeName(listenerPem) + "\n"));
    QVERIFY(m_helper->start());
    QVERIFY2(m_helper->waitForListeningPort() != 0, qPrintable(m_helper->logText()));

    // A program that prints its arguments and ends, packed by the tool.
    const QString app = m_dir + QLatin1String("/app");
    QVERIFY(writeFile(app + QLatin1String("/bin/run.sh"),
                      "#!/bin/sh\necho $$ >> \"$TMPDIR/task-pids\"\n"
                      "echo hello-publish \"$@\"\n"));
    QVERIFY(QFile::setPermissions(app + QLatin1String("/bin/run.sh"), QFile::Permissions(0x7555)));
    QVERIFY(writeFile(app + QLatin1String("/share/readme.txt"), "read me\n"));
    m_package = m_dir + QLatin1String("/demo.zip");
    const ToolRun packed = run({QStringLiteral("pack"), app, QStringLiteral("--out"), m_package});
    QVERIFY2(packed.exitCode == 0, qPrintable(packed.text()));
    m_packageBytes = readFile(m_package);

    m_evilPackage = m_dir + QLatin1String("/evil.zip");
    QVERIFY(writeZip(m_evilPackage,
                     {ZipEntry {"bin/run.sh", "#!/bin/sh\n"}, ZipEntry {"../escaped.sh", "#!/bin/sh\n"}}));

    const ToolRun keys = run({QStringLiteral("keygen"), QStringLiteral("--out"), m_dir + QLatin1String("/other-key")});
    QVERIFY2(keys.exitCode == 0, qPrintable(keys.text()));
    m_otherPublicKey = m_dir + QLatin1String("/other-key/public.pem");
    m_otherFingerprint = keys.out.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 1);
    m_twoKeys = m_dir + QLatin1String("/two-keys.pem");
    QVERIFY(writeFile(m_twoKeys, readFile(m_otherPublicKey) + readFile(QStringLiteral(HELPER_TEST_PUBLIC_KEY))));

    const QString signature = hexSignature(m_packageBytes);
    const QString md5 = QStringLiteral("demo1");
    m_routes.insert(QStringLiteral("/apps/packages/demo.zip"), HttpResponse::ok(m_packageBytes, "application/zip"));
    QByteArray tampered = m_packageBytes;
    tampered[tampered.size() / 2] = char(tampered.at(tampered.size() / 2) ^ 1);
    m_routes.insert(QStringLiteral("/apps/packages/tampered.zip"), HttpResponse::ok(tampered));
    m_routes.insert(QStringLiteral("/apps/packages/evil.zip"), HttpResponse::ok(readFile(m_evilPackage)));
    m_routes.insert(QStringLiteral("/apps/good.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/demo.zip"), md5, signature,
                                                     QStringLiteral("bin/run.sh")))));
    m_routes.insert(QStringLiteral("/apps/tampered.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/tampered.zip"), md5, signature,
                                                     QStringLiteral("bin/run.sh")))));
    m_routes.insert(QStringLiteral("/apps/no-executable.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/demo.zip"), md5, signature,
                                                     QStringLiteral("bin/none.sh")))));
    m_routes.insert(QStringLiteral("/apps/evil.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/evil.zip"), QStringLiteral("evil"),
                                                     hexSignature(readFile(m_evilPackage)),
                                                     QStringLiteral("bin/run.sh")))));
    m_routes.insert(QStringLiteral("/apps/missing-package.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/none.zip"), md5, signature,
                                                     QStringLiteral("bin/run.sh")))));
    m_routes.insert(QStringLiteral("/apps/slash.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/demo.zip"), QStringLiteral("a/b"),
                                                     signature, QStringLiteral("bin/run.sh")))));
    // Both targets match: the later one, which names no file of the package, is the one used.
    m_routes.insert(QStringLiteral("/apps/two-targets.xml"),
                    HttpResponse::ok(manifest(
                        target(QStringLiteral("packages/demo.zip"), md5, signature, QStringLiteral("bin/run.sh"))
                        + target(QStringLiteral("packages/demo.zip"), md5, signature, QStringLiteral("bin/none.sh")))));
    HttpResponse moved = HttpResponse::redirect(302, m_site->url(QStringLiteral("/apps/good.xml")).toEncoded());
    moved.body = "<html><body>Moved</body></html>\n";
    m_routes.insert(QStringLiteral("/apps/moved.xml"), moved);
    // Redirects are followed to https only, as the helper follows them.
    m_routes.insert(QStringLiteral("/apps/moved-down.xml"),
                    HttpResponse::redirect(302, "http://127.0.0.1:9/apps/good.xml"));
    m_routes.insert(QStringLiteral("/apps/feed.xml"), HttpResponse::ok("<feed/>\n"));
}

void TestPublish::cleanupTestCase()
{
    // Launched applications outlive the helper: end those this test started.
    for (const qint64 pid : taskPids())
        ::kill(pid_t(pid), SIGKILL);
    if (m_helper)
        QCOMPARE(m_helper->stop(SIGTERM), 0);
}

QList<qint64> TestPublish::taskPids() const
{
    QList<qint64> pids;
    for (const QByteArray &line : readFile(m_dir + QLatin1String("/helper/tmp/task-pids")).split('\n')) {
        if (line.toLongLong() > 0)
            pids.append(line.toLongLong());
    }
    return pids;
}

ToolRun TestPublish::run(const QStringList &arguments, const QProcessEnvironment &environment, const QString &program)
{
    QProcess process;
    QProcessEnvironment env = environment.isEmpty() ? QProcessEnvironment::systemEnvironment() : environment;
    env.insert(QStringLiteral("KESTROVIA_HELPER_CA_CERTIFICATES"), m_rootPem);
    process.setProcessEnvironment(env);
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    process.start(program, arguments);
    // The event loop runs meanwhile: the tool downloads from this test's site.
    if (!finished.wait(60000)) {
        process.kill();
        process.waitForFinished();
        return ToolRun();
    }
    ToolRun result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString TestPublish::url(const QString &path) const
{
    return m_site->url(path).toString();
}

QStringList TestPublish::expand(const QStringList &arguments) const
{
    QStringList expanded;
    for (QString argument : arguments) {
        argument.replace(QLatin1String("{dir}"), m_dir)
            .replace(QLatin1String("{package}"), m_package)
            .replace(QLatin1String("{evil}"), m_evilPackage)
            .replace(QLatin1String("{key}"), QStringLiteral(HELPER_TEST_PRIVATE_KEY))
            .replace(QLatin1String("{publicKey}"), QStringLiteral(HELPER_TEST_PUBLIC_KEY))
            .replace(QLatin1String("{otherPublicKey}"), m_otherPublicKey)
            .replace(QLatin1String("{twoKeys}"), m_twoKeys)
            // A plain file: nothing can be made below it, not even by root.
            .replace(QLatin1String("{file}"), m_rootPem);
        if (argument.startsWith(QLatin1String("{url}")))
            argument = url(argument.mid(5));
        expanded.append(argument);
    }
    return expanded;
}

void TestPublish::roundTrip()
{
    const QString folder = m_dir + QLatin1String("/round-trip");
    const ToolRun keys = run({QStringLiteral("keygen"), QStringLiteral("--out"), folder + QLatin1String("/keys")});
    QCOMPARE(keys.exitCode, 0);
    const QString privateKey = folder + QLatin1String("/keys/private.pem");
    const QString publicKey = folder + QLatin1String("/keys/public.pem");
    QCOMPARE(fileMode(privateKey), 0600);
    const QSslKey generated(readFile(publicKey), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
    QCOMPARE(generated.length(), 3072);
    const QString fingerprint = QString::fromLatin1(
        QCryptographicHash::hash(generated.toDer(), QCryptographicHash::Sha256).toHex());
    QVERIFY2(keys.out.startsWith(QLatin1String("fingerprint ") + fingerprint + QLatin1Char('\n')),
             qPrintable(keys.out));

    const QString package = folder + QLatin1String("/packages/demo.zip");
    QVERIFY(QDir().mkpath(folder + QLatin1String("/packages")));
    QCOMPARE(run({QStringLiteral("pack"), m_dir + QLatin1String("/app"), QStringLiteral("--out"), package}).exitCode,
             0);
    const QString manifestPath = folder + QLatin1String("/manifest.xml");
    const QStringList add {QStringLiteral("manifest"),
                           QStringLiteral("add"),
                           manifestPath,
                           QStringLiteral("--app"),
                           QStringLiteral("Demo"),
                           QStringLiteral("--os"),
                           QStringLiteral("linux"),
                           QStringLiteral("--url"),
                           QStringLiteral("packages/demo.zip"),
                           QStringLiteral("--exec"),
                           QStringLiteral("bin/run.sh"),
                           QStringLiteral("--package"),
                           package,
                           QStringLiteral("--key")};
    ToolRun added = run(add + QStringList {privateKey});
    QVERIFY2(added.exitCode == 0, qPrintable(added.text()));
    // A helper built with another key would refuse it: the tool says so at once.
    QVERIFY2(added.out.contains(QLatin1String("warning: the helper built here trusts the key ") + testKeyFingerprint()),
             qPrintable(added.out));

    // Checked before it is served: the local manifest, its package beside it.
    ToolRun verified = run({QStringLiteral("verify"), manifestPath, QStringLiteral("--key"), publicKey});
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.text()));
    QVERIFY2(verified.out.contains(QLatin1String("Demo: signature: pass: made with the key ") + fingerprint),
             qPrintable(verified.out));

    m_routes.insert(QStringLiteral("/round-trip/manifest.xml"), HttpResponse::ok(readFile(manifestPath)));
    m_routes.insert(QStringLiteral("/round-trip/packages/demo.zip"), HttpResponse::ok(readFile(package)));
    const QString manifestUrl = url(QStringLiteral("/round-trip/manifest.xml"));
    verified = run({QStringLiteral("verify"), manifestUrl, QStringLiteral("--key"), m_otherPublicKey,
                    QStringLiteral("--key"), publicKey});
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.text()));
    for (const QString &line :
         {QString(QStringLiteral("manifest: pass: ") + manifestUrl), QStringLiteral("read: pass: applications: Demo"),
          QStringLiteral("Demo: target: pass: target 0 (os \"linux\") of app \"Demo\""),
          QStringLiteral("Demo: unpack: pass: 2 files"), QStringLiteral("Demo: executable: pass: bin/run.sh"),
          QStringLiteral("verify: every check passed")})
        QVERIFY2(verified.out.contains(line), qPrintable(line + QLatin1String("\n") + verified.out));

    // The helper's own key does not know it, and the report names the key that was expected.
    verified = run({QStringLiteral("verify"), manifestUrl});
    QCOMPARE(verified.exitCode, 1);
    QVERIFY2(verified.out.contains(QLatin1String("Demo: signature: FAIL 7000 Could not validate app signature -- ")),
             qPrintable(verified.out));
    QVERIFY2(verified.out.contains(testKeyFingerprint() + QLatin1String(" (built into the helper)")),
             qPrintable(verified.out));

    // Signed again with the maker's key: the same target, now launched by the real helper.
    added = run(add + QStringList {QStringLiteral(HELPER_TEST_PRIVATE_KEY)});
    QVERIFY2(added.exitCode == 0 && added.out.contains(QLatin1String("target linux updated")),
             qPrintable(added.text()));
    QCOMPARE(readFile(manifestPath).count("<target "), 1);
    m_routes.insert(QStringLiteral("/round-trip/manifest.xml"), HttpResponse::ok(readFile(manifestPath)));
    verified = run({QStringLiteral("verify"), manifestUrl});
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.text()));

    const ToolRun launched = run({QStringLiteral("launch"), manifestUrl, QStringLiteral("Demo"),
                                  QStringLiteral("--arg"), QStringLiteral("one"), QStringLiteral("--arg"),
                                  QStringLiteral("two")});
    QVERIFY2(launched.exitCode == 0, qPrintable(launched.text() + m_helper->logText().right(3000)));
    QCOMPARE(launched.out, QStringLiteral("hello-publish one two\n"));
    QVERIFY2(
        launched.err.contains(QRegularExpression(QStringLiteral("helper: Kestrovia Helper \\S+ \\(build \\d+\\) at "
                                                                "https://127\\.0\\.0\\.1:\\d+\n"))),
        qPrintable(launched.err));
    QVERIFY2(launched.err.contains(QLatin1String("launch: result 0: task publish-")), qPrintable(launched.err));
    QVERIFY2(launched.err.endsWith(QLatin1String("task: ended\n")), qPrintable(launched.err));

    // The tool runs the helper's code, never as the helper: no log, no settings of this user's helper.
    QVERIFY(!QFileInfo::exists(qEnvironmentVariable("XDG_DATA_HOME") + QLatin1String("/Kestrovia")));
    QVERIFY(!QFileInfo::exists(qEnvironmentVariable("XDG_CONFIG_HOME") + QLatin1String("/Kestrovia")));
}

void TestPublish::launchOverPlainHttpAndCtrlC()
{
    // A helper without TLS on the last port of this test's range, an application that runs until
    // it is told to stop.
    const quint16 port = portRange().last;
    HelperProcess plain(m_dir + QLatin1String("/plain-helper"));
    plain.setProgram(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH));
    plain.environment().insert(QStringLiteral("KESTROVIA_HELPER_CA_CERTIFICATES"), m_rootPem);
    plain.environment().insert(QStringLiteral("KESTROVIA_HELPER_PORT_RANGE"), QString::number(port));
    QVERIFY(plain.start());
    QCOMPARE(plain.waitForListeningPort(), port);
    const QByteArray script = "#!/bin/sh\necho $$ >> \"$TMPDIR/task-pids\"\ntrap 'echo stopping; exit 0' TERM\n"
                              "echo running\nwhile :; do sleep 0.1; done\n";
    const QString package = m_dir + QLatin1String("/loop.zip");
    QVERIFY(writeZip(package, {ZipEntry {"loop.sh", script, 1, true}}));
    m_routes.insert(QStringLiteral("/loop/loop.zip"), HttpResponse::ok(readFile(package)));
    m_routes.insert(QStringLiteral("/loop/manifest.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("loop.zip"), QStringLiteral("loop"),
                                                     hexSignature(readFile(package)), QStringLiteral("loop.sh")))));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTROVIA_HELPER_PORT_RANGE"), QString::number(port));
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral(PUBLISH_TESTKEY_EXECUTABLE_PATH),
               {QStringLiteral("launch"), url(QStringLiteral("/loop/manifest.xml")), QStringLiteral("Demo"),
                QStringLiteral("--heartbeat"), QStringLiteral("2")});
    QByteArray out;
    QByteArray err;
    connect(&tool, &QProcess::readyReadStandardOutput, this, [&] { out += tool.readAllStandardOutput(); });
    connect(&tool, &QProcess::readyReadStandardError, this, [&] { err += tool.readAllStandardError(); });
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("running\n"), 20000);
    QVERIFY(err.contains("at http://127.0.0.1:" + QByteArray::number(port) + "\n"));
    const QList<qint64> pids = QList<qint64>()
        << readFile(m_dir + QLatin1String("/plain-helper/tmp/task-pids")).trimmed().toLongLong();

    // Ctrl-C: no more heartbeats, so the helper ends the task; the tool waits for that.
    ::kill(pid_t(tool.processId()), SIGINT);
    QSignalSpy finished(&tool, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    QVERIFY(finished.wait(30000));
    err += tool.readAllStandardError();
    out += tool.readAllStandardOutput();
    QCOMPARE(tool.exitCode(), 130);
    QVERIFY2(err.contains("task: stopping: no more heartbeats") && err.endsWith("task: ended: the helper stopped it\n"),
             err.constData());
    QVERIFY2(out.endsWith("running\nstopping\n"), out.constData());
    QVERIFY(pids.first() > 0 && ::kill(pid_t(pids.first()), 0) != 0);
    QVERIFY(plain.logText().contains(QLatin1String("Heartbeat timeout, going to terminate process")));
    QCOMPARE(plain.stop(SIGTERM), 0);
}

void TestPublish::samePackageEveryTime()
{
    // The same content, made in another order at other times, with the same modes.
    const QString first = m_dir + QLatin1String("/same/first");
    const QString second = m_dir + QLatin1String("/same/second");
    QVERIFY(writeFile(first + QLatin1String("/b.txt"), "b\n"));
    QVERIFY(writeFile(first + QLatin1String("/bin/tool"), "#!/bin/sh\n"));
    QVERIFY(writeFile(first + QLatin1String("/a/deep/c.txt"), QByteArray(100000, 'c')));
    QVERIFY(writeFile(second + QLatin1String("/a/deep/c.txt"), QByteArray(100000, 'c')));
    QVERIFY(writeFile(second + QLatin1String("/bin/tool"), "#!/bin/sh\n"));
    QVERIFY(writeFile(second + QLatin1String("/b.txt"), "b\n"));
    for (const QString &folder : {first, second}) {
        QVERIFY(QFile::setPermissions(folder + QLatin1String("/bin/tool"), QFile::Permissions(0x7555)));
        QVERIFY(QFile::setPermissions(folder + QLatin1String("/b.txt"), QFile::Permissions(0x6444)));
    }
    QFile touched(second + QLatin1String("/b.txt"));
    QVERIFY(touched.open(QIODevice::ReadWrite));
    QVERIFY(touched.setFileTime(QDateTime::currentDateTime().addDays(-300), QFileDevice::FileModificationTime));
    touched.close();

    QStringList archives;
    for (const QString &folder : {first, first, second}) {
        archives.append(m_dir + QStringLiteral("/same/%1.zip").arg(archives.size()));
        const ToolRun packed = run({QStringLiteral("pack"), folder, QStringLiteral("--out"), archives.last()});
        QVERIFY2(packed.exitCode == 0, qPrintable(packed.text()));
        QCOMPARE(packed.out, archives.last() + QLatin1String(": 3 files, 3 folders, 100012 bytes\n"));
    }
    QCOMPARE(readFile(archives[1]), readFile(archives[0]));
    QCOMPARE(readFile(archives[2]), readFile(archives[0]));

    const QList<ZipEntryInfo> entries = zipEntries(archives[0]);
    QStringList names;
    for (const ZipEntryInfo &entry : entries) {
        names.append(QString::fromUtf8(entry.name));
        QCOMPARE(entry.dosDate, uLong(0x00210000));
    }
    QCOMPARE(names,
             (QStringList {QStringLiteral("a/"), QStringLiteral("a/deep/"), QStringLiteral("a/deep/c.txt"),
                           QStringLiteral("b.txt"), QStringLiteral("bin/"), QStringLiteral("bin/tool")}));
    QCOMPARE(entries[3].mode, quint32(0100644));
    QCOMPARE(entries[5].mode, quint32(0100755));
    QCOMPARE(entries[4].mode & 0170000, quint32(0040000));
}

void TestPublish::manifestAddKeepsTheRest()
{
    const QString path = m_dir + QLatin1String("/kept/manifest.xml");
    const QByteArray original = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!-- the maker's manifest -->\n"
                                "<helper version=\"1.0\">\n"
                                "  <app name=\"Other\"><target os=\"windows\"><url>https://o.example/o.exe</url>"
                                "<md5>o</md5><signature>ab</signature></target></app>\n"
                                "  <app name=\"Demo\">\n"
                                "    <target os=\"linux\">\n"
                                "      <url>old/demo.zip</url>\n"
                                "      <note>kept &amp; sound</note>\n"
                                "      <md5>old</md5>\n"
                                "      <signature>00</signature>\n"
                                "      <executableName>bin/run.sh</executableName>\n"
                                "    </target>\n"
                                "    <target os=\"linux-x86_64\"><url>x.zip</url><signature>ab</signature></target>\n"
                                "  </app>\n"
                                "</helper>\n";
    QVERIFY(writeFile(path, original));
    // No --exec: the target's own executable stays.
    const QStringList arguments {QStringLiteral("manifest"),
                                 QStringLiteral("add"),
                                 path,
                                 QStringLiteral("--app"),
                                 QStringLiteral("Demo"),
                                 QStringLiteral("--os"),
                                 QStringLiteral("linux"),
                                 QStringLiteral("--url"),
                                 QStringLiteral("packages/demo.zip"),
                                 QStringLiteral("--package"),
                                 m_package,
                                 QStringLiteral("--key"),
                                 QStringLiteral(HELPER_TEST_PRIVATE_KEY)};
    const ToolRun added = run(arguments);
    QVERIFY2(added.exitCode == 0, qPrintable(added.text()));
    QVERIFY2(added.out.contains(QLatin1String("key: the helper built with this key (") + testKeyFingerprint()),
             qPrintable(added.out));

    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(m_packageBytes, QCryptographicHash::Md5).toHex());
    const QString expected = QString::fromUtf8(original)
                                 .replace(QLatin1String("old/demo.zip"), QLatin1String("packages/demo.zip"))
                                 .replace(QLatin1String("<md5>old</md5>"),
                                          QLatin1String("<md5>") + md5 + QLatin1String("</md5>"))
                                 .replace(QLatin1String("<signature>00</signature>"),
                                          QLatin1String("<signature>") + hexSignature(m_packageBytes)
                                              + QLatin1String("</signature>"))
                                 .replace(QLatin1String("<executableName>bin/run.sh</executableName>\n"),
                                          QLatin1String("<executableName>bin/run.sh</executableName>\n"
                                                        "      <archiveType>zip</archiveType>\n"));
    QCOMPARE(QString::fromUtf8(readFile(path)), expected);

    // The helper's reader finds the new values, and the target it chooses on linux-x86_64 is still
    // the later one, which the tool points out.
    QList<KesHelper::ManifestApp> apps;
    KesHelper::XmlParser parser(nullptr, &apps);
    QVERIFY(parser.parse(QString::fromUtf8(readFile(path))));
    QCOMPARE(apps.size(), 2);
    QCOMPARE(apps[1].targets[0].md5, md5);
    QCOMPARE(apps[1].targets[0].archiveType, QStringLiteral("zip"));
    QVERIFY(apps[1].targets[0].valid);
    QVERIFY2(added.out.contains(QLatin1String("warning: a later target of Demo wins on linux-x86_64")),
             qPrintable(added.out));

    // The same package again gives the same document.
    QCOMPARE(run(arguments).exitCode, 0);
    QCOMPARE(QString::fromUtf8(readFile(path)), expected);
}

void TestPublish::feedItemAsTheUpdateCheckReadsIt()
{
    const QString feed = m_dir + QLatin1String("/feed/release.xml");
    const QString installer = m_dir + QLatin1String("/feed/kestrovia-helper_1.2.2-363_amd64.run");
    QVERIFY(writeFile(installer, QByteArray(70000, 'i')));
    QVERIFY(writeFile(feed,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\" "
                      "xmlns:ks=\"urn:ks\">\n  <channel>\n    <title>Helper</title>\n"
                      "    <item ks:type=\"message\"><title>Maintenance</title></item>\n  </channel>\n</rss>\n"));
    const auto add = [&](const QString &build, const QStringList &extra) {
        return run(QStringList {QStringLiteral("feed"), QStringLiteral("add-item"), feed, QStringLiteral("--installer"),
                                installer, QStringLiteral("--url"),
                                QStringLiteral("https://updates.kestrovia.example/downloads/helper-%1.run").arg(build),
                                QStringLiteral("--version"), QStringLiteral("1.2.2"), QStringLiteral("--build"), build,
                                QStringLiteral("--os"), QStringLiteral("linux-x86_64"), QStringLiteral("--notes"),
                                QStringLiteral("https://kestrovia.example/notes?v=%1&lang=en").arg(build),
                                QStringLiteral("--key"), QStringLiteral(HELPER_TEST_PRIVATE_KEY)}
                   + extra);
    };
    ToolRun added = add(QStringLiteral("363"), {QStringLiteral("--silent")});
    QVERIFY2(added.exitCode == 0 && added.out.contains(QLatin1String("added: build 363 for linux-x86_64, 70000 bytes")),
             qPrintable(added.text()));
    added = add(QStringLiteral("364"),
                {QStringLiteral("--critical"), QStringLiteral("--minimum-build"), QStringLiteral("300")});
    QVERIFY2(added.exitCode == 0, qPrintable(added.text()));
    // Published again: the item of that build is replaced, not doubled.
    added = add(QStringLiteral("363"), {QStringLiteral("--silent"), QStringLiteral("--beta")});
    QVERIFY2(added.exitCode == 0 && added.out.contains(QLatin1String("replaced")), qPrintable(added.text()));

    const QString text = QString::fromUtf8(readFile(feed));
    QVERIFY2(text.contains(QLatin1String("<item ks:type=\"message\"><title>Maintenance</title></item>")),
             qPrintable(text));
    QList<KesHelper::AppcastUpdate> updates;
    KesHelper::AppcastReader parser(nullptr, &updates);
    QVERIFY(parser.parse(text));
    QCOMPARE(updates.size(), 2);
    const KesHelper::AppcastUpdate &newer = updates[0];
    const KesHelper::AppcastUpdate &again = updates[1];
    QCOMPARE(newer.title, QStringLiteral("Kestrovia Helper 1.2.2"));
    QVERIFY(newer.criticalUpdate && !newer.silentUpdate && !newer.betaBuild);
    QVERIFY(again.silentUpdate && again.betaBuild && !again.criticalUpdate);
    QCOMPARE(newer.releaseNotesLink, QStringLiteral("https://kestrovia.example/notes?v=364&lang=en"));
    QVERIFY2(newer.description.contains(QLatin1String("href=\"https://kestrovia.example/notes?v=364&amp;lang=en\"")),
             qPrintable(newer.description));
    for (const KesHelper::AppcastUpdate &update : {newer, again}) {
        QCOMPARE(update.enclosures.size(), 1);
        const KesHelper::AppcastEnclosure enclosure = update.firstEnclosure();
        QCOMPARE(enclosure.os, QStringLiteral("linux-x86_64"));
        QCOMPARE(enclosure.length, 70000);
        QVERIFY(KesHelper::verifyFileSignature(installer, enclosure.dsaSignature.toLatin1(),
                                               QStringLiteral(HELPER_TEST_PUBLIC_KEY)));
    }
    QCOMPARE(newer.firstEnclosure().version, QStringLiteral("364"));
    QCOMPARE(newer.firstEnclosure().minimumVersion, QStringLiteral("300"));
    QCOMPARE(again.firstEnclosure().version, QStringLiteral("363"));
    QCOMPARE(again.firstEnclosure().downloadUrl(),
             QStringLiteral("https://updates.kestrovia.example/downloads/helper-363.run"));
}

void TestPublish::installersAgainstTheUpdateKeys()
{
    // The tool of a helper that takes packages of two keys and installers of a third key alone.
    const QString tool = QStringLiteral(PUBLISH_ROTATION_EXECUTABLE_PATH);
    const QString keys = QStringLiteral(HELPER_TEST_KEY_DIR);
    const QString updateKey = keys + QLatin1String("/update-public.pem");
    const QString updateFingerprint = opensslKeyFingerprint(readFile(updateKey));
    const QString folder = m_dir + QLatin1String("/update-keys");
    const QString feed = folder + QLatin1String("/release.xml");
    const QString installer = folder + QLatin1String("/kestrovia-helper_1.2.2-363_amd64.run");
    QVERIFY(writeFile(installer, QByteArray(50000, 'u')));
    const auto add = [&](const QString &build, const QString &privateKey) {
        return run(
            {QStringLiteral("feed"), QStringLiteral("add-item"), feed, QStringLiteral("--installer"), installer,
             QStringLiteral("--url"),
             QStringLiteral("https://updates.kestrovia.example/%1/kestrovia-helper_1.2.2-363_amd64.run").arg(build),
             QStringLiteral("--version"), QStringLiteral("1.2.2"), QStringLiteral("--build"), build,
             QStringLiteral("--os"), QStringLiteral("linux"), QStringLiteral("--notes"),
             QStringLiteral("https://kestrovia.example/notes"), QStringLiteral("--key"), privateKey},
            QProcessEnvironment(), tool);
    };

    // A package key is no update key: written, and the helper's refusal said at once.
    ToolRun added = add(QStringLiteral("363"), QStringLiteral(HELPER_TEST_PRIVATE_KEY));
    QCOMPARE(added.exitCode, 0);
    QVERIFY2(added.out.contains(QStringLiteral("warning: the helper built here would refuse this installer: it trusts "
                                               "the update key %1, not %2 of ")
                                    .arg(updateFingerprint, testKeyFingerprint())),
             qPrintable(added.text()));
    added = add(QStringLiteral("364"), keys + QLatin1String("/update-private.pem"));
    QCOMPARE(added.exitCode, 0);
    QVERIFY2(added.out.contains(QLatin1String("key: the helper built here starts it: made with its update key ")
                                + updateFingerprint),
             qPrintable(added.text()));

    // Each item that names the file, checked as the helper's installer runner checks it.
    ToolRun verified = run({QStringLiteral("verify-installer"), installer, QStringLiteral("--feed"), feed},
                           QProcessEnvironment(), tool);
    QCOMPARE(verified.exitCode, 1);
    for (const QString &line :
         {QStringLiteral("feed: pass: %1, 2 update items").arg(feed),
          QStringLiteral(
              "\"Kestrovia Helper 1.2.2\" build 363 for linux: signature: FAIL -- signed by none of the trusted "
              "update keys: the helper deletes the installer (-2000, \"Install failed!\"); trusted: %1 (built into "
              "the helper)\n")
              .arg(updateFingerprint),
          QStringLiteral("\"Kestrovia Helper 1.2.2\" build 364 for linux: signature: pass: made with the update key %1 "
                         "(built into the helper)\n")
              .arg(updateFingerprint),
          QStringLiteral("\"Kestrovia Helper 1.2.2\" build 364 for linux: start: pass: started as "
                         "\"kestrovia-helper_1.2.2-363_amd64.run\""),
          QStringLiteral("verify-installer: 1 check(s) failed")})
        QVERIFY2(verified.out.contains(line), qPrintable(line + QLatin1String("\n---\n") + verified.out));

    // A signature made elsewhere (on the machine that keeps the update key), and keys of a file.
    const QString signature = hexSignature(readFile(installer));
    verified = run({QStringLiteral("verify-installer"), installer, QStringLiteral("--signature"), signature},
                   QProcessEnvironment(), tool);
    QVERIFY2(verified.exitCode == 1 && verified.out.contains(QLatin1String("signature: FAIL")),
             qPrintable(verified.text()));
    verified = run({QStringLiteral("verify-installer"), installer, QStringLiteral("--signature"), signature,
                    QStringLiteral("--key"), m_twoKeys},
                   QProcessEnvironment(), tool);
    QVERIFY2(verified.exitCode == 0
                 && verified.out.contains(QStringLiteral("signature: pass: made with the key %1 (%2)\n")
                                              .arg(testKeyFingerprint(), m_twoKeys))
                 && verified.out.endsWith(QLatin1String("verify-installer: every check passed\n")),
             qPrintable(verified.text()));
}

void TestPublish::verifyInstallerErrors_data()
{
    QTest::addColumn<QString>("feed");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");
    const QString demoSignature = hexSignature(m_packageBytes);
    const QString signedBy = QStringLiteral("--signature=") + demoSignature;
    const QString item = QStringLiteral(
        "<rss version=\"2.0\" xmlns:sparkle=\"urn:s\" xmlns:ks=\"urn:k\"><channel>"
        "<item ks:type=\"update\"><title>T</title><enclosure url=\"%1\" sparkle:os=\"linux\" "
        "sparkle:version=\"363\" length=\"%2\" sparkle:dsaSignature=\"%3\"/></item>"
        "</channel></rss>\n");
    const QString size = QString::number(m_packageBytes.size());
    QTest::newRow("neither feed nor signature")
        << QString() << QStringList() << 2 << QStringList {QStringLiteral("either --feed or --signature is needed")};
    QTest::newRow("feed and signature") << QStringLiteral("<rss version=\"2.0\"/>\n") << QStringList {signedBy} << 2
                                        << QStringList {QStringLiteral("either --feed or --signature is needed")};
    QTest::newRow("no installer") << QString() << QStringList {QStringLiteral("{dir}/none.run"), signedBy} << 1
                                  << QStringList {QStringLiteral("installer: FAIL -- {dir}/none.run is no file")};
    QTest::newRow("no key file") << QString() << QStringList {signedBy, QStringLiteral("--key={package}")} << 2
                                 << QStringList {QStringLiteral("holds no PEM public key")};
    QTest::newRow("a kind the helper does not start")
        << QString() << QStringList {signedBy} << 1
        << QStringList {
               QStringLiteral("signature: pass: made with the update key ") + testKeyFingerprint(),
               QStringLiteral("start: FAIL -- a helper on linux verifies demo.zip and does not start it: it starts "
                              ".run, .exe and .msi installers only")};
    QTest::newRow("no feed") << QStringLiteral("<helper version=\"1.0\"/>\n") << QStringList() << 1
                             << QStringList {QStringLiteral("feed: FAIL -- the update check cannot read it")};
    QTest::newRow("no item names the file")
        << item.arg(QStringLiteral("https://u.example/other.zip"), size, demoSignature) << QStringList() << 1
        << QStringList {QStringLiteral("feed: FAIL -- no update item names a file called demo.zip (the helper saves an "
                                       "installer under the last segment of its URL); the feed names: other.zip")};
    QTest::newRow("over http, another length")
        << item.arg(QStringLiteral("http://u.example/demo.zip"), QStringLiteral("12"), demoSignature) << QStringList()
        << 1
        << QStringList {
               QStringLiteral("note: \"T\" build 363 for linux is served over http"),
               QStringLiteral("note: \"T\" build 363 for linux has length 12, {package} has %1 bytes").arg(size),
               QStringLiteral("\"T\" build 363 for linux: signature: pass"),
               QStringLiteral("\"T\" build 363 for linux: start: FAIL")};
}

void TestPublish::verifyInstallerErrors()
{
    QFETCH(QString, feed);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    if (arguments.isEmpty() || arguments.first().startsWith(QLatin1String("--")))
        arguments.prepend(QStringLiteral("{package}"));
    if (!feed.isEmpty()) {
        const QString path = m_dir
            + QStringLiteral("/installer-feeds/%1.xml")
                  .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        QVERIFY(writeFile(path, feed.toUtf8()));
        arguments << QStringLiteral("--feed") << path;
    }
    const ToolRun result = run(QStringList {QStringLiteral("verify-installer")} + expand(arguments));
    QCOMPARE(result.exitCode, exitCode);
    for (const QString &line : expand(lines))
        QVERIFY2(result.text().contains(line), qPrintable(line + QLatin1String("\n---\n") + result.text()));
}

void TestPublish::keygenErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("existing key") << QStringList {QStringLiteral("--out"), QStringLiteral("{dir}/other-key")} << 1
                                  << QStringLiteral("exists already: a key is never replaced");
    QTest::newRow("unwritable output") << QStringList {QStringLiteral("--out"), QStringLiteral("{file}/keys")} << 1
                                       << QStringLiteral("cannot create the folder");
    QTest::newRow("no folder") << QStringList() << 2 << QStringLiteral("--out is needed");
    QTest::newRow("unknown option") << QStringList {QStringLiteral("--bits"), QStringLiteral("1024")} << 2
                                    << QStringLiteral("Unknown option 'bits'");
}

void TestPublish::keygenErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const QByteArray before = readFile(m_dir + QLatin1String("/other-key/private.pem"));
    const ToolRun result = run(QStringList {QStringLiteral("keygen")} + expand(arguments));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(readFile(m_dir + QLatin1String("/other-key/private.pem")), before);
}

void TestPublish::packErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString linked = m_dir + QLatin1String("/linked");
    QDir().mkpath(linked);
    QFile::link(m_rootPem, linked + QLatin1String("/link"));
    QTest::newRow("missing folder") << QStringList {QStringLiteral("{dir}/none"), QStringLiteral("--out"),
                                                    QStringLiteral("{dir}/x.zip")}
                                    << 1 << QStringLiteral("is no folder");
    QTest::newRow("link in the folder") << QStringList {linked, QStringLiteral("--out"), QStringLiteral("{dir}/x.zip")}
                                        << 1 << QStringLiteral("is a symbolic link");
    QTest::newRow("output inside the folder")
        << QStringList {QStringLiteral("{dir}/app"), QStringLiteral("--out"), QStringLiteral("{dir}/app/app.zip")} << 1
        << QStringLiteral("lies inside the folder it would pack");
    QTest::newRow("unwritable output") << QStringList {QStringLiteral("{dir}/app"), QStringLiteral("--out"),
                                                       QStringLiteral("{file}/x.zip")}
                                       << 1 << QStringLiteral("cannot write");
    QTest::newRow("no output") << QStringList {QStringLiteral("{dir}/app")} << 2 << QStringLiteral("--out is needed");
    QTest::newRow("two folders") << QStringList {QStringLiteral("{dir}/app"), QStringLiteral("{dir}/app"),
                                                 QStringLiteral("--out"), QStringLiteral("{dir}/x.zip")}
                                 << 2 << QStringLiteral("one DIR is needed");
}

void TestPublish::packErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const ToolRun result = run(QStringList {QStringLiteral("pack")} + expand(arguments));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(m_dir + QLatin1String("/x.zip")));
    QVERIFY(!QFileInfo::exists(m_dir + QLatin1String("/app/app.zip")));
}

void TestPublish::signErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("public key for private")
        << QStringList {QStringLiteral("{package}"), QStringLiteral("--key"), QStringLiteral("{publicKey}")} << 1
        << QStringLiteral("holds no private key");
    QTest::newRow("missing file") << QStringList {QStringLiteral("{dir}/none.zip"), QStringLiteral("--key"),
                                                  QStringLiteral("{key}")}
                                  << 1 << QStringLiteral("cannot read");
    QTest::newRow("no key") << QStringList {QStringLiteral("{package}")} << 2 << QStringLiteral("--key is needed");
}

void TestPublish::signErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const ToolRun result = run(QStringList {QStringLiteral("sign")} + expand(arguments));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(result.out, QString());
}

void TestPublish::manifestAddErrors_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const auto arguments = [](const QStringList &changes) {
        QMap<QString, QString> options {{QStringLiteral("--app"), QStringLiteral("Demo")},
                                        {QStringLiteral("--os"), QStringLiteral("linux")},
                                        {QStringLiteral("--url"), QStringLiteral("packages/demo.zip")},
                                        {QStringLiteral("--exec"), QStringLiteral("bin/run.sh")},
                                        {QStringLiteral("--package"), QStringLiteral("{package}")},
                                        {QStringLiteral("--key"), QStringLiteral("{key}")}};
        for (const QString &change : changes) {
            if (change.contains(QLatin1Char('=')))
                options.insert(change.section(QLatin1Char('='), 0, 0), change.section(QLatin1Char('='), 1));
            else
                options.remove(change);
        }
        QStringList list;
        for (auto it = options.cbegin(); it != options.cend(); ++it)
            list << it.key() << it.value();
        return list;
    };
    const QString none;
    QTest::newRow("bad os") << none << arguments({QStringLiteral("--os=Linux")}) << 2
                            << QStringLiteral("'Linux' is no platform the helper chooses");
    QTest::newRow("bad architecture") << none << arguments({QStringLiteral("--os=linux-amd64")}) << 2
                                      << QStringLiteral("'linux-amd64' is no platform");
    QTest::newRow("missing executable") << none << arguments({QStringLiteral("--exec=bin/none.sh")}) << 1
                                        << QStringLiteral(
                                               "missing executable: Executable is no file of the package: bin/none.sh");
    QTest::newRow("zip without executable")
        << none << arguments({QStringLiteral("--exec")}) << 1 << QStringLiteral("missing executable: ");
    QTest::newRow("wrong key") << none << arguments({QStringLiteral("--key={publicKey}")}) << 1
                               << QStringLiteral("holds no private key");
    QTest::newRow("package the helper refuses") << none << arguments({QStringLiteral("--package={evil}")}) << 1
                                                << QStringLiteral("Refusing zip entry outside the destination folder");
    QTest::newRow("unwritable output") << QStringLiteral("{file}/manifest.xml") << arguments({}) << 1
                                       << QStringLiteral("cannot write");
    QTest::newRow("no manifest") << QStringLiteral("<feed/>\n") << arguments({}) << 1
                                 << QStringLiteral("it is no launch manifest");
    QTest::newRow("malformed manifest") << QStringLiteral("<helper version=\"1.0\"><app name=\"Demo\">\n")
                                        << arguments({}) << 1 << QStringLiteral("line 2:");
    QTest::newRow("another scheme") << none << arguments({QStringLiteral("--url=ftp://files.example/demo.zip")}) << 2
                                    << QStringLiteral("--url must be an https or http address");
    QTest::newRow("app name with a slash") << none << arguments({QStringLiteral("--app=a/b")}) << 2
                                           << QStringLiteral("the application name must be a single file name");
    QTest::newRow("executable outside the package") << none << arguments({QStringLiteral("--exec=../run.sh")}) << 2
                                                    << QStringLiteral("its <executableName> leaves the package folder");
    QTest::newRow("no key") << none << arguments({QStringLiteral("--key")}) << 2 << QStringLiteral("--key is needed");
}

void TestPublish::manifestAddErrors()
{
    QFETCH(QString, existing);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QString path = m_dir
        + QStringLiteral("/add-errors/%1.xml")
              .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    if (existing.contains(QLatin1String("{file}")))
        path = expand({existing}).first();
    else if (!existing.isEmpty())
        QVERIFY(writeFile(path, existing.toUtf8()));
    const ToolRun result = run(QStringList {QStringLiteral("manifest"), QStringLiteral("add"), path}
                               + expand(arguments));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // Nothing was written.
    QCOMPARE(readFile(path), existing.contains(QLatin1String("{file}")) ? QByteArray() : existing.toUtf8());
}

void TestPublish::verifyReports_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("passes") << QStringList {QStringLiteral("{url}/apps/good.xml")} << 0
                            << QStringList {QStringLiteral("Demo: signature: pass: made with the key ")
                                                + testKeyFingerprint() + QStringLiteral(" (built into the helper)"),
                                            QStringLiteral("Demo: executable: pass: bin/run.sh"),
                                            QStringLiteral("note: md5 \"demo1\" is the cache key: copies live in the "
                                                           "folder checksum_demo1")};
    QTest::newRow("wrong key") << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("--key"),
                                               QStringLiteral("{otherPublicKey}")}
                               << 1
                               << QStringList {
                                      QStringLiteral("Demo: signature: FAIL 7000 Could not validate app signature -- "
                                                     "the package's signature verifies with no trusted key; trusted: ")
                                      + m_otherFingerprint};
    // Every key of a file is trusted, and the report names the one that verified.
    QTest::newRow("second key of a file")
        << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("--key"), QStringLiteral("{twoKeys}")}
        << 0
        << QStringList {QStringLiteral("Demo: signature: pass: made with the key ") + testKeyFingerprint()
                        + QStringLiteral(" (") + m_twoKeys + QStringLiteral(")")};
    QTest::newRow("tampered, a file of two keys")
        << QStringList {QStringLiteral("{url}/apps/tampered.xml"), QStringLiteral("--key"), QStringLiteral("{twoKeys}")}
        << 1
        << QStringList {
               QStringLiteral("trusted: %1 (%3), %2 (%3)").arg(m_otherFingerprint, testKeyFingerprint(), m_twoKeys)};
    QTest::newRow("tampered package") << QStringList {QStringLiteral("{url}/apps/tampered.xml")} << 1
                                      << QStringList {
                                             QStringLiteral(
                                                 "Demo: signature: FAIL 7000 Could not validate app signature"),
                                             testKeyFingerprint() + QStringLiteral(" (built into the helper)")};
    QTest::newRow("missing executable") << QStringList {QStringLiteral("{url}/apps/no-executable.xml")} << 1
                                        << QStringList {
                                               QStringLiteral("Demo: executable: FAIL 6000 Unknown application -- "
                                                              "Executable is no file of the package: bin/none.sh (its "
                                                              "files: bin/run.sh, share/readme.txt)")};
    QTest::newRow("bad os") << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("--os"),
                                            QStringLiteral("Linux")}
                            << 2 << QStringList {QStringLiteral("'Linux' is no platform the helper chooses")};
    QTest::newRow("other platform")
        << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("--os"), QStringLiteral("windows")} << 1
        << QStringList {QStringLiteral("Demo: target: FAIL 6000 Unknown application -- no target is for windows-"),
                        QStringLiteral("note: target 0 (os \"linux\") of app \"Demo\" is for another platform")};
    QTest::newRow("entry outside the folder")
        << QStringList {QStringLiteral("{url}/apps/evil.xml")} << 1
        << QStringList {QStringLiteral("Demo: unpack: FAIL 2002 Could not prepare app file -- "
                                       "Refusing zip entry outside the destination folder at index 2 ../escaped.sh")};
    QTest::newRow("redirected manifest") << QStringList {QStringLiteral("{url}/apps/moved.xml")} << 0
                                         << QStringList {QStringLiteral("Demo: executable: pass: bin/run.sh")};
    QTest::newRow("manifest redirected to http")
        << QStringList {QStringLiteral("{url}/apps/moved-down.xml")} << 1
        << QStringList {
               QStringLiteral("manifest: FAIL 2001 Could not prepare manifest file -- Redirect 1 from ")
               + url(QStringLiteral("/apps/moved-down.xml"))
               + QStringLiteral(" to http://127.0.0.1:9/apps/good.xml refused: redirects are followed to https only")};
    QTest::newRow("missing package") << QStringList {QStringLiteral("{url}/apps/missing-package.xml")} << 1
                                     << QStringList {
                                            QStringLiteral("Demo: package: FAIL 2002 Could not prepare app file -- ")};
    QTest::newRow("no manifest") << QStringList {QStringLiteral("{url}/apps/feed.xml")} << 1
                                 << QStringList {QStringLiteral("read: FAIL 5000 Could not parse manifest file")};
    QTest::newRow("cache key with a slash")
        << QStringList {QStringLiteral("{url}/apps/slash.xml")} << 1
        << QStringList {QStringLiteral("Demo: target: FAIL 6000 Unknown application"),
                        QStringLiteral("is never used: its <md5> is no single folder name")};
    QTest::newRow("the last target wins")
        << QStringList {QStringLiteral("{url}/apps/two-targets.xml")} << 1
        << QStringList {
               QStringLiteral("Demo: target: pass: target 1 (os \"linux\")"),
               QStringLiteral("note: target 0 (os \"linux\") of app \"Demo\" matches too, but a later target wins"),
               QStringLiteral("Demo: executable: FAIL 6000")};
    QTest::newRow("unknown application") << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("--app"),
                                                         QStringLiteral("Nope")}
                                         << 1
                                         << QStringList {QStringLiteral("Nope: target: FAIL 6000 Unknown application "
                                                                        "-- no application \"Nope\" has a target")};
    QTest::newRow("another scheme") << QStringList {QStringLiteral("ftp://127.0.0.1/manifest.xml")} << 1
                                    << QStringList {QStringLiteral("manifest: FAIL 1000 Invalid manifest URL")};
    QTest::newRow("no key file") << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("--key"),
                                                 QStringLiteral("{package}")}
                                 << 2 << QStringList {QStringLiteral("holds no PEM public key")};
}

void TestPublish::verifyReports()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    const ToolRun result = run(QStringList {QStringLiteral("verify")} + expand(arguments));
    QCOMPARE(result.exitCode, exitCode);
    for (const QString &line : lines)
        QVERIFY2(result.text().contains(line), qPrintable(line + QLatin1String("\n---\n") + result.text()));
}

void TestPublish::verifyAgreesWithTheHelper_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::newRow("passes") << QStringLiteral("/apps/good.xml") << 0;
    QTest::newRow("tampered package") << QStringLiteral("/apps/tampered.xml") << 7000;
    QTest::newRow("missing executable") << QStringLiteral("/apps/no-executable.xml") << 6000;
    QTest::newRow("entry outside the folder") << QStringLiteral("/apps/evil.xml") << 2002;
    QTest::newRow("missing package") << QStringLiteral("/apps/missing-package.xml") << 2002;
    QTest::newRow("redirected manifest") << QStringLiteral("/apps/moved.xml") << 0;
    QTest::newRow("manifest redirected to http") << QStringLiteral("/apps/moved-down.xml") << 2001;
    QTest::newRow("no manifest") << QStringLiteral("/apps/feed.xml") << 5000;
    QTest::newRow("cache key with a slash") << QStringLiteral("/apps/slash.xml") << 6000;
    QTest::newRow("the last target wins") << QStringLiteral("/apps/two-targets.xml") << 6000;
}

void TestPublish::verifyAgreesWithTheHelper()
{
    // What verify answers is what the helper answers a launch of the same manifest.
    QFETCH(QString, path);
    QFETCH(int, code);
    static const QRegularExpression failure(QStringLiteral(": FAIL (\\d+) "));
    const ToolRun verified = run({QStringLiteral("verify"), url(path), QStringLiteral("--app"),
                                  QStringLiteral("Demo")});
    const QRegularExpressionMatch failed = failure.match(verified.out);
    QCOMPARE(failed.hasMatch() ? failed.captured(1).toInt() : 0, code);
    QCOMPARE(verified.exitCode, code == 0 ? 0 : 1);

    static const QRegularExpression result(QStringLiteral("launch: result (\\d+)"));
    const ToolRun launched = run({QStringLiteral("launch"), url(path), QStringLiteral("Demo")});
    const QRegularExpressionMatch answered = result.match(launched.err);
    QVERIFY2(answered.hasMatch(), qPrintable(launched.err));
    QCOMPARE(answered.captured(1).toInt(), code);
    QCOMPARE(launched.exitCode, code == 0 ? 0 : 1);
}

void TestPublish::feedAddItemErrors_data()
{
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString none;
    QTest::newRow("wrong key") << none << QStringList {QStringLiteral("--key={publicKey}")} << 1
                               << QStringLiteral("holds no private key");
    QTest::newRow("bad os") << none << QStringList {QStringLiteral("--os=Linux-x86_64")} << 2
                            << QStringLiteral("is no platform");
    QTest::newRow("bad build") << none << QStringList {QStringLiteral("--build=363b")} << 2
                               << QStringLiteral("build numbers are numbers");
    QTest::newRow("notes of another scheme") << none << QStringList {QStringLiteral("--notes=file:///etc/passwd")} << 2
                                             << QStringLiteral("is no https or http address");
    QTest::newRow("missing installer") << none << QStringList {QStringLiteral("--installer={dir}/none.run")} << 1
                                       << QStringLiteral("is no file");
    QTest::newRow("unwritable output") << QStringLiteral("{file}/release.xml") << QStringList() << 1
                                       << QStringLiteral("cannot write");
    QTest::newRow("malformed feed") << QStringLiteral("<rss version=\"2.0\"><channel>\n") << QStringList() << 1
                                    << QStringLiteral("line 2:");
    QTest::newRow("no feed") << QStringLiteral("<helper version=\"1.0\"/>\n") << QStringList() << 1
                             << QStringLiteral("it is no feed");
    QTest::newRow("no installer address")
        << none << QStringList {QStringLiteral("--url")} << 2 << QStringLiteral("--url is needed");
}

void TestPublish::feedAddItemErrors()
{
    QFETCH(QString, existing);
    QFETCH(QStringList, changes);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QMap<QString, QString> options {
        {QStringLiteral("--installer"), QStringLiteral("{package}")},
        {QStringLiteral("--url"), QStringLiteral("https://updates.kestrovia.example/helper.run")},
        {QStringLiteral("--version"), QStringLiteral("1.2.2")},
        {QStringLiteral("--build"), QStringLiteral("363")},
        {QStringLiteral("--os"), QStringLiteral("linux")},
        {QStringLiteral("--notes"), QStringLiteral("https://kestrovia.example/notes")},
        {QStringLiteral("--key"), QStringLiteral("{key}")}};
    for (const QString &change : changes) {
        if (change.contains(QLatin1Char('=')))
            options.insert(change.section(QLatin1Char('='), 0, 0), change.section(QLatin1Char('='), 1));
        else
            options.remove(change);
    }
    QStringList arguments;
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        arguments << it.key() << it.value();
    QString path = m_dir
        + QStringLiteral("/feed-errors/%1.xml")
              .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    if (existing.contains(QLatin1String("{file}")))
        path = expand({existing}).first();
    else if (!existing.isEmpty())
        QVERIFY(writeFile(path, existing.toUtf8()));
    const ToolRun result = run(QStringList {QStringLiteral("feed"), QStringLiteral("add-item"), path}
                               + expand(arguments));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(readFile(path), existing.contains(QLatin1String("{file}")) ? QByteArray() : existing.toUtf8());
}

void TestPublish::launchErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("noHelper");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("no helper") << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("Demo")} << true
                               << 1 << QStringLiteral("no helper of this user answers on 127.0.0.1:");
    QTest::newRow("unknown application") << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("Nope")}
                                         << false << 1 << QStringLiteral("launch: result 6000 Unknown application\n");
    QTest::newRow("tampered package") << QStringList {QStringLiteral("{url}/apps/tampered.xml"), QStringLiteral("Demo")}
                                      << false << 1
                                      << QStringLiteral("launch: result 7000 Could not validate app signature\n");
    QTest::newRow("argument with a space")
        << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("Demo"), QStringLiteral("--arg"),
                        QStringLiteral("a b")}
        << false << 2 << QStringLiteral("an argument cannot hold one");
    QTest::newRow("short heartbeat") << QStringList {QStringLiteral("{url}/apps/good.xml"), QStringLiteral("Demo"),
                                                     QStringLiteral("--heartbeat"), QStringLiteral("1")}
                                     << false << 2
                                     << QStringLiteral("--heartbeat must be a number of seconds, at least 2");
    QTest::newRow("no application") << QStringList {QStringLiteral("{url}/apps/good.xml")} << false << 2
                                    << QStringLiteral("URL APP are needed");
}

void TestPublish::launchErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, noHelper);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The range's last port: this test's helper listens on its first.
    if (noHelper)
        environment.insert(QStringLiteral("KESTROVIA_HELPER_PORT_RANGE"), QString::number(portRange().last));
    const ToolRun result = run(QStringList {QStringLiteral("launch")} + expand(arguments), environment);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(result.out, QString());
}

void TestPublish::portOfAnotherUserIsSkipped()
{
    if (::geteuid() != 0)
        QSKIP("A listener of another user needs root to make");
    // Another user's program on the port: it would learn the manifest, the arguments and the task
    // id, and could feed any output back. The tool sends it nothing and says why.
    const auto foreign = ForeignSocket::listen(otherUid, otherUid, QHostAddress(QHostAddress::LocalHost));
    QVERIFY(foreign->port() != 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTROVIA_HELPER_PORT_RANGE"), QString::number(foreign->port()));
    const ToolRun result = run({QStringLiteral("launch"), url(QStringLiteral("/apps/good.xml")),
                                QStringLiteral("Demo")},
                               environment);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral("note: 127.0.0.1:%1 is held by another user (uid %2), not by this "
                                                "user's helper\n")
                                     .arg(foreign->port())
                                     .arg(otherUid)),
             qPrintable(result.err));
    QVERIFY2(result.err.contains(QLatin1String("no helper of this user answers")), qPrintable(result.err));
}

void TestPublish::helpMatchesTheReadme()
{
    // The README's table lists every command as its --help names it, in the overview's order.
    const QString readme = QString::fromUtf8(readFile(QStringLiteral(HELPER_SOURCE_DIR "/README.md")));
    const int table = readme.indexOf(QLatin1String("| command | what it does |"),
                                     readme.indexOf(QLatin1String("### Publishing an application")));
    QVERIFY(table > 0);
    QStringList documented;
    static const QRegularExpression row(QStringLiteral("^\\| `(.+?)` \\|"));
    for (const QString &line : readme.mid(table).split(QLatin1Char('\n')).mid(2)) {
        if (!line.startsWith(QLatin1Char('|')))
            break;
        const QRegularExpressionMatch match = row.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        documented.append(match.captured(1).replace(QLatin1String("\\|"), QLatin1String("|")));
    }

    const ToolRun overview = run({QStringLiteral("--help")});
    QCOMPARE(overview.exitCode, 0);
    const QString commands = overview.out.section(QLatin1String("Commands:\n"), 1).section(QLatin1String("\n\n"), 0, 0);
    static const QRegularExpression columns(QStringLiteral("\\s{2,}"));
    QStringList usages;
    for (const QString &line : commands.split(QLatin1Char('\n'))) {
        const QString name = line.mid(2).section(columns, 0, 0);
        const ToolRun help = run(name.split(QLatin1Char(' ')) + QStringList {QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        const QString usage = help.out.section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(usage.startsWith(QLatin1String("Usage: kestrovia-publish ") + name + QLatin1Char(' ')),
                 qPrintable(usage));
        usages.append(usage.mid(int(qstrlen("Usage: kestrovia-publish "))));
    }
    QCOMPARE(documented, usages);
}

HELPER_TEST_MAIN(TestPublish)

#include "tst_publish.moc"
