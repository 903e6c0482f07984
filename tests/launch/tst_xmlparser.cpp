#include <QtTest>

#include "manifestapp.h"
#include "xmlparser.h"
#include "testenvironment.h"

using KesHelper::ManifestApp;
using KesHelper::ManifestTarget;
using KesHelper::XmlParser;

namespace {

// One line per target: os|url|md5|signature|archiveType|executableName|valid, under "app:<name>".
QStringList describe(const QList<ManifestApp> &apps)
{
    QStringList lines;
    for (const ManifestApp &app : apps) {
        lines << QLatin1String("app:") + app.name;
        for (const ManifestTarget &t : app.targets) {
            lines << QStringList {t.os,
                                  t.url,
                                  t.md5,
                                  t.signature,
                                  t.archiveType,
                                  t.executableName,
                                  t.valid ? QStringLiteral("valid") : QStringLiteral("invalid")}
                         .join(QLatin1Char('|'));
        }
    }
    return lines;
}

} // namespace

class TestXmlParser : public QObject
{
    Q_OBJECT

private slots:
    void manifest_data();
    void manifest();
    void parserIsReusable();
    void nullTargetFails();
};

void TestXmlParser::manifest_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("complete") << QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<helper version=\"1.0\">\n"
        " <app name=\"Viewer\">\n"
        "  <target os=\"linux-x86_64\">\n"
        "   <url>packages/viewer.zip</url><md5>ab12</md5><signature>00ff</signature>\n"
        "   <archiveType>ZIP</archiveType><executableName>bin/viewer</executableName>\n"
        "  </target>\n"
        "  <target os=\"windows\"><url>https://x.example/v.exe</url><signature>01</signature></target>\n"
        " </app>\n"
        " <app name=\"Editor\"><target os=\"linux\"><url>e.bin</url><signature>02</signature></target></app>\n"
        "</helper>\n") << true
                              << QStringList {"app:Viewer",
                                              "linux-x86_64|packages/viewer.zip|ab12|00ff|ZIP|bin/viewer|valid",
                                              "windows|https://x.example/v.exe||01|||valid", "app:Editor",
                                              "linux|e.bin||02|||valid"};

    QTest::newRow("empty manifest") << QStringLiteral("<helper version='1.0'/>") << true << QStringList();
    QTest::newRow("version 1.0.0") << QStringLiteral("<helper version='1.0.0'><app name='a'/></helper>") << false
                                   << QStringList();
    QTest::newRow("version 1") << QStringLiteral("<helper version='1'/>") << false << QStringList();
    QTest::newRow("version with spaces") << QStringLiteral("<helper version=' 1.0'/>") << false << QStringList();
    QTest::newRow("no version") << QStringLiteral("<helper><app name='a'/></helper>") << false << QStringList();
    QTest::newRow("prefixed version attribute")
        << QStringLiteral("<helper xmlns:k='urn:k' k:version='1.0'/>") << false << QStringList();
    QTest::newRow("other root") << QStringLiteral("<manifest version='1.0'><app name='a'/></manifest>") << false
                                << QStringList();
    QTest::newRow("no root") << QStringLiteral("<?xml version='1.0'?>") << false << QStringList();
    QTest::newRow("empty text") << QString() << false << QStringList();
    QTest::newRow("not xml") << QStringLiteral("helper version=1.0") << false << QStringList();

    QTest::newRow("element prefixes do not matter")
        << QStringLiteral("<k:helper xmlns:k='urn:kestrovia' version='1.0'><k:app name='A'><k:target os='linux'>"
                          "<k:url>u</k:url><k:signature>s</k:signature></k:target></k:app></k:helper>")
        << true << QStringList {"app:A", "linux|u||s|||valid"};

    QTest::newRow("unknown elements are skipped with their content") << QStringLiteral(
        "<helper version='1.0'><info><app name='hidden'/></info>"
        "<app name='A'><extra><target os='x'/></extra>"
        "<target os='linux'><note><url>inner</url></note><url>u</url><signature>s</signature></target>"
        "</app></helper>") << true << QStringList {"app:A", "linux|u||s|||valid"};

    QTest::newRow("missing attributes and fields read as empty")
        << QStringLiteral(
               "<helper version='1.0'><app><target><url>u</url></target><target><signature>s</signature></target>"
               "<target/></app></helper>")
        << true << QStringList {"app:", "|u|||||invalid", "|||s|||invalid", "||||||invalid"};

    QTest::newRow("later element wins") << QStringLiteral(
        "<helper version='1.0'><app name='A'><target os='linux'><url>first</url><url>second</url>"
        "<signature>s</signature><signature></signature></target></app></helper>")
                                        << true << QStringList {"app:A", "linux|second|||||invalid"};

    QTest::newRow("cut short keeps what was read") << QStringLiteral(
        "<helper version='1.0'><app name='A'><target os='linux'><url>u</url><signature>s</signature></target>"
        "<target os='mac'><url>m</url>") << true << QStringList {"app:A", "linux|u||s|||valid", "mac|m|||||invalid"};

    QTest::newRow("element inside a text field ends the reading") << QStringLiteral(
        "<helper version='1.0'><app name='A'><target os='linux'><url>u<b>x</b></url><signature>s</signature>"
        "</target></app><app name='B'/></helper>") << true << QStringList {"app:A", "linux|u|||||invalid"};

    QTest::newRow("malformed after the root")
        << QStringLiteral("<helper version='1.0'><app name='A'/><app name='B' <broken></helper>") << true
        << QStringList {"app:A"};

    QTest::newRow("entities and character data") << QStringLiteral(
        "<helper version='1.0'><app name='A &amp; B'><target os='linux'><url><![CDATA[a?b=1&c=2]]></url>"
        "<signature> 0A&#x42; </signature><executableName>Caf\u00e9/run</executableName></target></app></helper>")
                                                 << true
                                                 << QStringList {
                                                        "app:A & B",
                                                        QStringLiteral("linux|a?b=1&c=2|| 0AB ||Caf\u00e9/run|valid")};
}

void TestXmlParser::manifest()
{
    QFETCH(QString, document);
    QFETCH(bool, result);
    QFETCH(QStringList, expected);

    QList<ManifestApp> apps;
    XmlParser parser(this, &apps);
    QCOMPARE(parser.parse(document), result);
    QCOMPARE(describe(apps), expected);
}

void TestXmlParser::parserIsReusable()
{
    QList<ManifestApp> apps;
    XmlParser parser(nullptr, &apps);
    QVERIFY(parser.parse(QStringLiteral("<helper version='1.0'><app name='A'/><oops")));
    QVERIFY(!parser.parse(QStringLiteral("<helper version='2.0'><app name='X'/></helper>")));
    // A fault of an earlier document does not carry over; results are appended.
    QVERIFY(parser.parse(QStringLiteral("<helper version='1.0'><app name='B'/></helper>")));
    QCOMPARE(describe(apps), (QStringList {"app:A", "app:B"}));
}

void TestXmlParser::nullTargetFails()
{
    XmlParser parser(nullptr, static_cast<QList<ManifestApp> *>(nullptr));
    QVERIFY(!parser.parse(QStringLiteral("<helper version='1.0'/>")));
}

HELPER_TEST_MAIN(TestXmlParser)
#include "tst_xmlparser.moc"
