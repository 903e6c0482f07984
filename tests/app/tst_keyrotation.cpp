#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "appcastupdate.h"
#include "commander.h"
#include "helperapp.h"
#include "logcapture.h"
#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "signature.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"

using namespace HelperTest;
using KesHelper::HelperApp;

namespace {

// The key pairs of the build: "old" is the test key, "new" the one it rotates to, "update" the key
// of helper installers alone, "stranger" one the helper has never heard of.
QString keyFile(const QString &signer, const char *part)
{
    const QString prefix = signer == QLatin1String("old") ? QString() : signer + QLatin1Char('-');
    return QStringLiteral(HELPER_TEST_KEY_DIR "/") + prefix + QLatin1String(part) + QLatin1String(".pem");
}

} // namespace

// A helper built with two package keys in a list (HELPER_PUBLIC_KEY) and an update key apart
// (HELPER_UPDATE_PUBLIC_KEY), as in the middle of a key rotation: packages of either package key
// launch, installers only with the update key, and the log names the keys by their fingerprints.
class TestKeyRotation : public QObject
{
    Q_OBJECT

public:
    explicit TestKeyRotation(HelperApp *app)
        : m_app(app)
    {
    }

private slots:
    void initTestCase();
    void builtInKeysAreThoseOfTheBuild();
    void packages_data();
    void packages();
    void installers_data();
    void installers();

private:
    QByteArray privateKey(const QString &signer) const { return m_keys.value(signer).privatePem; }
    QString fingerprint(const QString &signer) const { return opensslKeyFingerprint(m_keys.value(signer).publicPem); }
    QPair<int, QString> launch(const QString &manifestUrl, const QString &taskId);

    HelperApp *m_app;
    QMap<QString, KeyPair> m_keys;
    std::unique_ptr<HttpServer> m_server;
    QMap<QByteArray, HttpResponse> m_routes;
    QByteArray m_package;
    int m_nextRequestId = 1;
};

void TestKeyRotation::initTestCase()
{
    for (const QString &signer : {QStringLiteral("old"), QStringLiteral("new"), QStringLiteral("update")}) {
        m_keys.insert(signer, {readFile(keyFile(signer, "private")), readFile(keyFile(signer, "public"))});
        QVERIFY(!m_keys.value(signer).privatePem.isEmpty());
        QVERIFY(!fingerprint(signer).isEmpty());
    }
    m_keys.insert(QStringLiteral("stranger"), generateRsaKeyPair());

    const QString path = testRoot() + QLatin1String("/package.zip");
    QVERIFY(writeZip(path, {ZipEntry {"run.sh", "#!/bin/sh\necho signed-package-ran\n", 1, true}}));
    m_package = readFile(path);
    m_server = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path().toUtf8(), HttpResponse::error(404, "Not Found", "missing\n"));
    });
    QVERIFY(m_server->start());
    m_routes.insert("/package.zip", HttpResponse::ok(m_package, "application/zip"));
}

QPair<int, QString> TestKeyRotation::launch(const QString &manifestUrl, const QString &taskId)
{
    const int requestId = m_nextRequestId++;
    // Outlives this function when the launch does not end in time.
    const auto answers = std::make_shared<QList<QPair<int, QString>>>();
    m_app->launches()->launch({requestId, manifestUrl, QStringLiteral("Demo"), QStringList(), taskId, 0, QString()},
                              [answers](int code, const QString &text) { answers->append({code, text}); });
    if (!QTest::qWaitFor([&] { return !answers->isEmpty(); }, 30000))
        return {-1, QString()};
    return answers->first();
}

void TestKeyRotation::builtInKeysAreThoseOfTheBuild()
{
    // Both package keys, in the order the list gave them; the update key alone for installers.
    QCOMPARE(KesHelper::publicKeyFingerprints(QString::fromLatin1(KesHelper::builtInPublicKeyPath)),
             (QStringList {fingerprint(QStringLiteral("old")), fingerprint(QStringLiteral("new"))}));
    QCOMPARE(KesHelper::publicKeyFingerprints(QString::fromLatin1(KesHelper::builtInUpdatePublicKeyPath)),
             QStringList {fingerprint(QStringLiteral("update"))});
}

void TestKeyRotation::packages_data()
{
    QTest::addColumn<QString>("signer");
    QTest::addColumn<int>("code");
    QTest::newRow("old key") << "old" << 0;
    QTest::newRow("new key") << "new" << 0;
    // The update key signs helpers, not applications.
    QTest::newRow("update key") << "update" << 7000;
    QTest::newRow("neither") << "stranger" << 7000;
}

void TestKeyRotation::packages()
{
    QFETCH(QString, signer);
    QFETCH(int, code);

    const QString signature = QString::fromLatin1(signSha256(privateKey(signer), m_package).toHex());
    // A checksum of its own per row: each launch downloads and checks the package afresh.
    const QString md5 = QLatin1String("rotation-") + signer;
    m_routes.insert("/m.xml", HttpResponse::ok(QStringLiteral("<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"Demo\">"
                                                              "<target os=\"%1\"><url>package.zip</url><md5>%2</md5>"
                                                              "<signature>%3</signature><archiveType>zip</archiveType>"
                                                              "<executableName>run.sh</executableName></target></app></helper>\n")
                                                   .arg(KesHelper::Platform::productType(), md5, signature)
                                                   .toUtf8()));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    const LogCapture log(KesHelper::logFilePath());
    const QString packagePath =
        QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_") + md5 + QLatin1String("/package.zip");

    const auto result = launch(manifestUrl, md5 + QLatin1String("-first"));
    QCOMPARE(result.first, code);
    if (code == 7000) {
        // The line names every key the helper would have taken.
        QVERIFY2(log.contains(QLatin1String("ERROR: Could not validate app signature:  ") + packagePath
                              + QLatin1String(" trusted keys (SHA-256): ") + fingerprint(QStringLiteral("old"))
                              + QLatin1String(", ") + fingerprint(QStringLiteral("new"))),
                 qPrintable(log.lines(QStringLiteral("ERROR")).join(QLatin1Char('\n'))));
        QVERIFY(!log.contains(QLatin1String("Package signature verified with key")));
        return;
    }
    const QString verified = QLatin1String("Package signature verified with key ") + fingerprint(signer) + QLatin1String(": ")
        + packagePath;
    QCOMPARE(log.count(verified), 1);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(QFileInfo(packagePath).path() + QLatin1Char('/') + md5
                                      + QLatin1String("-first-stdout.txt"))
                                 .contains("signed-package-ran"),
                             15000);
    // The cached copy verifies again at the next launch, by the same key.
    QCOMPARE(launch(manifestUrl, md5 + QLatin1String("-again")).first, 0);
    QCOMPARE(log.count(verified), 2);
}

void TestKeyRotation::installers_data()
{
    QTest::addColumn<QString>("signer");
    QTest::addColumn<bool>("started");
    QTest::newRow("update key") << "update" << true;
    // A package key, even a trusted one, cannot ship a helper.
    QTest::newRow("old package key") << "old" << false;
    QTest::newRow("new package key") << "new" << false;
}

void TestKeyRotation::installers()
{
    QFETCH(QString, signer);
    QFETCH(bool, started);

    const QString url = QStringLiteral("https://updates.kestrovia.example/kestrovia-helper_1.2.2-363_amd64.run");
    const QString path = KesHelper::helperTempFilePath(QUrl(url).toString(QUrl::FullyEncoded));
    const QString record = testRoot() + QLatin1String("/installer-ran-") + signer;
    const QByteArray installer = "#!/bin/sh\ntouch '" + QFile::encodeName(record) + "'\n";
    QVERIFY(writeFile(path, installer));

    KesHelper::AppcastEnclosure enclosure;
    enclosure.url = url;
    enclosure.os = QStringLiteral("linux");
    enclosure.version = QStringLiteral("363");
    enclosure.dsaSignature = QString::fromLatin1(signSha256(privateKey(signer), installer).toHex());
    KesHelper::AppcastUpdate update;
    update.enclosures = {enclosure};

    const LogCapture log(KesHelper::logFilePath());
    // As the update dialog makes it: the built-in update keys.
    KesHelper::Commander commander(nullptr);
    QSignalSpy exits(&commander, &KesHelper::Commander::updateExit);
    QCOMPARE(commander.install(update), started);
    if (started) {
        QVERIFY(log.contains(QLatin1String("INFO: Installer signature verified: ") + path + QLatin1String(" key ")
                             + fingerprint(QStringLiteral("update"))));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 15000);
        QCOMPARE(exits.size(), 0);
    } else {
        QCOMPARE(exits.size(), 1);
        QCOMPARE(exits.first().at(0).toInt(), -2000);
        QVERIFY(log.contains(QLatin1String("ERROR: Installer signed by none of the trusted update keys (SHA-256): ")
                             + fingerprint(QStringLiteral("update"))));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(record));
    }
}

int main(int argc, char *argv[])
{
    isolateEnvironment();
    HelperApp::setProcessIdentity();
    HelperApp app(argc, argv);
    app.init();
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);
    TestKeyRotation test(&app);
    QTEST_SET_MAIN_SOURCE_PATH
    const int result = QTest::qExec(&test, argc, argv);
    app.shutDown();
    return result;
}

#include "tst_keyrotation.moc"
