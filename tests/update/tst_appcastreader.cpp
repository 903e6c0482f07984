#include <QFile>
#include <QtTest>

#include "appcastreader.h"
#include "testenvironment.h"
#include "appcastupdate.h"

using KesHelper::AppcastEnclosure;
using KesHelper::AppcastUpdate;
using KesHelper::AppcastReader;

namespace {

// The leading space matters: feed() puts this text directly behind the version attribute. The XML
// uses single quotes so that the C++ strings need no escapes.
const QString declarations = QStringLiteral(" xmlns:sparkle='http://www.andymatuschak.org/xml-namespaces/sparkle'"
                                            " xmlns:ks='https://kestrovia.example/xml-namespaces/helper'");

// A feed around the given channel content, with both prefixes declared.
QString feed(const QString &channelContent)
{
    // The version has to be 2.0, since parse() is expected to return false for 2.1 or for a
    // missing version.
    return QLatin1String("<rss version='2.0'") + declarations + QLatin1String("><channel>") + channelContent
        + QLatin1String("</channel></rss>");
}

// One line per update: "title [critical] [beta] [silent]"; then one line per enclosure:
// "  os|url|version|length|type|dsaSignature|minimumVersion".
QStringList describe(const QList<AppcastUpdate> &updates)
{
    QStringList lines;
    for (const AppcastUpdate &update : updates) {
        QString line = update.title;
        if (update.criticalUpdate)
            line += QLatin1String(" [critical]");
        if (update.betaBuild)
            line += QLatin1String(" [beta]");
        if (update.silentUpdate)
            line += QLatin1String(" [silent]");
        lines << line;
        for (const AppcastEnclosure &e : update.enclosures) {
            lines << QLatin1String("  ")
                    + QStringList {e.os,   e.url,          e.version,       QString::number(e.length),
                                   e.type, e.dsaSignature, e.minimumVersion}
                          .join(QLatin1Char('|'));
        }
    }
    return lines;
}

// Returns an empty string when the file cannot be opened. Callers notice it: feeds() checks for
// empty text, and parse() returns false for it in releaseFeedFields().
QString feedFile(const QString &name)
{
    QFile file(QStringLiteral(FEEDS_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace

// Qt Test runs the private slots as tests in this order; a slot ending in _data only fills the
// table for the slot it is named after, which then runs once for each row. There are no fields, so
// no test can depend on what an earlier one left in the object.
class TestAppcastReader : public QObject
{
    Q_OBJECT

private slots:
    void compareVersions_data();
    void compareVersions();
    void releaseFeedFields();
    void feeds_data();
    void feeds();
    void documents_data();
    void documents();
    void firstEnclosureAndDownloadUrl();
};

void TestAppcastReader::compareVersions_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("result");
    QTest::newRow("later build") << "362"
                                 << "363" << 1;
    QTest::newRow("earlier build") << "363"
                                   << "362" << -1;
    QTest::newRow("same build") << "362"
                                << "362" << 0;
    QTest::newRow("trailing zero part") << "362"
                                        << "362.0" << 0;
    QTest::newRow("1.2 and 1.2.0") << "1.2"
                                   << "1.2.0" << 0;
    QTest::newRow("empty is oldest") << "362"
                                     << "" << -1;
    QTest::newRow("both empty") << ""
                                << "" << 0;
    QTest::newRow("numbers, not text") << "1.10"
                                       << "1.9" << -1;
    QTest::newRow("10 after 9") << "9"
                                << "10" << 1;
    QTest::newRow("non-numeric part is 0") << "2.x"
                                           << "2.0" << 0;
    QTest::newRow("empty part is 0") << "1..2"
                                     << "1.0.2" << 0;
    QTest::newRow("empty part before a number") << "1..2"
                                                << "1.1" << 1;
    QTest::newRow("text version") << "beta"
                                  << "0" << 0;
    QTest::newRow("later minor part") << "362"
                                      << "362.1" << 1;
    QTest::newRow("leading zeros") << "0362"
                                   << "362" << 0;
}

void TestAppcastReader::compareVersions()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, result);
    QCOMPARE(KesHelper::compareVersions(a, b), result);
    // Swapping the operands must flip the sign, so each row covers both directions; for equal
    // versions both calls give 0.
    QCOMPARE(KesHelper::compareVersions(b, a), -result);
}

void TestAppcastReader::releaseFeedFields()
{
    QList<AppcastUpdate> updates;
    AppcastReader parser(this, &updates);
    QVERIFY(parser.parse(feedFile(QStringLiteral("release.xml"))));
    QCOMPARE(updates.size(), 4);

    const AppcastUpdate &latest = updates.at(0);
    QCOMPARE(latest.title, QStringLiteral("Kestrovia Helper 1.3.0"));
    QCOMPARE(
        latest.description,
        QStringLiteral("<h2>What's new</h2><ul><li>Faster launches</li><li>Fixes for proxies &amp; TLS</li></ul>"));
    QCOMPARE(latest.releaseNotesLink, QStringLiteral("https://updates.kestrovia.example/notes/1.3.0.html"));
    QCOMPARE(latest.pubDate, QStringLiteral("Tue, 14 May 2024 09:30:00 +0000"));
    QVERIFY(latest.criticalUpdate);
    QVERIFY(!latest.betaBuild);
    QVERIFY(!latest.silentUpdate);
    QCOMPARE(describe({latest}).mid(1),
             (QStringList {
                 "  windows-x86_64|https://updates.kestrovia.example/downloads/Kestrovia Helper 1.3.0.msi|370|"
                 "48211968|application/x-msi|0a1b2c3d|",
                 "  linux-@ARCH@|https://updates.kestrovia.example/downloads/helper-1.3.0-linux.exe|370|"
                 "31457280|application/octet-stream|4e5f6a7b|"}));

    // The message item and the channel's own elements are skipped; the rest in feed order.
    QCOMPARE(updates.at(1).title, QStringLiteral("Kestrovia Helper 1.2.2"));
    QCOMPARE(updates.at(1).description, QStringLiteral("Bug fixes."));
    QVERIFY(updates.at(1).releaseNotesLink.isEmpty());
    QCOMPARE(updates.at(2).title, QStringLiteral("Kestrovia Helper 1.2.1"));
    QCOMPARE(updates.at(3).title, QStringLiteral("Kestrovia Helper 1.2.0"));
    QVERIFY(updates.at(3).description.isEmpty());
}

void TestAppcastReader::feeds_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("beta channel")
        << "beta.xml"
        << QStringList {
               "Kestrovia Helper 1.2.2",
               "  linux|https://updates.kestrovia.example/downloads/helper-1.2.2.msi|363|1000||01|",
               "Kestrovia Helper 1.4.0 beta 1 [beta]",
               "  linux-@OTHER_ARCH@|https://updates.kestrovia.example/beta/helper-1.4.0b1-other.msi|380|1000||02|",
               "  linux-@ARCH@|https://updates.kestrovia.example/beta/helper-1.4.0b1.msi|380|1000||03|",
               // Only the presence of the tag counts, not its text.
               "Kestrovia Helper 1.3.9 beta 2 (skipped platform) [beta]",
               "  Linux|https://updates.kestrovia.example/beta/helper-1.3.9b2.msi|379|1000||04|"};

    QTest::newRow("silent update with several enclosures")
        << "silent.xml"
        << QStringList {"Kestrovia Helper 1.2.3 security fix [critical] [silent]",
                        "  macos|https://updates.kestrovia.example/downloads/helper-1.2.3-mac.msi|364|0||10|",
                        "  windows|https://updates.kestrovia.example/downloads/helper-1.2.3-win.msi|364|0||11|",
                        "  linux-@ARCH@|https://updates.kestrovia.example/downloads/helper-1.2.3-new.msi|364|0||12|400",
                        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one entry on two lines
                        "  linux-@ARCH@|https://updates.kestrovia.example/downloads/helper-1.2.3.msi|364|2048|"
                        "application/x-msi|13|362",
                        "  linux|https://updates.kestrovia.example/downloads/helper-1.2.3-any.msi|364|0||14|300",
                        "Kestrovia Helper 1.5.0 for newer installations [silent]",
                        "  linux|https://updates.kestrovia.example/downloads/helper-1.5.0.msi|390|0||15|362.1"};

    // The undeclared prefix is an XML error on the first item's start tag.
    QTest::newRow("ks not declared") << "undeclared-ks.xml" << QStringList();

    // The error comes with the first sparkle name: the item keeps what was read before it.
    QTest::newRow("sparkle not declared") << "undeclared-sparkle.xml" << QStringList {"Kestrovia Helper 1.2.2"};

    QTest::newRow("truncated")
        << "truncated.xml"
        << QStringList {"Kestrovia Helper 1.2.2",
                        "  linux|https://updates.kestrovia.example/downloads/helper-1.2.2.msi|363|0||01|",
                        "Kestrovia Helper 1.2.4",
                        "  linux|https://updates.kestrovia.example/downloads/helper-1.2.4.msi|365|0||02|"};
}

void TestAppcastReader::feeds()
{
    QFETCH(QString, file);
    QFETCH(QStringList, expected);

    const QString text = feedFile(file);
    QVERIFY(!text.isEmpty());
    QList<AppcastUpdate> updates;
    AppcastReader parser(this, &updates);
    QVERIFY(parser.parse(text));
    QCOMPARE(describe(updates), expected);
}

void TestAppcastReader::documents_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("expected");

    const QString enclosure = QStringLiteral("<enclosure url='u' sparkle:version='363' sparkle:os='linux'/>");
    const QString described = QStringLiteral("  linux|u|363|0|||");

    QTest::newRow("empty channel") << "<rss version=\"2.0\"><channel/></rss>" << true << QStringList();
    QTest::newRow("no channel") << "<rss version='2.0'/>" << true << QStringList();
    QTest::newRow("other element instead of the channel")
        << "<rss version='2.0'><title>x</title><channel><item ks:type='update'/></channel></rss>" << true
        << QStringList();
    QTest::newRow("rss 2.1") << "<rss version=\"2.1\"><channel/></rss>" << false << QStringList();
    QTest::newRow("no version") << "<rss><channel/></rss>" << false << QStringList();
    QTest::newRow("atom feed") << "<feed xmlns='http://www.w3.org/2005/Atom'/>" << false << QStringList();
    QTest::newRow("empty text") << QString() << false << QStringList();
    QTest::newRow("not xml") << "HTTP/1.1 200 OK" << false << QStringList();
    QTest::newRow("html error page") << "<html><body>502 Bad Gateway</body></html>" << false << QStringList();

    QTest::newRow("item without ks:type")
        << feed(QLatin1String("<item><title>A</title>") + enclosure + QLatin1String("</item>")) << true
        << QStringList();
    QTest::newRow("message item") << feed(QLatin1String("<item ks:type='message'><title>A</title>") + enclosure
                                          + QLatin1String("</item>"))
                                  << true << QStringList();
    QTest::newRow("type in another namespace")
        << feed(QLatin1String("<item sparkle:type='update'><title>A</title></item>")) << true << QStringList();

    QTest::newRow("both enclosure forms in document order")
        << feed(QLatin1String("<item ks:type='update'><title>A</title>"
                              "<sparkle:enclosure url='first' sparkle:version='1' sparkle:os='a'/>"
                              "<enclosure url='second' sparkle:version='2' sparkle:os='b'/></item>"))
        << true << QStringList {"A", "  a|first|1|0|||", "  b|second|2|0|||"};

    QTest::newRow("tags set flags by presence")
        << feed(QLatin1String("<item ks:type='update'><title>A</title>"
                              "<sparkle:tags><sparkle:criticalUpdate/><ks:silentUpdate>no</ks:silentUpdate>"
                              "<ks:unknown/></sparkle:tags></item>"))
        << true << QStringList {"A [critical] [silent]"};
    QTest::newRow("flags outside the tags set nothing")
        << feed(QLatin1String("<item ks:type='update'><title>A</title><sparkle:criticalUpdate/><ks:betaBuild/>"
                              "<tags><ks:silentUpdate/></tags></item>"))
        << true << QStringList {"A"};
    QTest::newRow("tag names need their prefixes")
        << feed(QLatin1String("<item ks:type='update'><title>A</title>"
                              "<sparkle:tags><criticalUpdate/><sparkle:betaBuild/><ks:criticalUpdate/></sparkle:tags>"
                              "</item>"))
        << true << QStringList {"A"};

    QTest::newRow("lengths that are not numbers give 0")
        << feed(QLatin1String("<item ks:type='update'>"
                              "<enclosure url='a' length='12abc'/><enclosure url='b' length=''/>"
                              "<enclosure url='c' length='2147483648'/><enclosure url='d' length='2147483647'/>"
                              "<enclosure url='e' length='-5'/></item>"))
        << true << QStringList {"", "  |a||0|||", "  |b||0|||", "  |c||0|||", "  |d||2147483647|||", "  |e||-5|||"};

    QTest::newRow("attributes match by qualified name")
        << feed(QLatin1String("<item ks:type='update'><enclosure url='u' os='linux' version='363' "
                              "minimumVersion='1' sparkle:url='x' ks:version='9'/></item>"))
        << true << QStringList {"", "  |u||0|||"};

    QTest::newRow("plain elements match in any namespace")
        << feed(QLatin1String("<item ks:type='update'><sparkle:title>T</sparkle:title><ks:description>D"
                              "</ks:description>")
                + enclosure + QLatin1String("</item>"))
        << true << QStringList {"T", described};

    QTest::newRow("unknown elements are skipped with their content")
        << feed(QLatin1String("<item ks:type='update'><title>A</title><extra><title>hidden</title>") + enclosure
                + QLatin1String("</extra></item>"))
        << true << QStringList {"A"};

    QTest::newRow("element inside a text element ends the reading")
        << feed(QLatin1String("<item ks:type='update'>") + enclosure
                + QLatin1String("<title>A <b>bold</b></title></item><item ks:type='update'><title>B</title></item>"))
        << true << QStringList {"A ", described};

    QTest::newRow("malformed after a complete item")
        << feed(QLatin1String("<item ks:type='update'><title>A</title>") + enclosure
                + QLatin1String("</item><item ks:type='update'><title>B</title><enclosure url='x' <oops></item>"))
        << true << QStringList {"A", described, "B"};

    QTest::newRow("undeclared prefix on an enclosure attribute")
        << QStringLiteral("<rss version='2.0' xmlns:ks='urn:ks'><channel><item ks:type='update'><title>A</title>"
                          "<enclosure url='u' other:os='linux'/></item></channel></rss>")
        << true << QStringList {"A"};

    QTest::newRow("entities and character data")
        << feed(QStringLiteral("<item ks:type='update'><title>Caf\u00e9 &amp; &#x42;ar</title>"
                               "<enclosure url='https://h.example/a?b=1&amp;c=2' sparkle:version='363' "
                               "sparkle:os='linux'/></item>"))
        << true << QStringList {QStringLiteral("Caf\u00e9 & Bar"), "  linux|https://h.example/a?b=1&c=2|363|0|||"};
}

void TestAppcastReader::documents()
{
    QFETCH(QString, document);
    QFETCH(bool, result);
    QFETCH(QStringList, expected);

    QList<AppcastUpdate> updates;
    AppcastReader parser(this, &updates);
    QCOMPARE(parser.parse(document), result);
    QCOMPARE(describe(updates), expected);
}

void TestAppcastReader::firstEnclosureAndDownloadUrl()
{
    AppcastUpdate update;
    // Without enclosures the call still returns a usable default value, so an empty url is the
    // sign that there is nothing to download.
    QCOMPARE(update.firstEnclosure().length, 0);
    QVERIFY(update.firstEnclosure().url.isEmpty());

    AppcastEnclosure first;
    first.url = QStringLiteral("https://updates.kestrovia.example/downloads/Kestrovia Helper H\u00e9lfer.msi");
    first.length = 7;
    AppcastEnclosure second;
    second.url = QStringLiteral("second");
    update.enclosures = {first, second};
    QCOMPARE(update.firstEnclosure().length, 7);
    // The space becomes %20, and the accented letter U+00E9 becomes its two UTF-8 bytes, %C3%A9.
    QCOMPARE(update.firstEnclosure().downloadUrl(),
             QStringLiteral("https://updates.kestrovia.example/downloads/Kestrovia%20Helper%20H%C3%A9lfer.msi"));

    // A location without a scheme is read as the user would type it.
    AppcastEnclosure bare;
    bare.url = QStringLiteral("updates.kestrovia.example/helper 1.msi");
    QCOMPARE(bare.downloadUrl(), QStringLiteral("http://updates.kestrovia.example/helper%201.msi"));

    // Only web addresses: a path or another scheme names no installer.
    for (const QString &local : {QStringLiteral("/etc/passwd"), QStringLiteral("file:///etc/passwd"),
                                 QStringLiteral("ftp://updates.kestrovia.example/helper.run"), QString()}) {
        bare.url = local;
        // The null string at the end of the list covers an enclosure that has no url at all. The
        // message names the location that failed, as the loop has no row name to show.
        QVERIFY2(bare.downloadUrl().isEmpty(), qPrintable(local));
    }
}

HELPER_TEST_MAIN(TestAppcastReader)
#include "tst_appcastreader.moc"
