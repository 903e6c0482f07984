#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <climits>
#include <memory>

#include "logger.h"
#include "paths.h"
#include "settings.h"
#include "dialogtestsupport.h"
#include "installerdownload.h"
#include "logcapture.h"
#include "stalltimeout.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "applicationcontext.h"
#include "commander.h"
#include "textbrowser.h"
#include "updatedialog.h"
#include "updateservice.h"
#include "usernotification.h"

using namespace HelperTest;
using KesHelper::AppcastEnclosure;
using KesHelper::AppcastUpdate;
using KesHelper::ApplicationContext;

namespace {

// Splitting text that ends in a newline yields one extra empty entry, which is dropped: "a\nb\n"
// gives two lines, not three. An empty file gives an empty list. Only one trailing entry is
// removed, so blank lines further up remain visible to the comparison.
QStringList readLines(const QString &path)
{
    QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The dialog's status label holds its text with this markup, so an expected status has to be
// wrapped the same way before it is compared with Look::status.
QString strong(const QString &text)
{
    return QLatin1String("<strong>") + text + QLatin1String("</strong>");
}

// How the dialog looks at a moment: its state texts and what the user can do.
struct Look
{
    bool visible;
    // Holds the label's raw text, markup included; compare it with strong(...), not with the bare
    // words.
    QString status;
    QString button;
    bool buttonEnabled;
};

// How the feed server answers for an installer.
enum class Serve { Whole, Stalled, StalledWithoutLength, NotFound, Dropped, Redirect, Silent, OverTwoGiB };

} // namespace

// Needed so that Serve can be a test data column and be read back with QFETCH. The macro
// specialises a Qt template, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Serve)

// The update dialog driven as a user would: the notification answered with clicks and keys, the
// installer downloaded from a local server and started through the installer runner (built with
// the test suite's key), every state of the dialog reached and left.
class TestUpdateDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void idleWhenCreated();
    void declining_data();
    void declining();
    void acceptingDownloadsAndInstalls_data();
    void acceptingDownloadsAndInstalls();
    void progress_data();
    void progress();
    void progressOfAnInstallerOverTwoGiB();
    void downloadFailure_data();
    void downloadFailure();
    void cancelDuringDownload();
    void closingInAnyState_data();
    void closingInAnyState();
    void installFailure_data();
    void installFailure();
    void silentUpdates_data();
    void silentUpdates();
    void skippedVersionIsNotOfferedAgain();
    void translatedTexts_data();
    void translatedTexts();

private:
    // An update whose installer the server holds under /downloads/<name>.
    AppcastUpdate installerUpdate(const QString &name, bool silent = false, int declaredLength = -1,
                                  bool tampered = false);
    // Makes the update the pending one and offers it; answer() acts on the notification.
    void offer(const AppcastUpdate &update, const std::function<void(UserNotification *)> &answer);
    Look look() const;
    void createDialog();
    // Brings the dialog into the named state of its table (after accepting an offer).
    void reachState(const QString &state);
    QString installerPath(const AppcastUpdate &update) const
    {
        return KesHelper::InstallerDownload::appcastFilePath(QUrl(update.firstEnclosure().downloadUrl()));
    }
    QList<QVariantList> progressReports() const;

    QTemporaryDir m_folder;
    QByteArray m_privateKey;
    // Written by the recording scripts when they are run. init() deletes it, so within a test its
    // existence means that an installer or the msiexec stub was started.
    QString m_record;
    QString m_stub;
    std::unique_ptr<HttpServer> m_server;
    // Bodies the server hands out, keyed by the fully encoded URL path. Tests that use
    // m_files.first() rely on having registered a single file.
    QMap<QByteArray, QByteArray> m_files;
    // Read by the server for each request, so a change takes effect from the next request on and
    // leaves a running transfer as it is.
    Serve m_serve = Serve::Whole;
    // The cast comes first so that the product is computed in 64 bits: 3 * 1024 * 1048576 + 5 is
    // 3221225477, beyond INT_MAX (2147483647).
    const qint64 m_hugeInstallerBytes = qint64(3) * 1024 * 1048576 + 5;
    // Declared after the server and before its spies. Members are destroyed in reverse order, so
    // the spies go first, then the dialog, then the server, the same order that cleanup() follows.
    std::unique_ptr<UpdateDialog> m_dialog;
    std::unique_ptr<QSignalSpy> m_updateDone;
    std::unique_ptr<QSignalSpy> m_progress;
    std::unique_ptr<QTranslator> m_translator;
};

// Sets up what all tests share: the signing key, the place of the record file and the msiexec stub
// on PATH. A failed check here makes Qt Test skip the test functions, as none of them could work
// without these.
void TestUpdateDialog::initTestCase()
{
    QVERIFY(m_folder.isValid());
    quietOffscreenWarnings();
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);
    // installerUpdate() signs with this key; an installer passes the runner's signature check only
    // if the runner was built with the matching public key.
    m_privateKey = readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY));
    QVERIFY(!m_privateKey.isEmpty());
    m_record = m_folder.filePath(QStringLiteral("record.txt"));
    // The Windows Installer stands in as a stub on PATH that records how it was started.
    const QString bin = m_folder.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    m_stub = bin + QLatin1String("/msiexec.exe");
    QVERIFY(writeFile(m_stub, recordingScript(m_record)));
    // The stub has to be executable to be started from PATH. The call replaces the whole
    // permission set, so the file is no longer writable for its owner afterwards.
    QVERIFY(QFile::setPermissions(m_stub, QFile::ReadOwner | QFile::ExeOwner));
    // The stub's folder goes in front, so a search for msiexec.exe finds the stub before any other
    // program of that name.
    qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
}

void TestUpdateDialog::init()
{
    QFile::remove(m_record);
    QDir(KesHelper::helperTempDirectory()).removeRecursively();
    ApplicationContext::instance().clearPendingUpdates();
    KesHelper::Settings().setSkippedVersion(QString());
    m_files.clear();
    m_serve = Serve::Whole;
    m_server = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        const QByteArray body = m_files.value(request.url().path(QUrl::FullyEncoded).toUtf8());
        HttpResponse response = HttpResponse::ok(body);
        switch (m_serve) {
        case Serve::Whole:
            break;
        case Serve::StalledWithoutLength:
            response.closeDelimited = true;
            response.stallAfterBytes = 1000;
            break;
        case Serve::Stalled:
            response.stallAfterBytes = 1000;
            break;
        case Serve::NotFound:
            return HttpResponse::error(404, "Not Found", "no such installer\n");
        case Serve::Dropped:
            response.dropAfterBytes = body.size() / 2;
            break;
        case Serve::Redirect:
            return HttpResponse::redirect(302, "http://mirror.kestrovia.example/helper.msi");
        case Serve::Silent:
            response.silent = true;
            break;
        case Serve::OverTwoGiB:
            response.generatedBodyBytes = m_hugeInstallerBytes;
            response.stallAfterBytes = 1048576;
            break;
        }
        return response;
    });
    QVERIFY(m_server->start());
    createDialog();
}

// Takes things down from the outside in: spies, dialog, server, translator. The dialog goes before
// the translator because removing a translator sends a language change to the application's
// widgets, which must not reach a dialog that is being finished with.
void TestUpdateDialog::cleanup()
{
    m_progress.reset();
    m_updateDone.reset();
    m_dialog.reset();
    m_server.reset();
    if (m_translator) {
        QCoreApplication::removeTranslator(m_translator.get());
        m_translator.reset();
    }
    // No window may stay behind for the next test.
    QVERIFY(!visibleTopLevel<QWidget>());
}

// Builds the installer's bytes, signs them, registers them with the server and returns the
// matching feed entry. A negative declaredLength stands for the true size, while 0 is passed on as
// it is, like a feed without a length. The URL comes from m_server, so the server must already be
// running in its final form when this is called.
AppcastUpdate TestUpdateDialog::installerUpdate(const QString &name, bool silent, int declaredLength, bool tampered)
{
    const QString path = QStringLiteral("/downloads/") + name;
    // A real program for ".exe" installers; packages are data for the msiexec stub. Padding makes
    // downloads long enough to be seen in progress.
    QByteArray content = name.endsWith(QLatin1String(".exe")) ? recordingScript(m_record) : QByteArray("MSI package\n");
    // Adds 200002 bytes as a single line that begins with '#', which a shell reads as a comment,
    // so the padding does not change what the script does. A package comes to 12 + 200002 = 200014
    // bytes.
    content += "#" + QByteArray(200000, 'k') + "\n";
    AppcastEnclosure enclosure;
    enclosure.url = m_server->url(path).toString();
    enclosure.os = QStringLiteral("linux");
    enclosure.version = QStringLiteral("363");
    enclosure.length = declaredLength < 0 ? int(content.size()) : declaredLength;
    // Signed before the tampering below, so a tampered installer carries a valid signature of
    // different content.
    enclosure.dsaSignature = QString::fromLatin1(signSha256(m_privateKey, content).toHex());
    // Each run of four letters is replaced by another of four, so the size stays equal to the
    // declared length. The download therefore succeeds and the change comes to light only when the
    // signature is checked at installation.
    if (tampered)
        content.replace("kkkk", "kkkK");
    // The key must have the same encoding as the path that the handler looks up. A name with
    // spaces, such as "Kestrovia Helper Setup.exe", is stored with %20 in place of each space;
    // under the plain name the server would answer with an empty body.
    m_files.insert(QUrl(enclosure.downloadUrl()).path(QUrl::FullyEncoded).toUtf8(), content);
    AppcastUpdate update;
    update.title = QStringLiteral("Kestrovia Helper 1.2.2");
    update.description = QStringLiteral("<h3>What is new</h3><ul><li>Faster launches</li></ul>");
    update.silentUpdate = silent;
    update.enclosures = {enclosure};
    return update;
}

void TestUpdateDialog::offer(const AppcastUpdate &update, const std::function<void(UserNotification *)> &answer)
{
    ApplicationContext::instance().clearPendingUpdates();
    ApplicationContext::instance().addPendingUpdate(update);
    if (answer)
        whenVisible<UserNotification>(answer);
    m_dialog->resetState();
    m_dialog->serviceDone();
}

Look TestUpdateDialog::look() const
{
    // The status label is the one that is not the logo.
    QString status;
    // Walks through all labels and keeps the last one with text. The logo has none and is passed
    // over; another label with text in the dialog would make the result ambiguous.
    const QList<QLabel *> labels = m_dialog->findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        if (!label->text().isEmpty())
            status = label->text();
    }
    // Looks up the button without a name, which relies on the action button being the first push
    // button found in the dialog.
    const auto *button = m_dialog->findChild<QPushButton *>();
    return {m_dialog->isVisible(), status, button->text(), button->isEnabled()};
}

void TestUpdateDialog::createDialog()
{
    m_progress.reset();
    m_updateDone.reset();
    m_dialog = std::make_unique<UpdateDialog>();
    m_dialog->resetState();
    m_updateDone = std::make_unique<QSignalSpy>(m_dialog.get(), &UpdateDialog::updateDone);
    auto *downloader = m_dialog->findChild<KesHelper::InstallerDownload *>();
    QVERIFY(downloader);
    m_progress = std::make_unique<QSignalSpy>(downloader, &KesHelper::InstallerDownload::downloadProgress);
}

QList<QVariantList> TestUpdateDialog::progressReports() const
{
    // Copies the list out of the spy, so that the entries a test works with stay put while new
    // reports come in. In each entry, index 0 is the bytes received and index 1 the total.
    return *m_progress;
}

// Sets the server's mode and the installer from the wanted state, accepts the offer, then follows
// the dialog forward and returns as soon as that state is reached. A failing check leaves only
// this function, so callers must test QTest::currentTestFailed() before they go on.
void TestUpdateDialog::reachState(const QString &state)
{
    const bool stall = state == QLatin1String("downloading");
    const bool tampered = state == QLatin1String("install failed");
    if (stall)
        m_serve = Serve::Stalled;
    if (state == QLatin1String("download failed"))
        m_serve = Serve::NotFound;
    const AppcastUpdate update = installerUpdate(QStringLiteral("HelperSetup-1.2.2.exe"), false, -1, tampered);
    offer(update, [](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    QVERIFY(m_dialog->isVisible());
    if (stall) {
        // Waits until the request has reached the server, so the caller interrupts a transfer that
        // is really under way and not one that has yet to start.
        QTRY_COMPARE(m_server->requests().size(), 1);
        QCOMPARE(look().status, strong(QStringLiteral("Downloading update...")));
        return;
    }
    if (state == QLatin1String("download failed")) {
        QTRY_COMPARE(look().status, strong(QStringLiteral("Download failed")));
        return;
    }
    QTRY_COMPARE(look().status, strong(QStringLiteral("Ready to Install")));
    if (state == QLatin1String("ready"))
        return;
    // The button that cancelled the download now starts the installation. A tampered installer is
    // refused within this click, which is why the failed status below can be checked without
    // waiting.
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    if (state == QLatin1String("installing")) {
        QCOMPARE(look().status, strong(QStringLiteral("Installing...")));
        // Waits until the started script has left its record, so it does not write the file later,
        // in the middle of the next test.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    } else {
        QCOMPARE(look().status, strong(QStringLiteral("Install failed!")));
    }
}

// Checks the dialog as init() leaves it, before any offer. This is the state that the other tests
// expect to find again after an offer is declined.
void TestUpdateDialog::idleWhenCreated()
{
    // Hidden, in its initial state, ready for the first offer.
    const Look idle = look();
    QVERIFY(!idle.visible);
    QCOMPARE(idle.status, strong(QStringLiteral("Initializing")));
    QCOMPARE(idle.button, QStringLiteral("Cancel"));
    QVERIFY(idle.buttonEnabled);
    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Software Update"));
    QCOMPARE(m_dialog->width(), 400);
    QCOMPARE(m_dialog->height(), m_dialog->minimumSizeHint().height());
    const Qt::WindowFlags flags = m_dialog->windowFlags();
    for (const Qt::WindowType hint : {Qt::WindowTitleHint, Qt::WindowMinimizeButtonHint, Qt::CustomizeWindowHint,
                                      Qt::WindowCloseButtonHint})
        QVERIFY(flags.testFlag(hint));
    QVERIFY(!m_dialog->windowIcon().isNull());
    const auto *bar = m_dialog->findChild<QProgressBar *>();
    QVERIFY(!bar->isTextVisible());
    QVERIFY(m_dialog->findChild<QPushButton *>()->minimumWidth() >= 100);

    // Nothing pending: nothing is offered.
    m_dialog->serviceDone();
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(m_updateDone->size(), 0);
}

// The answer column holds either the object name of a notification button or one of the words
// "escape" and "close". Only the skip row expects a stored version, and "363" is the one that
// installerUpdate() puts into the enclosure.
void TestUpdateDialog::declining_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("skipped");
    QTest::newRow("Remind Me Later") << "pshNo" << QString();
    QTest::newRow("Escape") << "escape" << QString();
    QTest::newRow("title-bar close") << "close" << QString();
    QTest::newRow("Skip This Version") << "pshSkip" << "363";
}

// Each way of saying no must end the offer with one updateDone, without the dialog appearing and
// without a request for the installer. The image in the notes gives the notification something to
// fetch, so its cached copy can be checked as well.
void TestUpdateDialog::declining()
{
    QFETCH(QString, answer);
    QFETCH(QString, skipped);

    // The release notes hold an image from the feed's server.
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // Registered under the path that the notes refer to, so the same server delivers the image
    // next to the installer.
    m_files.insert("/notes/whatsnew.png", png);
    AppcastUpdate update = installerUpdate(QStringLiteral("helper-1.2.2.msi"));
    update.description += QStringLiteral("<img src=\"%1\">").arg(m_server->url(QStringLiteral("/notes/whatsnew.png")).toString());
    // The place where the text browser caches this image. The file shows first that the image
    // arrived and later that it was removed.
    const QString cachedImage = KesHelper::TextBrowser::localPath(m_server->url(QStringLiteral("/notes/whatsnew.png")));

    const LogCapture log(KesHelper::logFilePath());
    bool imageArrived = false;
    offer(update, [&](UserNotification *notification) {
        // The user reads the notes, image included, before answering.
        imageArrived = QTest::qWaitFor([&] { return QFile::exists(cachedImage); });
        if (answer == QLatin1String("escape"))
            QTest::keyClick(notification, Qt::Key_Escape);
        else if (answer == QLatin1String("close"))
            notification->close();
        else
            QTest::mouseClick(notification->findChild<QPushButton *>(answer), Qt::LeftButton);
    });

    // Checked here and not in the callback, because a failing check inside the lambda would return
    // from the lambda alone, leaving the notification open and unanswered.
    QVERIFY(imageArrived);
    QCOMPARE(m_updateDone->size(), 1);
    QVERIFY(!m_dialog->isOffering());
    QCOMPARE(log.count(QStringLiteral("INFO: Update not accepted by user ")), 1);
    QVERIFY(!visibleTopLevel<QWidget>());
    const Look idle = look();
    QVERIFY(!idle.visible);
    QCOMPARE(idle.status, strong(QStringLiteral("Initializing")));
    QCOMPARE(KesHelper::Settings().skippedVersion(), skipped);
    // Only the image was fetched, and it is gone with the notification.
    QCOMPARE(m_server->requests().size(), 1);
    QVERIFY(!QFile::exists(cachedImage));
    QVERIFY(!QFile::exists(installerPath(update)));
}

void TestUpdateDialog::acceptingDownloadsAndInstalls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("accept");
    QTest::newRow("exe, Install Update clicked") << "HelperSetup-1.2.2.exe" << "click";
    QTest::newRow("msi, Enter pressed") << "helper-1.2.2.msi" << "enter";
    QTest::newRow("exe named with spaces") << "Kestrovia Helper Setup.exe" << "click";
}

// Follows one accepted update from the click to the started installer, checking the dialog at each
// stage. The server stalls at first, because a local transfer could otherwise finish before the
// downloading state is seen.
void TestUpdateDialog::acceptingDownloadsAndInstalls()
{
    QFETCH(QString, name);
    QFETCH(QString, accept);

    m_serve = Serve::Stalled;
    const AppcastUpdate update = installerUpdate(name);
    const QString path = installerPath(update);
    const LogCapture log(KesHelper::logFilePath());
    offer(update, [&](UserNotification *notification) {
        if (accept == QLatin1String("enter"))
            QTest::keyClick(notification, Qt::Key_Return);
        else
            QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    QVERIFY(!visibleTopLevel<UserNotification>());

    // Downloading, with the bar moving as the installer arrives.
    QTRY_COMPARE(m_server->requests().size(), 1);
    Look now = look();
    QVERIFY(now.visible);
    QCOMPARE(now.status, strong(QStringLiteral("Downloading update...")));
    QCOMPARE(now.button, QStringLiteral("Cancel"));
    QVERIFY(now.buttonEnabled);
    const auto *bar = m_dialog->findChild<QProgressBar *>();
    // Before the bar has moved, its range already comes from the length declared in the feed.
    QCOMPARE(bar->maximum(), update.firstEnclosure().length);
    // Progress reports are throttled, so a single release may not show. Each round lets another
    // 1000 bytes through until the bar moves, which with about 200 kB in all leaves it well short
    // of its end for the check that follows.
    QVERIFY(QTest::qWaitFor([&] {
        m_server->releaseStalled(1000);
        return bar->value() > 0;
    }));
    QVERIFY(bar->value() < bar->maximum());

    // Without an argument the rest of the body is released, and the download can finish.
    m_server->releaseStalled();
    QTRY_COMPARE(look().status, strong(QStringLiteral("Ready to Install")));
    now = look();
    QCOMPARE(now.button, QStringLiteral("Install and Relaunch"));
    QVERIFY(now.buttonEnabled);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(readFile(path), m_files.first());
    // A finished download alone starts nothing; the user has to press the button first.
    QVERIFY(!QFile::exists(m_record));

    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    now = look();
    QCOMPARE(now.status, strong(QStringLiteral("Installing...")));
    QVERIFY(!now.buttonEnabled);
    // Minimum and maximum both 0 put a QProgressBar into its busy display, used here because an
    // installation reports no progress.
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    // The record holds the program's path and then its arguments, one per line. An exe is started
    // directly, so its own path is the only line; a package gives three lines: the stub, "/i" and
    // the package.
    const QStringList started = name.endsWith(QLatin1String(".exe")) ? QStringList {path}
                                                                      : QStringList {m_stub, QStringLiteral("/i"), path};
    QCOMPARE(readLines(m_record), started);

    // The dialog stays until the user closes it; only then does the offer end.
    QVERIFY(m_dialog->isVisible());
    QVERIFY(m_dialog->isOffering());
    QCOMPARE(m_updateDone->size(), 0);
    m_dialog->close();
    QCOMPARE(m_updateDone->size(), 1);
    QVERIFY(!m_dialog->isOffering());
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(log.count(QStringLiteral("INFO: onClose() ")), 1);
}

// The bar is expected to follow the transfer when the server's total is known and not below the
// declared length. With 10000000 declared and 200014 sent, or with no total from the server, it is
// expected to stay where it was.
void TestUpdateDialog::progress_data()
{
    QTest::addColumn<Serve>("serve");
    QTest::addColumn<int>("declaredLength"); // -1: the installer's size
    QTest::addColumn<bool>("moves");

    QTest::newRow("declared length, server sends it") << Serve::Stalled << -1 << true;
    QTest::newRow("no declared length") << Serve::Stalled << 0 << true;
    QTest::newRow("total below the declared length") << Serve::Stalled << 10000000 << false;
    QTest::newRow("server gives no size") << Serve::StalledWithoutLength << 0 << false;
    QTest::newRow("no size, declared length") << Serve::StalledWithoutLength << -1 << false;
}

// Compares the bar with the downloader's latest report in the middle of a transfer, when a wrong
// range or value shows. Once the download is complete the bar is full and would hide the
// difference.
void TestUpdateDialog::progress()
{
    QFETCH(Serve, serve);
    QFETCH(int, declaredLength);
    QFETCH(bool, moves);

    m_serve = serve;
    const AppcastUpdate update = installerUpdate(QStringLiteral("helper-1.2.2.msi"), false, declaredLength);
    const int length = update.firstEnclosure().length;
    offer(update, [](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    const auto *bar = m_dialog->findChild<QProgressBar *>();
    QCOMPARE(bar->maximum(), length);

    // The server trickles until the downloader has reported a part of the transfer.
    QVERIFY(QTest::qWaitFor([&] {
        m_server->releaseStalled(200);
        const QList<QVariantList> reports = progressReports();
        // Accepts only a report that falls short of the whole file, so the comparison below is
        // made while the transfer is incomplete.
        return !reports.isEmpty() && reports.last().at(0).toLongLong() < m_files.first().size();
    }));
    const QVariantList report = progressReports().last();
    if (moves) {
        // The bar takes over the report's total as its maximum and the received bytes as its
        // value, without scaling, since both fit an int here.
        QCOMPARE(bar->maximum(), report.at(1).toInt());
        QCOMPARE(bar->value(), report.at(0).toInt());
        QVERIFY(bar->value() > 0);
    } else {
        QCOMPARE(bar->maximum(), length);
        // QProgressBar marks a reset bar with a value one below its minimum, so with a minimum of
        // 0 this is -1: no progress has been set at all, which differs from a progress of 0.
        QCOMPARE(bar->value(), bar->minimum() - 1);
    }
    m_server->releaseStalled();
    QTRY_COMPARE(look().status, strong(QStringLiteral("Ready to Install")));
}

void TestUpdateDialog::progressOfAnInstallerOverTwoGiB()
{
    // Its length does not fit the feed's 32-bit attribute, which then reads 0: the bar follows
    // the server's 64-bit total from the first report, in steps that fit its int range.
    m_serve = Serve::OverTwoGiB;
    // The bytes registered here are not sent, as the server generates the body in this mode. The
    // declared length of 0 is what matters.
    const AppcastUpdate update = installerUpdate(QStringLiteral("helper-1.2.2.msi"), false, 0);
    offer(update, [](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    const auto *bar = m_dialog->findChild<QProgressBar *>();
    qint64 received = 0;
    int shown = 0;
    // The second round must exceed the bytes and the bar value of the first, which proves that the
    // bar keeps moving and was not set just once.
    for (int round = 0; round < 2; ++round) {
        // The network layer reports progress at most every 100 ms while data arrives: the server
        // trickles until it has.
        QVERIFY(QTest::qWaitFor([&] {
            m_server->releaseStalled(65536);
            return !progressReports().isEmpty() && progressReports().last().at(0).toLongLong() > received;
        }));
        received = progressReports().last().at(0).toLongLong();
        QCOMPARE(progressReports().last().at(1).toLongLong(), m_hugeInstallerBytes);
        QCOMPARE(bar->minimum(), 0);
        // The total of 3221225477 does not fit an int, so the range has to be scaled down, but not
        // by more than needed. Halved, it would be 1610612738, above the 1073741823 required here.
        // With a range that fine, rounding to a whole step stays far below the tolerance of 1e-6
        // used for the share.
        QVERIFY(bar->maximum() > INT_MAX / 2);
        QVERIFY(bar->value() > shown);
        // The share shown is the share received.
        QVERIFY(qAbs(double(bar->value()) / bar->maximum() - double(received) / m_hugeInstallerBytes) < 1e-6);
        shown = bar->value();
    }
    QCOMPARE(look().status, strong(QStringLiteral("Downloading update...")));
    // The test ends by cancelling, as the full body is never meant to arrive. The closed
    // connection afterwards shows that the transfer itself was aborted and not just hidden.
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    QCOMPARE(m_updateDone->size(), 1);
    QTRY_COMPARE(m_server->openConnections(), 0);
}

void TestUpdateDialog::downloadFailure_data()
{
    QTest::addColumn<Serve>("serve");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("logText");
    QTest::newRow("not found") << Serve::NotFound << false << "Download failed: HTTP 404 Not Found";
    QTest::newRow("dropped mid-transfer") << Serve::Dropped << false << "Download failed: ";
    // Followed to https only.
    QTest::newRow("redirect to http") << Serve::Redirect << false
                                      << "to http://mirror.kestrovia.example/helper.msi refused: redirects are followed to https only";
    QTest::newRow("untrusted certificate") << Serve::Whole << true << "SSL handshake failed";
    // Ended by the time limit like a dropped connection.
    QTest::newRow("never answered") << Serve::Silent << false << "Download failed: Transfer timed out";
    QTest::newRow("stalled mid-transfer") << Serve::Stalled << false << "Download failed: Transfer timed out";
}

// Whatever the cause, the dialog must show the failure once, leave no file behind and stay open
// until the user closes it. Only then is updateDone emitted.
void TestUpdateDialog::downloadFailure()
{
    QFETCH(Serve, serve);
    QFETCH(bool, tls);
    QFETCH(QString, logText);

    m_serve = serve;
    const bool stalls = serve == Serve::Silent || serve == Serve::Stalled;
    // Rows in which the server stops sending would otherwise wait for the full default limit. The
    // short one lets them fail well within the 20 seconds allowed below, while the other rows keep
    // the default and so cannot fail through it.
    const ShortStallTimeout limit(stalls ? 300 : KesHelper::TransferGuard::defaultStallTimeout);
    if (tls) {
        const Certificate root = createCertificateAuthority(QStringLiteral("Nobody's Root"));
        // The server is restarted with a certificate from an authority created on the spot, which
        // the client does not know. This has to come before installerUpdate(), which takes the
        // download URL from the server as it is then.
        m_server->close();
        m_server->enableTls(issueCertificate(root, QStringLiteral("Update Server")));
        QVERIFY(m_server->start());
    }
    const AppcastUpdate update = installerUpdate(QStringLiteral("helper-1.2.2.msi"));
    const LogCapture log(KesHelper::logFilePath());
    offer(update, [](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    QTRY_COMPARE_WITH_TIMEOUT(look().status, strong(QStringLiteral("Download failed")), 20000);
    const Look failed = look();
    QVERIFY(failed.visible);
    QCOMPARE(failed.button, QStringLiteral("Close"));
    QVERIFY(failed.buttonEnabled);
    QCOMPARE(log.count(QStringLiteral("INFO: Download failed: ")), 1);
    QVERIFY2(log.contains(logText), qPrintable(log.lines().join('\n')));
    QVERIFY(!QFile::exists(installerPath(update)));
    QCOMPARE(m_updateDone->size(), 0);

    // The user can only close.
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    QCOMPARE(m_updateDone->size(), 1);
    QVERIFY(!m_dialog->isVisible());
    QVERIFY(!QFile::exists(m_record));
}

// Cancels while the server holds back most of the body, then checks that the late remainder has no
// effect and that the dialog can be reset for another offer.
void TestUpdateDialog::cancelDuringDownload()
{
    reachState(QStringLiteral("downloading"));
    if (QTest::currentTestFailed())
        return;
    const LogCapture log(KesHelper::logFilePath());
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    // Read without waiting, because the click itself ends the offer. The downloader's own message
    // may come a little later, so the log is polled.
    QCOMPARE(m_updateDone->size(), 1);
    QVERIFY(!m_dialog->isVisible());
    QTRY_COMPARE(log.count(QStringLiteral("INFO: Download failed: Operation canceled ")), 1);
    QCOMPARE(log.count(QStringLiteral("INFO: onClose() ")), 1);
    // Nothing arrives later: the transfer is over and nothing was saved.
    m_server->releaseStalled();
    // Here success means that the wait runs out: for 300 ms neither a second updateDone nor a
    // reappearing dialog may be seen.
    QVERIFY(!QTest::qWaitFor([&] { return m_updateDone->size() > 1 || m_dialog->isVisible(); }, 300));
    // Hidden files are listed too, so a partly written download under a dot name would also be
    // found.
    QCOMPARE(QDir(KesHelper::helperTempDirectory()).entryList(QDir::Files | QDir::Hidden), QStringList());

    // The next offer starts from the initial state.
    m_serve = Serve::Whole;
    ApplicationContext::instance().clearPendingUpdates();
    ApplicationContext::instance().addPendingUpdate(installerUpdate(QStringLiteral("helper-1.2.3.msi")));
    // Only the reset is checked, so serviceDone() is not called and no notification opens.
    m_dialog->resetState();
    QCOMPARE(look().status, strong(QStringLiteral("Initializing")));
    QCOMPARE(look().button, QStringLiteral("Cancel"));
}

// Crosses five states with two ways of closing, which makes ten rows. The state names must match
// the strings that reachState() compares, because a misspelt one would run on into its final
// branch and expect a failed installation.
void TestUpdateDialog::closingInAnyState_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("closer");
    for (const char *state : {"downloading", "ready", "download failed", "installing", "install failed"}) {
        QTest::addRow("%s, title-bar close", state) << state << "close";
        QTest::addRow("%s, Escape", state) << state << "escape";
    }
}

// Closing must end the offer with exactly one updateDone and one onClose() log line, whatever
// state the dialog is in and whichever way it is closed.
void TestUpdateDialog::closingInAnyState()
{
    QFETCH(QString, state);
    QFETCH(QString, closer);

    reachState(state);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_dialog->isVisible());
    // Kept so that a late end of the cancelled transfer can be noticed: the hidden dialog must not
    // switch to "Download failed" afterwards.
    const QString status = look().status;
    const LogCapture log(KesHelper::logFilePath());
    if (closer == QLatin1String("escape"))
        QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
    else
        m_dialog->close();
    QCOMPARE(m_updateDone->size(), 1);
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(log.count(QStringLiteral("INFO: onClose() ")), 1);

    if (state == QLatin1String("downloading")) {
        // The transfer ends with the offer; its end changes nothing any more.
        QVERIFY(log.contains(QStringLiteral("failed: Operation canceled")));
        // Lets the held-back bytes go, so that if the transfer were still alive it would now
        // complete and change the status or save the file.
        m_server->releaseStalled();
        QVERIFY(!QTest::qWaitFor([&] { return look().status != status || m_updateDone->size() > 1; }, 300));
        QVERIFY(!QFile::exists(KesHelper::helperTempFilePath(QStringLiteral("HelperSetup-1.2.2.exe"))));
    }
}

// A tampered file is refused by its signature and deleted. A file whose name ends in neither
// ".exe" nor ".msi", compared by case, is correctly signed but not started, and it stays on disk.
void TestUpdateDialog::installFailure_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("tampered");
    QTest::addColumn<bool>("fileKept");
    QTest::newRow("tampered installer") << "HelperSetup-1.2.2.exe" << true << false;
    QTest::newRow("tampered package") << "helper-1.2.2.msi" << true << false;
    QTest::newRow("upper-case EXE") << "HELPERSETUP.EXE" << false << true;
    QTest::newRow("neither exe nor msi") << "helper-1.2.2.zip" << false << true;
}

// The download succeeds in every row, so the failure belongs to the installation step alone. Both
// kinds of refusal end in the same dialog state; they differ in the runner's report, the log and
// whether the file is kept.
void TestUpdateDialog::installFailure()
{
    QFETCH(QString, name);
    QFETCH(bool, tampered);
    QFETCH(bool, fileKept);

    const AppcastUpdate update = installerUpdate(name, false, -1, tampered);
    offer(update, [](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    QTRY_COMPARE(look().status, strong(QStringLiteral("Ready to Install")));
    QVERIFY(QFile::exists(installerPath(update)));

    // The runner's report of a refused signature reaches the dialog while install() runs.
    QList<Look> reported;
    auto *commander = m_dialog->findChild<KesHelper::Commander *>();
    QVERIFY(commander);
    // The look is taken at the moment of the signal, because the text with the error number is
    // replaced by "Install failed!" before the click returns.
    connect(commander, &KesHelper::Commander::updateExit, this, [&] { reported.append(look()); });
    const LogCapture log(KesHelper::logFilePath());
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);

    const Look failed = look();
    QVERIFY(failed.visible);
    QCOMPARE(failed.status, strong(QStringLiteral("Install failed!")));
    QCOMPARE(failed.button, QStringLiteral("Close"));
    QVERIFY(failed.buttonEnabled);
    // Not busy any more, and empty.
    const auto *bar = m_dialog->findChild<QProgressBar *>();
    // Shows that the busy display, where both ends are 0, has been left; the value below then
    // marks the bar as reset.
    QVERIFY(bar->maximum() > bar->minimum());
    QCOMPARE(bar->value(), bar->minimum() - 1);
    QCOMPARE(QFile::exists(installerPath(update)), fileKept);
    if (tampered) {
        QCOMPARE(reported.size(), 1);
        QVERIFY(reported.first().visible);
        QCOMPARE(reported.first().status, strong(QStringLiteral("Update failed with error -2000")));
        QCOMPARE(reported.first().button, QStringLiteral("Close"));
        QCOMPARE(log.count(QStringLiteral("INFO: Kestrovia Helper 1.2.2 update failed - ErrorCode -2000 ")), 1);
    } else {
        // An unsuitable name is turned down without an updateExit signal, so no error number is
        // ever shown for it.
        QVERIFY(reported.isEmpty());
    }
    QCOMPARE(m_updateDone->size(), 0);
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    QCOMPARE(m_updateDone->size(), 1);
    QVERIFY(!m_dialog->isVisible());
    QVERIFY(!QFile::exists(m_record));
}

// An empty list in the last column means that nothing may be started. The expected command lines
// differ from those of an interactive update: an exe gets "-s" and a package is installed with
// "/qn".
void TestUpdateDialog::silentUpdates_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Serve>("serve");
    QTest::addColumn<bool>("tampered");
    QTest::addColumn<QStringList>("started"); // "installer" stands for the installer's path
    QTest::newRow("exe") << "HelperSetup-1.2.2.exe" << Serve::Whole << false << QStringList {"installer", "-s"};
    QTest::newRow("msi") << "helper-1.2.2.msi" << Serve::Whole << false
                         << QStringList {"msiexec", "/qn", "/i", "installer"};
    QTest::newRow("download fails") << "helper-1.2.2.msi" << Serve::NotFound << false << QStringList();
    QTest::newRow("tampered installer") << "HelperSetup-1.2.2.exe" << Serve::Whole << true << QStringList();
    QTest::newRow("neither exe nor msi") << "helper-1.2.2.zip" << Serve::Whole << false << QStringList();
}

// A silent update is accepted without a question and goes from download to installation on its
// own. Failures end the offer just as quietly, with updateDone and no window.
void TestUpdateDialog::silentUpdates()
{
    QFETCH(QString, name);
    QFETCH(Serve, serve);
    QFETCH(bool, tampered);
    QFETCH(QStringList, started);

    m_serve = serve;
    const AppcastUpdate update = installerUpdate(name, true, -1, tampered);
    const QString path = installerPath(update);
    // Set up before the offer, so that a window which appears only briefly is caught too; checking
    // visibility at the end would miss it.
    const ShownWindows shown;
    const LogCapture log(KesHelper::logFilePath());
    offer(update, nullptr);
    QCOMPARE(log.count(QStringLiteral("INFO: Automatically accepting update ")), 1);

    if (started.isEmpty()) {
        // The offer just ends.
        QTRY_COMPARE(m_updateDone->size(), 1);
        QVERIFY(!QFile::exists(m_record));
        // Only the file with the unsuitable ending remains: the failed download saved nothing, and
        // the tampered installer was deleted when it was refused.
        QCOMPARE(QFile::exists(path), !tampered && serve == Serve::Whole);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
        // Fills in the real paths, which are known only at run time. For the package row,
        // {"msiexec", "/qn", "/i", "installer"} becomes the stub's path, "/qn", "/i" and the
        // package's path.
        started.replaceInStrings(QStringLiteral("installer"), path);
        started.replaceInStrings(QStringLiteral("msiexec"), m_stub);
        QCOMPARE(readLines(m_record), started);
        // A successful start does not end the offer by itself, unlike the failures above.
        QCOMPARE(m_updateDone->size(), 0);
    }
    // No question and no progress: nothing was ever shown.
    QVERIFY(shown.windows.isEmpty());
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(log.count(QStringLiteral("Update failed with error")), 0);
}

// Runs the real update service against a feed, because the service leaves the skipped version out
// of the pending list. For that reason offer() is not used here: it would fill the list itself and
// bypass the filter.
void TestUpdateDialog::skippedVersionIsNotOfferedAgain()
{
    // The feed as the update service reads it: first 363, later 364.
    QByteArray version = "363";
    // Supplies a valid enclosure URL for the feed. Nobody accepts the offers in this test, so the
    // installer is not downloaded and the feed's "00" signature is not put to use.
    const AppcastUpdate installer = installerUpdate(QStringLiteral("helper.msi"));
    HttpServer feedServer([&](const HttpRequest &) {
        // Built anew for each request from the captured version, so assigning "364" later changes
        // what the next check reads without restarting the server.
        const QByteArray feed =
            "<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
            "<item ks:type='update'><title>Kestrovia Helper build " + version + "</title>"
            "<description>&lt;p&gt;Notes&lt;/p&gt;</description>"
            "<enclosure url='" + installer.firstEnclosure().url.toUtf8() + "' sparkle:os='linux' "
            "sparkle:version='" + version + "' sparkle:dsaSignature='00'/></item></channel></rss>";
        return HttpResponse::ok(feed, "application/rss+xml");
    });
    QVERIFY(feedServer.start());
    qputenv("KESTROVIA_HELPER_UPDATE_URL", feedServer.url(QStringLiteral("/release.xml")).toEncoded());
    KesHelper::UpdateService service(nullptr);
    QSignalSpy checked(&service, &KesHelper::UpdateService::done);
    // Remembers the count before starting, so a signal that arrives during checkForUpdates() is
    // counted as well. Returns false if no result comes within 20 seconds.
    const auto check = [&] {
        const int before = int(checked.size());
        service.checkForUpdates();
        return QTest::qWaitFor([&] { return checked.size() > before; }, 20000);
    };

    QVERIFY(check());
    QCOMPARE(ApplicationContext::instance().pendingUpdates().size(), 1);
    QString headline;
    whenVisible<UserNotification>([&](UserNotification *notification) {
        headline = notification->findChild<QLabel *>(QStringLiteral("labelText"))->text();
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshSkip")), Qt::LeftButton);
    });
    m_dialog->resetState();
    m_dialog->serviceDone();
    QCOMPARE(headline, QStringLiteral("A new version of Kestrovia Helper is available!"));
    QCOMPARE(KesHelper::Settings().skippedVersion(), QStringLiteral("363"));
    QCOMPARE(m_updateDone->size(), 1);

    // The same feed again: nothing to offer, no question.
    QVERIFY(check());
    QVERIFY(ApplicationContext::instance().pendingUpdates().isEmpty());
    const ShownWindows shown;
    m_dialog->resetState();
    m_dialog->serviceDone();
    QVERIFY(shown.windows.isEmpty());
    // Still 1 from the skipped offer: with nothing pending, serviceDone() does not end an offer
    // that never began.
    QCOMPARE(m_updateDone->size(), 1);

    // A later version is offered again.
    version = "364";
    QVERIFY(check());
    QCOMPARE(ApplicationContext::instance().pendingUpdates().size(), 1);
    QString title;
    whenVisible<UserNotification>([&](UserNotification *notification) {
        title = notification->windowTitle();
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshNo")), Qt::LeftButton);
    });
    m_dialog->resetState();
    m_dialog->serviceDone();
    QCOMPARE(title, QStringLiteral("Software Update"));
    QCOMPARE(m_updateDone->size(), 2);
    // "Remind me later" must leave the stored value alone; it neither records 364 nor forgets 363.
    QCOMPARE(KesHelper::Settings().skippedVersion(), QStringLiteral("363"));
    qunsetenv("KESTROVIA_HELPER_UPDATE_URL");
}

void TestUpdateDialog::translatedTexts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts");
    // Window title, then the states Idle, Downloading, Ready, Download failed, Installing,
    // Install failed, the runner's error, and the buttons Cancel, Install and Relaunch, Close.
    QTest::newRow("German") << "de"
                            << QStringList {"Software Update",
                                            "Wird vorbereitet",
                                            "Update wird heruntergeladen...",
                                            "Bereit zur Installation",
                                            "Download fehlgeschlagen",
                                            "Wird installiert...",
                                            "Installation fehlgeschlagen!",
                                            "Update mit Fehler -2000 fehlgeschlagen",
                                            "Abbrechen",
                                            "Installieren und neu starten",
                                            "Schlie\u00dfen"};
    QTest::newRow("French") << "fr"
                            << QStringList {"Mise \u00e0 jour du logiciel",
                                            "Initialisation",
                                            "T\u00e9l\u00e9chargement de la mise \u00e0 jour...",
                                            "Pr\u00eat pour l'installation",
                                            "\u00c9chec du t\u00e9l\u00e9chargement",
                                            "Installation en cours...",
                                            "\u00c9chec de l'installation\u00a0!",
                                            "\u00c9chec de la mise \u00e0 jour (erreur -2000)",
                                            "Annuler",
                                            "Installer et relancer",
                                            "Fermer"};
}

// Takes one dialog through three offers, since no single one passes through all the states: a
// tampered installer for the install failure, a missing one for the download failure and a sound
// one for the installing text.
void TestUpdateDialog::translatedTexts()
{
    QFETCH(QString, language);
    // Positions used below: 0 window title, 1 idle, 2 downloading, 3 ready, 4 download failed, 5
    // installing, 6 install failed, 7 the runner's error, 8 Cancel, 9 Install and Relaunch, 10
    // Close.
    QFETCH(QStringList, texts);

    // The catalogues carry no disambiguations; the lookups with them still find their entries.
    m_translator = std::make_unique<QTranslator>();
    QVERIFY(m_translator->load(QStringLiteral(":/translations/helper_") + language + QLatin1String(".qm")));
    // Must come before createDialog(): the dialog from init() was built without a translator, so a
    // new one is made to pick up the translated texts.
    QCoreApplication::installTranslator(m_translator.get());
    createDialog();
    QCOMPARE(m_dialog->windowTitle(), texts.at(0));
    QCOMPARE(look().status, strong(texts.at(1)));
    QCOMPARE(look().button, texts.at(8));

    // Every text fits: nothing is cut off in any state.
    const auto cutOff = [this] { return cutOffWidgets(m_dialog.get()); };
    m_serve = Serve::Stalled;
    // Tampered, so that the one download leads to both the runner's error and the failed
    // installation.
    AppcastUpdate update = installerUpdate(QStringLiteral("HelperSetup-1.2.2.exe"), false, -1, true);
    offer(update, [](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    QCOMPARE(look().status, strong(texts.at(2)));
    QCOMPARE(look().button, texts.at(8));
    // Polled because the layout may need a few events to adapt to a new text. On failure the names
    // of the widgets that are cut off are printed.
    QTRY_VERIFY2(cutOff().isEmpty(), qPrintable(cutOff().join(QStringLiteral("; "))));
    QTRY_COMPARE(m_server->requests().size(), 1);
    m_server->releaseStalled();
    QTRY_COMPARE(look().status, strong(texts.at(3)));
    QCOMPARE(look().button, texts.at(9));
    QTRY_VERIFY2(cutOff().isEmpty(), qPrintable(cutOff().join(QStringLiteral("; "))));

    QStringList duringInstall;
    // Adds two entries per signal, status and button. The comparison with a list of exactly two
    // entries therefore also proves that the signal came once.
    connect(m_dialog->findChild<KesHelper::Commander *>(), &KesHelper::Commander::updateExit, this,
            [&] { duringInstall << look().status << look().button; });
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    QCOMPARE(duringInstall, (QStringList {strong(texts.at(7)), texts.at(10)}));
    QCOMPARE(look().status, strong(texts.at(6)));
    QCOMPARE(look().button, texts.at(10));
    QTRY_VERIFY2(cutOff().isEmpty(), qPrintable(cutOff().join(QStringLiteral("; "))));
    m_dialog->close();

    m_serve = Serve::NotFound;
    update = installerUpdate(QStringLiteral("helper-1.2.2.msi"));
    offer(update, [](UserNotification *notification) {
        QTest::keyClick(notification, Qt::Key_Return);
    });
    QTRY_COMPARE(look().status, strong(texts.at(4)));
    QCOMPARE(look().button, texts.at(10));
    QTRY_VERIFY2(cutOff().isEmpty(), qPrintable(cutOff().join(QStringLiteral("; "))));
    m_dialog->close();

    // Installing: the status while the runner checks the installer.
    m_serve = Serve::Whole;
    // Another file name than in the first offer, so the download goes to a path of its own.
    update = installerUpdate(QStringLiteral("HelperSetup-1.2.3.exe"));
    offer(update, [](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    QTRY_COMPARE(look().status, strong(texts.at(3)));
    QTest::mouseClick(m_dialog->findChild<QPushButton *>(), Qt::LeftButton);
    QCOMPARE(look().status, strong(texts.at(5)));
    QTRY_VERIFY2(cutOff().isEmpty(), qPrintable(cutOff().join(QStringLiteral("; "))));
    // Lets the started script finish its record before the test ends, so it cannot write into the
    // next one.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    m_dialog->close();
}

// Supplies main() for the test class. The moc file is included after it because a class with
// Q_OBJECT that is defined in a .cpp file needs its generated code compiled in the same file.
HELPER_TEST_GUI_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
