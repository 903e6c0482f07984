#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "downloader.h"
#include "launchjob.h"
#include "launchprogress.h"
#include "tasktable.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"
#include "verifiedpackages.h"

using namespace HelperTest;
using KesHelper::LaunchJob;
using KesHelper::LaunchProgress;

namespace {

QString hexSignature(const QByteArray &data)
{
    return QString::fromLatin1(signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), data).toHex());
}

// A signed ZIP of about 2 MiB of stored random bytes, whose program ends at once.
QByteArray makePackage()
{
    QByteArray payload(2 * 1048576, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(payload.data()), payload.size() / 4);
    const QString path = testRoot() + QLatin1String("/progress.zip");
    if (!writeZip(path, {ZipEntry::folder("bin/"), ZipEntry {"bin/run.sh", "#!/bin/sh\nexit 0\n", 1, true},
                         ZipEntry {"payload.bin", payload, 1, true}}))
        return QByteArray();
    return readFile(path);
}

struct Shown
{
    LaunchProgress progress;
    qint64 atMs;
};

} // namespace

// What a page is shown of a launch before its task starts: the stages in the order the launch goes
// through them, and the package's bytes as they arrive.
class TestLaunchProgress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stagesFollowTheLaunch();

private:
    // The progress of one launch, and its result code.
    QList<Shown> launch(int requestId, const QString &taskId, int *code);

    std::unique_ptr<HttpServer> m_server;
    QByteArray m_package;
    KesHelper::Downloader m_downloader;
    KesHelper::TaskTable m_tasks;
    KesHelper::VerifiedPackages m_verifiedPackages;
};

void TestLaunchProgress::initTestCase()
{
    m_package = makePackage();
    QVERIFY(!m_package.isEmpty());
    const QByteArray manifest = QStringLiteral(
        "<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"Progress\"><target os=\"%1\"><url>demo.zip</url>"
        "<md5>progress1</md5><signature>%2</signature><archiveType>ZIP</archiveType>"
        "<executableName>bin/run.sh</executableName></target></app></helper>\n")
        .arg(KesHelper::LaunchPlatform::current().productType, hexSignature(m_package))
        .toUtf8();
    m_server = std::make_unique<HttpServer>([this, manifest](const HttpRequest &request) {
        if (request.url().path() == QLatin1String("/m.xml"))
            return HttpResponse::ok(manifest, "text/xml");
        // Slow enough for the package's bytes to be shown several times on their way.
        HttpResponse response = HttpResponse::ok(m_package, "application/zip");
        response.trickleBytes = 64 * 1024;
        response.trickleIntervalMs = 40;
        return response;
    });
    QVERIFY(m_server->start());
}

QList<Shown> TestLaunchProgress::launch(int requestId, const QString &taskId, int *code)
{
    LaunchJob::Request request;
    request.requestId = requestId;
    request.manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    request.app = QStringLiteral("Progress");
    request.taskId = taskId;
    auto *job = new LaunchJob(request, {&m_downloader, &m_tasks, &m_verifiedPackages});
    QList<Shown> shown;
    QElapsedTimer clock;
    clock.start();
    connect(job, &LaunchJob::progress, this, [&](const LaunchProgress &progress) { shown.append({progress, clock.elapsed()}); });
    QSignalSpy finished(job, &LaunchJob::finished);
    job->start();
    if (finished.isEmpty() && !finished.wait(30000))
        return shown;
    *code = finished.first().at(1).toInt();
    return shown;
}

void TestLaunchProgress::stagesFollowTheLaunch()
{
    // A fresh package: the manifest, the package's bytes rising to its size, then its check, its
    // unpacking and the start.
    int code = -1;
    const QList<Shown> fresh = launch(1, QStringLiteral("fresh"), &code);
    QCOMPARE(code, int(LaunchJob::Started));
    QList<LaunchProgress::Stage> stages;
    QList<Shown> bytes;
    for (const Shown &each : fresh) {
        if (stages.isEmpty() || stages.last() != each.progress.stage)
            stages.append(each.progress.stage);
        if (each.progress.stage == LaunchProgress::Package)
            bytes.append(each);
    }
    QCOMPARE(stages, (QList<LaunchProgress::Stage> {LaunchProgress::Manifest, LaunchProgress::Package,
                                                    LaunchProgress::Verifying, LaunchProgress::Unpacking,
                                                    LaunchProgress::Starting}));
    for (const Shown &each : fresh) {
        if (each.progress.stage != LaunchProgress::Package)
            QCOMPARE(each.progress.bytesDone, qint64(-1));
    }
    // It begins at nothing, rises with each signal and ends at the whole package, of a known size.
    QVERIFY2(bytes.size() >= 4, qPrintable(QString::number(bytes.size())));
    QCOMPARE(bytes.first().progress.bytesDone, qint64(0));
    for (int i = 1; i < bytes.size(); ++i)
        QVERIFY(bytes.at(i).progress.bytesDone > bytes.at(i - 1).progress.bytesDone);
    QCOMPARE(bytes.last().progress.bytesDone, qint64(m_package.size()));
    QCOMPARE(bytes.last().progress.bytesTotal, qint64(m_package.size()));
    // At most about four a second, however often the network layer reports.
    const qint64 span = bytes.last().atMs - bytes.first().atMs;
    QVERIFY2(bytes.size() <= span / 250 + 2, qPrintable(QStringLiteral("%1 in %2 ms").arg(bytes.size()).arg(span)));

    // The copy the first launch left: no package download and no unpacking.
    code = -1;
    const QList<Shown> cached = launch(2, QStringLiteral("cached"), &code);
    QCOMPARE(code, int(LaunchJob::Started));
    stages.clear();
    for (const Shown &each : cached)
        stages.append(each.progress.stage);
    QCOMPARE(stages, (QList<LaunchProgress::Stage> {LaunchProgress::Manifest, LaunchProgress::Verifying,
                                                    LaunchProgress::Starting}));
}

HELPER_TEST_MAIN(TestLaunchProgress)
#include "tst_launchprogress.moc"
