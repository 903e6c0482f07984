#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

#include "testenvironment.h"

namespace {

struct Message
{
    QString context;
    QString source;
    QString comment; // the disambiguation
    QString translation;
    QString translationType; // "unfinished", "vanished", "obsolete" or empty
    bool hasTranslatorComment = false;
};

QList<Message> readCatalogue(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return {};
    }
    QList<Message> messages;
    QXmlStreamReader xml(&file);
    QString context;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("TS"))
            continue;
        if (xml.name() != QLatin1String("context")) {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("name")) {
                context = xml.readElementText();
            } else if (xml.name() == QLatin1String("message")) {
                Message message;
                message.context = context;
                while (xml.readNextStartElement()) {
                    if (xml.name() == QLatin1String("source")) {
                        message.source = xml.readElementText();
                    } else if (xml.name() == QLatin1String("comment")) {
                        message.comment = xml.readElementText();
                    } else if (xml.name() == QLatin1String("translatorcomment")) {
                        message.hasTranslatorComment = !xml.readElementText().trimmed().isEmpty();
                    } else if (xml.name() == QLatin1String("translation")) {
                        message.translationType = xml.attributes().value(QLatin1String("type")).toString();
                        message.translation = xml.readElementText();
                    } else {
                        xml.skipCurrentElement();
                    }
                }
                messages << message;
            } else {
                xml.skipCurrentElement();
            }
        }
    }
    if (xml.hasError())
        *error = xml.errorString();
    return messages;
}

// Qt's lookup: the message with the disambiguation, else the one without.
const Message *find(const QList<Message> &catalogue, const Message &wanted)
{
    const Message *withoutComment = nullptr;
    for (const Message &message : catalogue) {
        if (message.context != wanted.context || message.source != wanted.source)
            continue;
        if (message.comment == wanted.comment)
            return &message;
        if (message.comment.isEmpty())
            withoutComment = &message;
    }
    return withoutComment;
}

} // namespace

// Every text the code marks for translation (as lupdate finds it) has a finished German and French
// translation in the catalogues, and the built-in catalogues are those translations.
class TestCatalogues : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyTextIsTranslated_data();
    void everyTextIsTranslated();

private:
    QList<Message> m_code;
};

void TestCatalogues::initTestCase()
{
    QTemporaryDir output(HelperTest::testRoot() + QLatin1String("/lupdate-XXXXXX"));
    const QString codeCatalogue = output.filePath(QStringLiteral("code.ts"));
    QStringList arguments {QStringLiteral("-silent")};
    for (const char *folder : {"api", "app", "core", "crash", "download", "launch", "update"})
        arguments << QStringLiteral(HELPER_SOURCE_DIR "/") + QLatin1String(folder);
    arguments << QStringLiteral("-ts") << codeCatalogue;
    QProcess lupdate;
    lupdate.setProcessChannelMode(QProcess::MergedChannels);
    lupdate.start(QStringLiteral("lupdate"), arguments);
    QVERIFY2(lupdate.waitForFinished(60000), qPrintable(lupdate.errorString()));
    QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0, lupdate.readAll().constData());
    QString error;
    m_code = readCatalogue(codeCatalogue, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The control panel's labels and the dialogs' texts at least.
    QVERIFY(m_code.size() > 40);
}

void TestCatalogues::everyTextIsTranslated_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("German") << "de";
    QTest::newRow("French") << "fr";
}

void TestCatalogues::everyTextIsTranslated()
{
    QFETCH(QString, language);
    QString error;
    const QList<Message> catalogue = readCatalogue(
        QStringLiteral(HELPER_SOURCE_DIR "/resources/translations/helper_%1.ts").arg(language), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTranslator built;
    QVERIFY(built.load(QStringLiteral(":/translations/helper_%1.qm").arg(language)));

    QStringList faults;
    for (const Message &text : qAsConst(m_code)) {
        const QString name = text.context + QLatin1String(" \"") + text.source + QLatin1Char('"');
        const Message *entry = find(catalogue, text);
        if (!entry) {
            faults << name + QLatin1String(": not in the catalogue");
            continue;
        }
        if (!entry->translationType.isEmpty() || entry->translation.trimmed().isEmpty())
            faults << name + QLatin1String(": not finished");
        // A word that stays the same (Version, Port) says so, so that a copied source is noticed.
        else if (entry->translation == entry->source && !entry->hasTranslatorComment)
            faults << name + QLatin1String(": left in English without a translator comment");
        const QString shown = built.translate(text.context.toUtf8().constData(), text.source.toUtf8().constData(),
                                              text.comment.isEmpty() ? nullptr : text.comment.toUtf8().constData());
        if (shown != entry->translation)
            faults << name + QLatin1String(": the built-in catalogue says \"") + shown + QLatin1Char('"');
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

HELPER_TEST_MAIN(TestCatalogues)

#include "tst_catalogues.moc"
