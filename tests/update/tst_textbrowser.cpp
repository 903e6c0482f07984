#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTextDocument>
#include <QtTest>

#include <memory>

#include "logger.h"
#include "paths.h"
#include "logcapture.h"
#include "testtimings.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "textbrowser.h"

using namespace HelperTest;
using KesHelper::TextBrowser;

namespace {

QByteArray encodedImage(const QColor &color, const char *format, int width = 40, int height = 30)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 100);
    return bytes;
}

// A 1 x 1 GIF (Qt reads GIF but cannot write it). Its second palette colour holds a line feed,
// which the downloader wants to see in a body.
QByteArray gifImage()
{
    return QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x0a\x0a\x0a,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                      "\x02\x02\x44\x01\x00;",
                      35);
}

// Pixels of the rendered browser close to the colour.
int pixelsOf(QWidget &widget, const QColor &color)
{
    const QImage image = widget.grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - color.red()) < 40 && qAbs(pixel.green() - color.green()) < 40
                && qAbs(pixel.blue() - color.blue()) < 40)
                ++count;
        }
    }
    return count;
}

} // namespace

// The release-notes browser fetches the images of the notes, shows them once they are there and
// removes what it fetched when it goes.
class TestTextBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void sameImageIsRequestedOnce();
    void imageKinds_data();
    void imageKinds();
    void otherSuffixReplacesTheNotes();
    void sameNameOnTwoHostsSharesOnePath();
    void onlyWebImagesAreFetched();
    void failedImagesKeepThePlaceholder_data();
    void failedImagesKeepThePlaceholder();
    void requestedFilesGoWithTheBrowser();

private:
    std::unique_ptr<TextBrowser> showNotes(const QString &html, const KesHelper::Timings &timings = testTimings());
};

void TestTextBrowser::initTestCase()
{
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);
}

void TestTextBrowser::init()
{
    QDir(KesHelper::helperTempDirectory()).removeRecursively();
}

std::unique_ptr<TextBrowser> TestTextBrowser::showNotes(const QString &html, const KesHelper::Timings &timings)
{
    auto browser = std::make_unique<TextBrowser>(nullptr);
    browser->setTimings(timings);
    browser->resize(400, 300);
    browser->setHtml(html);
    browser->show();
    if (!QTest::qWaitForWindowExposed(browser.get()))
        return nullptr;
    return browser;
}

void TestTextBrowser::sameImageIsRequestedOnce()
{
    const QByteArray png = encodedImage(Qt::red, "PNG");
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(png, "image/png"); });
    QVERIFY(server.start());
    const QUrl image = server.url(QStringLiteral("/notes/logo.png"));
    const std::unique_ptr<TextBrowser> browser = showNotes(
        QStringLiteral("<p>New:</p><img src=\"%1\"><p>Again:</p><img src=\"%1\">").arg(image.toString()));
    QVERIFY(browser);

    // Shown once it has arrived, in both places.
    QTRY_VERIFY(pixelsOf(*browser, Qt::red) >= 2 * 40 * 30);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, QByteArray("/notes/logo.png"));
    const QString local = KesHelper::helperTempDirectory() + QLatin1String("/cachelogo.png");
    QCOMPARE(TextBrowser::localPath(image), local);
    QCOMPARE(browser->requestedFiles(), QStringList {local});
    QCOMPARE(QImage(local).size(), QSize(40, 30));
    // Laid out again, the notes take the saved file.
    browser->setHtml(browser->toHtml());
    QTRY_VERIFY(pixelsOf(*browser, Qt::red) >= 2 * 40 * 30);
    QCOMPARE(server.requests().size(), 1);
}

void TestTextBrowser::imageKinds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("logText");

    QTest::newRow("png") << "logo.png" << encodedImage(Qt::red, "PNG") << 200 << true << QString();
    QTest::newRow("upper-case JPG") << "photo.JPG" << encodedImage(Qt::red, "JPEG") << 200 << true << QString();
    QTest::newRow("jpeg") << "photo.jpeg" << encodedImage(Qt::red, "JPEG") << 200 << true << QString();
    QTest::newRow("gif, which cannot be saved") << "anim.gif" << gifImage() << 200 << false << "Unable to save file: ";
    QTest::newRow("tiff, which cannot be saved")
        << "scan.tiff" << encodedImage(Qt::red, "PNG") << 200 << false << "Unable to save file: ";
    QTest::newRow("no image at all") << "broken.png" << QByteArray("not an image\n") << 200 << false
                                     << "Unable to save file: ";
    QTest::newRow("not found") << "gone.png" << QByteArray("missing\n") << 404 << false << "failed: ";
}

void TestTextBrowser::imageKinds()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(bool, shown);
    QFETCH(QString, logText);

    HttpServer server([&](const HttpRequest &) {
        return status == 200 ? HttpResponse::ok(body) : HttpResponse::error(status, "Not Found", body);
    });
    QVERIFY(server.start());
    const LogCapture log(KesHelper::logFilePath());
    const QUrl image = server.url(QStringLiteral("/notes/") + name);
    const std::unique_ptr<TextBrowser> browser = showNotes(
        QStringLiteral("<h3>Kestrovia Helper 1.2.2</h3><img src=\"%1\">").arg(image.toString()));
    QVERIFY(browser);
    const QString local = TextBrowser::localPath(image);
    if (shown) {
        QTRY_VERIFY(pixelsOf(*browser, Qt::red) >= 40 * 30);
        QVERIFY(QFile::exists(local));
    } else {
        QTRY_VERIFY(log.contains(logText));
        if (logText.startsWith(QLatin1String("Unable")))
            QVERIFY(log.contains(QStringLiteral("INFO: Unable to save file: ") + local));
        QVERIFY(!QFile::exists(local));
        QCOMPARE(pixelsOf(*browser, Qt::red), 0);
        // The placeholder stays; the image is not asked for again.
        browser->setHtml(browser->toHtml());
        browser->repaint();
        QCOMPARE(browser->requestedFiles(), QStringList {local});
    }
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(browser->toPlainText().contains(QStringLiteral("Kestrovia Helper 1.2.2")));
}

void TestTextBrowser::otherSuffixReplacesTheNotes()
{
    const QByteArray document = "<p>Notes that came as a document: <b>gr\xc3\xbc\xc3\x9f"
                                "e</b></p>\n";
    HttpServer server([&](const HttpRequest &) { return HttpResponse::ok(document, "image/svg+xml"); });
    QVERIFY(server.start());
    const QUrl image = server.url(QStringLiteral("/notes/diagram.svg"));
    const std::unique_ptr<TextBrowser> browser = showNotes(
        QStringLiteral("<p>Original notes</p><img src=\"%1\">").arg(image.toString()));
    QVERIFY(browser);
    QTRY_COMPARE(browser->toPlainText().trimmed(), QStringLiteral("Notes that came as a document: gr\u00fc\u00dfe"));
    QCOMPARE(readFile(TextBrowser::localPath(image)), document);
    QCOMPARE(server.requests().size(), 1);
}

void TestTextBrowser::sameNameOnTwoHostsSharesOnePath()
{
    HttpServer red([](const HttpRequest &) { return HttpResponse::ok(encodedImage(Qt::red, "PNG")); });
    HttpServer blue([](const HttpRequest &) { return HttpResponse::ok(encodedImage(Qt::blue, "PNG")); });
    QVERIFY(red.start());
    QVERIFY(blue.start());
    const std::unique_ptr<TextBrowser> browser = showNotes(
        QStringLiteral("<img src=\"%1\"><img src=\"%2\">")
            .arg(red.url(QStringLiteral("/a/logo.png")).toString(),
                 blue.url(QStringLiteral("/b/logo.png")).toString()));
    QVERIFY(browser);
    // The first one asked for is shown for both.
    QTRY_VERIFY(pixelsOf(*browser, Qt::red) >= 2 * 40 * 30);
    QCOMPARE(pixelsOf(*browser, Qt::blue), 0);
    QCOMPARE(red.requests().size(), 1);
    QCOMPARE(blue.requests().size(), 0);
}

void TestTextBrowser::onlyWebImagesAreFetched()
{
    // A local file the notes point at is not read into the notes (a document arriving for an
    // image replaces them), nor copied into the cache.
    const QString secret = KesHelper::helperTempDirectory() + QLatin1String("/secret.txt");
    QFile file(secret);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN PRIVATE KEY-----\n");
    file.close();
    const LogCapture log(KesHelper::logFilePath());
    const std::unique_ptr<TextBrowser> browser = showNotes(
        QStringLiteral("<p>Notes</p><img src=\"") + QUrl::fromLocalFile(secret).toString()
        + QStringLiteral("\"><img src=\"data:text/html,%3Cp%3EInjected%3C/p%3E%0A\">"));
    QVERIFY(browser);
    QTRY_COMPARE(browser->requestedFiles().size(), 2);
    QVERIFY(!QTest::qWaitFor(
        [&] {
            return browser->toPlainText().contains(QStringLiteral("PRIVATE"))
                || browser->toPlainText().contains(QStringLiteral("Injected"));
        },
        300));
    QVERIFY(browser->toPlainText().contains(QStringLiteral("Notes")));
    QVERIFY(!QFile::exists(TextBrowser::localPath(QUrl::fromLocalFile(secret))));
    QCOMPARE(log.count(QStringLiteral("INFO: Not loading release-notes image ")), 2);
}

void TestTextBrowser::failedImagesKeepThePlaceholder_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("logged");
    QTest::newRow("not found") << "404"
                               << "Not Found";
    QTest::newRow("dropped mid-image") << "drop"
                                       << "closed";
    // Ended by the time limit like a dropped connection.
    QTest::newRow("never answered") << "silent"
                                    << "Transfer timed out";
    QTest::newRow("stalled mid-image") << "stall"
                                       << "Transfer timed out";
}

void TestTextBrowser::failedImagesKeepThePlaceholder()
{
    QFETCH(QString, failure);
    QFETCH(QString, logged);

    const QByteArray red = encodedImage(Qt::red, "BMP");
    HttpServer server([&](const HttpRequest &request) {
        if (request.target.contains("good"))
            return HttpResponse::ok(encodedImage(Qt::green, "PNG"), "image/png");
        if (failure == QLatin1String("404"))
            return HttpResponse::error(404, "Not Found", "missing\n");
        HttpResponse response = HttpResponse::ok(red, "image/png");
        response.silent = failure == QLatin1String("silent");
        if (failure == QLatin1String("drop"))
            response.dropAfterBytes = red.size() / 2;
        if (failure == QLatin1String("stall"))
            response.stallAfterBytes = red.size() / 2;
        return response;
    });
    QVERIFY(server.start());
    const bool stalls = failure == QLatin1String("silent") || failure == QLatin1String("stall");
    const QUrl bad = server.url(QStringLiteral("/bad.png"));
    const LogCapture log(KesHelper::logFilePath());

    const std::unique_ptr<TextBrowser> browser = showNotes(QStringLiteral("<img src=\"%1\"><img src=\"%2\">")
                                                               .arg(server.url(QStringLiteral("/good.png")).toString(),
                                                                    bad.toString()),
                                                           stalls ? shortTransferTimings(300) : testTimings());
    QVERIFY(browser);
    QTRY_VERIFY(pixelsOf(*browser, Qt::green) >= 40 * 30);
    const QString line = QStringLiteral("ERROR: ") + TextBrowser::localPath(bad) + QLatin1String(" failed: ");
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(line), 20000);
    QVERIFY2(log.lines(line).join(QLatin1Char('\n')).contains(logged, Qt::CaseInsensitive),
             qPrintable(log.lines(line).join('\n')));
    // Nothing stays in flight, nothing was saved, and the image is not asked for again.
    QTRY_COMPARE(server.openConnections(), 0);
    QVERIFY(!QFile::exists(TextBrowser::localPath(bad)));
    browser->setHtml(browser->toHtml());
    QVERIFY(!QTest::qWaitFor([&] { return server.requests().size() > 2; }, 200));
    QCOMPARE(pixelsOf(*browser, Qt::red), 0);
}

void TestTextBrowser::requestedFilesGoWithTheBrowser()
{
    HttpServer server([](const HttpRequest &request) {
        if (request.target.contains("missing"))
            return HttpResponse::error(404, "Not Found", "missing\n");
        return HttpResponse::ok(encodedImage(Qt::red, "PNG"));
    });
    QVERIFY(server.start());
    // Present before: shown, never asked for, and left in place.
    const QString present = KesHelper::helperTempDirectory() + QLatin1String("/cachepresent.png");
    QVERIFY(QImage(20, 20, QImage::Format_RGB32).save(present));

    std::unique_ptr<TextBrowser> browser = showNotes(QStringLiteral("<img src=\"%1\"><img src=\"%2\"><img src=\"%3\">")
                                                         .arg(server.url(QStringLiteral("/fetched.png")).toString(),
                                                              server.url(QStringLiteral("/missing.png")).toString(),
                                                              server.url(QStringLiteral("/present.png")).toString()));
    QVERIFY(browser);
    const QString fetched = TextBrowser::localPath(server.url(QStringLiteral("/fetched.png")));
    QTRY_VERIFY(QFile::exists(fetched));
    QTRY_COMPARE(server.requests().size(), 2);
    QCOMPARE(browser->requestedFiles().size(), 2);
    browser.reset();
    QVERIFY(!QFile::exists(fetched));
    QVERIFY(QFile::exists(present));
}

HELPER_TEST_GUI_MAIN(TestTextBrowser)
#include "tst_textbrowser.moc"
