// Renders the update dialogs to PNG files, to see how each one reads: the notification (normal and
// critical, with and without release notes) and the update dialog in each of its states, in
// English, German and French. The dialogs run for real against a local server (release-notes image, installers
// signed with the test suite's key). A strip above each picture shows the window title, which the
// offscreen platform has no window manager to draw. Exits with 1 when a text does not fit.
//
//   dialog-screenshots [output folder]

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextStream>
#include <QTranslator>

#include <cstdio>
#include <memory>

#include "logger.h"
#include "paths.h"
#include "dialogtestsupport.h"
#include "installerdownload.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "applicationcontext.h"
#include "commander.h"
#include "updatedialog.h"
#include "usernotification.h"

using namespace HelperTest;
using KesHelper::AppcastEnclosure;
using KesHelper::AppcastUpdate;
using KesHelper::ApplicationContext;

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QByteArray notesImage()
{
    QImage image(96, 48, QImage::Format_RGB32);
    image.fill(QColor(0x1f, 0x6f, 0xb2));
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("1.2.2"));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class Renderer
{
public:
    explicit Renderer(const QString &folder)
        : m_folder(folder)
        , m_server([this](const HttpRequest &request) { return answer(request); })
    {
    }

    bool start()
    {
        m_privateKey = readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY));
        return !m_privateKey.isEmpty() && QDir().mkpath(m_folder) && m_server.start();
    }

    void renderLanguage(const QString &language);
    int problems() const { return m_problems; }

private:
    HttpResponse answer(const HttpRequest &request);
    AppcastUpdate update(const QString &name, bool critical, bool withNotes, bool tampered = false);
    void save(QWidget *window, const QString &name);
    // Counts a step that did not come about in time.
    void expect(bool ok, const char *what)
    {
        if (!ok) {
            out() << "Timed out: " << what << '\n';
            ++m_problems;
        }
    }
    void renderNotification(const QString &language, bool critical, bool withNotes);
    void renderUpdateDialog(const QString &language);
    void offerAndAccept(UpdateDialog &dialog, const AppcastUpdate &offered);

    QString m_folder;
    HttpServer m_server;
    QByteArray m_privateKey;
    QMap<QString, QByteArray> m_files;
    bool m_stall = false;
    bool m_missing = false;
    int m_problems = 0;
};

HttpResponse Renderer::answer(const HttpRequest &request)
{
    const QString path = request.url().path();
    if (path == QLatin1String("/notes/whatsnew.png"))
        return HttpResponse::ok(notesImage(), "image/png");
    if (m_missing || !m_files.contains(path))
        return HttpResponse::error(404, "Not Found", "no such installer\n");
    HttpResponse response = HttpResponse::ok(m_files.value(path));
    if (m_stall)
        response.stallAfterBytes = response.body.size() / 3;
    return response;
}

AppcastUpdate Renderer::update(const QString &name, bool critical, bool withNotes, bool tampered)
{
    QByteArray content = "#!/bin/sh\nexit 0\n#" + QByteArray(300000, 'k') + "\n";
    AppcastEnclosure enclosure;
    enclosure.url = m_server.url(QStringLiteral("/downloads/") + name).toString();
    enclosure.os = QStringLiteral("linux");
    enclosure.version = QStringLiteral("363");
    enclosure.length = int(content.size());
    enclosure.dsaSignature = QString::fromLatin1(signSha256(m_privateKey, content).toHex());
    if (tampered)
        content.replace("kkkk", "kkkK");
    m_files.insert(QStringLiteral("/downloads/") + name, content);
    AppcastUpdate result;
    result.title = QStringLiteral("Kestrovia Helper 1.2.2");
    result.criticalUpdate = critical;
    if (withNotes)
        result.description = QStringLiteral(
            "<h3>Kestrovia Helper 1.2.2</h3><p><img src=\"%1\"></p>"
            "<ul><li>Applications start faster from a package already on this computer.</li>"
            "<li>Proxy settings of the desktop are used for every download.</li>"
            "<li>Fixes a crash when a page ends a task while it starts.</li></ul>"
            "<p>Details: <a href=\"https://kestrovia.example/releases/1.2.2\">release notes</a></p>")
                                 .arg(m_server.url(QStringLiteral("/notes/whatsnew.png")).toString());
    result.enclosures = {enclosure};
    return result;
}

void Renderer::save(QWidget *window, const QString &name)
{
    QApplication::processEvents();
    const QStringList cut = cutOffWidgets(window);
    for (const QString &widget : cut) {
        out() << "CUT OFF in " << name << ": " << widget << '\n';
        ++m_problems;
    }
    // The window as a desktop would show it: a title bar with icon and title above the contents.
    const QImage contents = window->grab().toImage();
    const int titleHeight = 28;
    QImage picture(contents.width(), contents.height() + titleHeight, QImage::Format_RGB32);
    picture.fill(QColor(0x3c, 0x3f, 0x44));
    QPainter painter(&picture);
    window->windowIcon().paint(&painter, QRect(6, 6, 16, 16));
    painter.setPen(Qt::white);
    painter.drawText(QRect(28, 0, contents.width() - 34, titleHeight), Qt::AlignVCenter | Qt::AlignLeft,
                     window->windowTitle());
    painter.drawImage(0, titleHeight, contents);
    painter.end();
    const QString file = m_folder + QLatin1Char('/') + name + QLatin1String(".png");
    if (!picture.save(file)) {
        out() << "Cannot write " << file << '\n';
        ++m_problems;
        return;
    }
    out() << file << '\n';
}

void Renderer::renderNotification(const QString &language, bool critical, bool withNotes)
{
    ApplicationContext::instance().clearPendingUpdates();
    ApplicationContext::instance().addPendingUpdate(update(QStringLiteral("helper-1.2.2.msi"), critical, withNotes));
    UserNotification notification(nullptr);
    notification.fillIn();
    expect(QTest::qWaitForWindowExposed(&notification), "notification shown");
    if (withNotes) {
        const QString image = KesHelper::helperTempDirectory() + QLatin1String("/cachewhatsnew.png");
        // Saved, then shown at once: the notes are laid out again right after the file is written.
        expect(QTest::qWaitFor([&] { return QFile::exists(image); }), "release-notes image");
    }
    save(&notification, QStringLiteral("notification-%1-%2-%3")
                            .arg(language, QLatin1String(critical ? "critical" : "normal"),
                                 QLatin1String(withNotes ? "notes" : "no-notes")));
    notification.reject();
}

void Renderer::offerAndAccept(UpdateDialog &dialog, const AppcastUpdate &offered)
{
    ApplicationContext::instance().clearPendingUpdates();
    ApplicationContext::instance().addPendingUpdate(offered);
    whenVisible<UserNotification>([](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    dialog.resetState();
    dialog.serviceDone();
}

void Renderer::renderUpdateDialog(const QString &language)
{
    const QString prefix = QStringLiteral("update-dialog-") + language + QLatin1Char('-');
    UpdateDialog dialog(nullptr);
    auto *bar = dialog.findChild<QProgressBar *>();
    auto *button = dialog.findChild<QPushButton *>();

    dialog.resetState();
    dialog.show();
    expect(QTest::qWaitForWindowExposed(&dialog), "update dialog shown");
    save(&dialog, prefix + QLatin1String("1-initializing"));
    dialog.hide();

    // Downloading: a third of the installer has arrived, then the transfer stalls.
    m_stall = true;
    offerAndAccept(dialog, update(QStringLiteral("HelperSetup-1.2.2.exe"), false, true));
    // Progress is reported at most every 100 ms: the server trickles until the bar moves.
    expect(QTest::qWaitFor([&] {
        m_server.releaseStalled(2000);
        return bar->value() > 0;
    }), "download progress");
    save(&dialog, prefix + QLatin1String("2-downloading"));
    m_server.releaseStalled();
    expect(QTest::qWaitFor([&] { return button->text() != UpdateDialog::tr("Cancel", "button"); }), "end of the download");
    m_stall = false;
    save(&dialog, prefix + QLatin1String("3-ready-to-install"));

    QTest::mouseClick(button, Qt::LeftButton);
    save(&dialog, prefix + QLatin1String("4-installing"));
    dialog.close();

    // A tampered installer: the runner's report, then the refusal.
    offerAndAccept(dialog, update(QStringLiteral("HelperSetup-1.2.3.exe"), false, false, true));
    expect(QTest::qWaitFor([&] { return button->text() != UpdateDialog::tr("Cancel", "button"); }), "end of the download");
    QObject::connect(dialog.findChild<KesHelper::Commander *>(), &KesHelper::Commander::updateExit, &dialog,
                     [&] { save(&dialog, prefix + QLatin1String("5-update-failed-with-error")); });
    QTest::mouseClick(button, Qt::LeftButton);
    save(&dialog, prefix + QLatin1String("6-install-failed"));
    dialog.close();

    m_missing = true;
    offerAndAccept(dialog, update(QStringLiteral("helper-1.2.4.msi"), false, false));
    expect(QTest::qWaitFor([&] { return button->text() != UpdateDialog::tr("Cancel", "button"); }), "end of the download");
    m_missing = false;
    save(&dialog, prefix + QLatin1String("7-download-failed"));
    dialog.close();
}

void Renderer::renderLanguage(const QString &language)
{
    QTranslator translator;
    if (!translator.load(QStringLiteral(":/translations/helper_") + language + QLatin1String(".qm"))) {
        out() << "No catalogue for " << language << '\n';
        ++m_problems;
        return;
    }
    QCoreApplication::installTranslator(&translator);
    for (const bool critical : {false, true}) {
        for (const bool withNotes : {true, false})
            renderNotification(language, critical, withNotes);
    }
    renderUpdateDialog(language);
    QCoreApplication::removeTranslator(&translator);
}

} // namespace

int main(int argc, char *argv[])
{
    isolateEnvironment();
    setHelperIdentity();
    QApplication app(argc, argv);
    quietOffscreenWarnings();
    KesHelper::Logger::instance()->setLevel(KesHelper::LogOff);
    // Whatever the machine's style, the pictures look the same everywhere.
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QString folder = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(SCREENSHOTS_DIR)).absolutePath();
    QDir(folder).removeRecursively();

    Renderer renderer(folder);
    if (!renderer.start()) {
        out() << "Cannot start: no test key, output folder or local server\n";
        return 2;
    }
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr")})
        renderer.renderLanguage(language);
    out() << "Screenshots in " << folder << '\n';
    if (renderer.problems() > 0) {
        out() << renderer.problems() << " problem(s)\n";
        return 1;
    }
    return 0;
}
