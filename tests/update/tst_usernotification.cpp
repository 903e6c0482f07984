#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

#include <memory>

#include "logger.h"
#include "paths.h"
#include "dialogtestsupport.h"
#include "logcapture.h"
#include "testenvironment.h"
#include "testtimings.h"
#include "applicationcontext.h"
#include "textbrowser.h"
#include "usernotification.h"

using namespace HelperTest;
using KesHelper::AppcastEnclosure;
using KesHelper::AppcastUpdate;
using KesHelper::ApplicationContext;

namespace {

// Builds an update with a single enclosure. Only the critical flag and the notes vary, because
// these are the two inputs that change what the dialog shows; the version in the title does not
// appear in any expected headline.
AppcastUpdate pendingUpdate(bool critical, const QString &notes)
{
    AppcastEnclosure enclosure;
    enclosure.url = QStringLiteral("https://updates.kestrovia.example/helper-1.2.2.msi");
    enclosure.os = QStringLiteral("linux");
    enclosure.version = QStringLiteral("363");
    AppcastUpdate update;
    update.title = QStringLiteral("Kestrovia Helper 1.2.2");
    update.description = notes;
    update.criticalUpdate = critical;
    update.enclosures = {enclosure};
    return update;
}

// fillIn() searches the browser's plain text for "Faster launches", so that wording has to stay in
// step with the test.
const QString notes = QStringLiteral("<h3>Kestrovia Helper 1.2.2</h3><ul><li>Faster launches</li>"
                                     "<li>Fixes for <a href=\"https://kestrovia.example/kb/42\">proxies</a></li></ul>");

} // namespace

// The notification dialog: its form, what fillIn() shows for each kind of update, and its texts
// in the catalogues.
class TestUserNotification : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void form();
    void fillIn_data();
    void fillIn();
    void emptyPendingList();
    void answers_data();
    void answers();
    void languageChange();
    void translatedTexts_data();
    void translatedTexts();

private:
    template <typename T>
    T *child(UserNotification &dialog, const char *name)
    {
        return dialog.findChild<T *>(QLatin1String(name));
    }

    // Held as a member so that cleanup() can still remove the translator when a failed check
    // returns early from the test function.
    std::unique_ptr<QTranslator> m_translator;
};

void TestUserNotification::initTestCase()
{
    quietOffscreenWarnings();
}

void TestUserNotification::init()
{
    // The context outlives the single test. Without this, an update left by an earlier row would
    // stay first in the list and be the one shown.
    ApplicationContext::instance().clearPendingUpdates();
}

void TestUserNotification::cleanup()
{
    // Runs after each row, passed or failed. Only the language tests set the translator; without
    // the removal, later tests would compare English texts with translated ones.
    if (m_translator) {
        QCoreApplication::removeTranslator(m_translator.get());
        m_translator.reset();
    }
}

void TestUserNotification::form()
{
    UserNotification dialog(testTimings(), nullptr);
    QCOMPARE(dialog.objectName(), QStringLiteral("UserNotification"));
    QCOMPARE(dialog.size(), QSize(605, 500));
    QCOMPARE(dialog.minimumSize(), QSize(600, 0));
    QVERIFY(dialog.isModal());
    const Qt::WindowFlags flags = dialog.windowFlags();
    for (const Qt::WindowType hint : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint,
                                      Qt::CustomizeWindowHint, Qt::WindowCloseButtonHint})
        QVERIFY(flags.testFlag(hint));
    QVERIFY(!dialog.windowIcon().isNull());
    QVERIFY(dialog.windowTitle().isEmpty());

    auto *outer = child<QGridLayout>(dialog, "gridLayout_2");
    QVERIFY(outer);
    QCOMPARE(outer->contentsMargins().bottom(), 9);
    auto *browser = child<KesHelper::TextBrowser>(dialog, "textBrowser");
    QVERIFY(browser);
    QCOMPARE(browser->minimumSize(), QSize(0, 300));
    QCOMPARE(browser->lineWidth(), 1);
    QVERIFY(browser->openExternalLinks());
    QCOMPARE(outer->itemAtPosition(2, 0)->widget(), browser);
    auto *header = child<QGridLayout>(dialog, "gridLayout");
    QCOMPARE(header->sizeConstraint(), QLayout::SetMinimumSize);
    QCOMPARE(outer->itemAtPosition(0, 0)->layout(), header);
    QCOMPARE(header->itemAtPosition(0, 0)->widget(), child<QLabel>(dialog, "labelLogo"));
    QCOMPARE(header->itemAtPosition(0, 3)->widget(), child<QLabel>(dialog, "labelText"));
    QCOMPARE(header->itemAtPosition(1, 3)->widget(), child<QLabel>(dialog, "labelDescription"));
    QVERIFY(child<QLabel>(dialog, "labelText")->font().bold());
    QVERIFY(!child<QLabel>(dialog, "labelDescription")->wordWrap());
    QCOMPARE(child<QLabel>(dialog, "labelDescription")->text(),
             QStringLiteral("Do you want to download and install the update now?"));

    auto *buttons = child<QHBoxLayout>(dialog, "horizontalLayout");
    QCOMPARE(outer->itemAtPosition(4, 0)->layout(), buttons);
    QCOMPARE(buttons->itemAt(0)->widget(), child<QPushButton>(dialog, "pshSkip"));
    QVERIFY(buttons->itemAt(1)->spacerItem());
    QCOMPARE(buttons->itemAt(2)->widget(), child<QPushButton>(dialog, "pshNo"));
    QCOMPARE(buttons->itemAt(3)->widget(), child<QPushButton>(dialog, "pshYes"));
    QCOMPARE(child<QPushButton>(dialog, "pshSkip")->text(), QStringLiteral("Skip This Version"));
    QCOMPARE(child<QPushButton>(dialog, "pshNo")->text(), QStringLiteral("Remind Me Later"));
    QCOMPARE(child<QPushButton>(dialog, "pshYes")->text(), QStringLiteral("Install Update"));
    QVERIFY(child<QPushButton>(dialog, "pshYes")->isDefault());
    QVERIFY(!child<QPushButton>(dialog, "pshSkip")->autoDefault());
    QVERIFY(!child<QPushButton>(dialog, "pshNo")->autoDefault());

    // Tab order: notes, then the buttons from left to right.
    QStringList tabStops;
    QWidget *widget = browser;
    do {
        if ((widget->focusPolicy() & Qt::TabFocus) && (widget == browser || !browser->isAncestorOf(widget)))
            tabStops << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != browser);
    QCOMPARE(tabStops, (QStringList {"textBrowser", "pshSkip", "pshNo", "pshYes"}));

    // Until fillIn(): no notes, no skipping, no logo.
    dialog.show();
    QVERIFY(!browser->isVisible());
    QVERIFY(!child<QPushButton>(dialog, "pshSkip")->isVisible());
    QVERIFY(!child<QLabel>(dialog, "labelLogo")->isVisible());
}

void TestUserNotification::fillIn_data()
{
    QTest::addColumn<bool>("critical");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("headline");
    QTest::newRow("normal, with notes") << false << notes << "A new version of Kestrovia Helper is available!";
    QTest::newRow("normal, without notes") << false << QString() << "A new version of Kestrovia Helper is available!";
    QTest::newRow("critical, with notes") << true << notes << "An important update of Kestrovia Helper is available!";
    QTest::newRow("critical, without notes")
        << true << QString() << "An important update of Kestrovia Helper is available!";
}

void TestUserNotification::fillIn()
{
    QFETCH(bool, critical);
    QFETCH(QString, description);
    QFETCH(QString, headline);

    ApplicationContext::instance().addPendingUpdate(pendingUpdate(critical, description));
    ApplicationContext::instance().addPendingUpdate(pendingUpdate(!critical, QStringLiteral("<p>Older</p>")));
    UserNotification dialog(testTimings(), nullptr);
    dialog.fillIn();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.isMinimized());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Software Update"));
    QCOMPARE(child<QLabel>(dialog, "labelText")->text(), headline);
    auto *logo = child<QLabel>(dialog, "labelLogo");
    QVERIFY(logo->isVisible());
    QCOMPARE(logo->pixmap(Qt::ReturnByValue).size(), QSize(64, 64));
    // A critical update cannot be skipped, only put off.
    QCOMPARE(child<QPushButton>(dialog, "pshSkip")->isVisible(), !critical);
    QVERIFY(child<QPushButton>(dialog, "pshNo")->isVisible());
    QVERIFY(child<QPushButton>(dialog, "pshYes")->isVisible());
    auto *browser = child<KesHelper::TextBrowser>(dialog, "textBrowser");
    QCOMPARE(browser->isVisible(), !description.isEmpty());
    if (description.isEmpty()) {
        // Shrunk to the header, the question and the buttons.
        QVERIFY(dialog.height() < 200);
    } else {
        QVERIFY(browser->toPlainText().contains(QStringLiteral("Faster launches")));
        QVERIFY(dialog.height() >= 300);
    }
    QVERIFY(dialog.width() >= 600);
    QTRY_VERIFY2(cutOffWidgets(&dialog).isEmpty(), qPrintable(cutOffWidgets(&dialog).join(QStringLiteral("; "))));
}

void TestUserNotification::emptyPendingList()
{
    const LogCapture log(KesHelper::logFilePath());
    UserNotification dialog(testTimings(), nullptr);
    dialog.fillIn();
    QCOMPARE(log.count(QStringLiteral("INFO: No update ")), 1);
    QVERIFY(dialog.isVisible());
    QVERIFY(child<QLabel>(dialog, "labelLogo")->isVisible());
    QVERIFY(child<QLabel>(dialog, "labelText")->text().isEmpty());
    QVERIFY(!child<QPushButton>(dialog, "pshSkip")->isVisible());
    QVERIFY(!child<KesHelper::TextBrowser>(dialog, "textBrowser")->isVisible());
    QVERIFY(child<QPushButton>(dialog, "pshYes")->isVisible());
    // Skipping nothing stores nothing.
    dialog.ignoreUpdate();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestUserNotification::answers_data()
{
    // Either one of the words "enter", "escape" and "close", or the object name of the button to
    // click.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("result");
    QTest::newRow("Install Update") << "pshYes" << int(QDialog::Accepted);
    // Return reaches the dialog rather than a button, so this row proves that pshYes acts as the
    // default.
    QTest::newRow("Enter") << "enter" << int(QDialog::Accepted);
    QTest::newRow("Remind Me Later") << "pshNo" << int(QDialog::Rejected);
    // Skipping and putting off give the same result, so a caller cannot tell them apart by exec()
    // alone.
    QTest::newRow("Skip This Version") << "pshSkip" << int(QDialog::Rejected);
    QTest::newRow("Escape") << "escape" << int(QDialog::Rejected);
    QTest::newRow("title-bar close") << "close" << int(QDialog::Rejected);
}

void TestUserNotification::answers()
{
    QFETCH(QString, answer);
    QFETCH(int, result);

    ApplicationContext::instance().addPendingUpdate(pendingUpdate(false, notes));
    UserNotification dialog(testTimings(), nullptr);
    dialog.fillIn();
    whenVisible<UserNotification>([&](UserNotification *shown) {
        if (answer == QLatin1String("enter"))
            QTest::keyClick(shown, Qt::Key_Return);
        else if (answer == QLatin1String("escape"))
            QTest::keyClick(shown, Qt::Key_Escape);
        else if (answer == QLatin1String("close"))
            shown->close();
        else
            QTest::mouseClick(shown->findChild<QPushButton *>(answer), Qt::LeftButton);
    });
    QCOMPARE(dialog.exec(), result);
    QVERIFY(!dialog.isVisible());
}

void TestUserNotification::languageChange()
{
    ApplicationContext::instance().addPendingUpdate(pendingUpdate(false, notes));
    UserNotification dialog(testTimings(), nullptr);
    dialog.fillIn();
    const LogCapture log(KesHelper::logFilePath());
    m_translator = std::make_unique<QTranslator>();
    QVERIFY(m_translator->load(QStringLiteral(":/translations/helper_fr.qm")));
    QCoreApplication::installTranslator(m_translator.get());
    QTRY_COMPARE(child<QPushButton>(dialog, "pshYes")->text(), QStringLiteral("Installer la mise \u00e0 jour"));
    QVERIFY(log.contains(QStringLiteral("INFO: UserNotification languageChange ")));
    // The form's own texts only: title and headline wait for the next fillIn().
    QVERIFY(dialog.windowTitle().isEmpty());
    QVERIFY(child<QLabel>(dialog, "labelText")->text().isEmpty());
    dialog.fillIn();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Mise \u00e0 jour du logiciel"));
}

void TestUserNotification::translatedTexts_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts");
    // Title, headline of a normal and of a critical update, question, Skip, Remind, Install.
    QTest::newRow("German") << "de"
                            << QStringList {"Software Update",
                                            "Eine neue Version von Kestrovia Helper ist verf\u00fcgbar!",
                                            "Ein wichtiges Update f\u00fcr Kestrovia Helper ist verf\u00fcgbar!",
                                            "M\u00f6chten Sie das Update jetzt herunterladen und installieren?",
                                            "Diese Version \u00fcberspringen",
                                            "Sp\u00e4ter erinnern",
                                            "Update installieren"};
    const char *frenchQuestion = "Voulez-vous t\u00e9l\u00e9charger et installer la mise \u00e0 jour maintenant\u00a0?";
    QTest::newRow("French") << "fr"
                            << QStringList {"Mise \u00e0 jour du logiciel",
                                            "Une nouvelle version de Kestrovia Helper est disponible\u00a0!",
                                            "Une mise \u00e0 jour importante de Kestrovia Helper est disponible\u00a0!",
                                            frenchQuestion,
                                            "Ignorer cette version",
                                            "Me le rappeler plus tard",
                                            "Installer la mise \u00e0 jour"};
}

void TestUserNotification::translatedTexts()
{
    QFETCH(QString, language);
    QFETCH(QStringList, texts);

    m_translator = std::make_unique<QTranslator>();
    QVERIFY(m_translator->load(QStringLiteral(":/translations/helper_") + language + QLatin1String(".qm")));
    QCoreApplication::installTranslator(m_translator.get());
    for (const bool critical : {false, true}) {
        ApplicationContext::instance().clearPendingUpdates();
        ApplicationContext::instance().addPendingUpdate(pendingUpdate(critical, notes));
        UserNotification dialog(testTimings(), nullptr);
        dialog.fillIn();
        QCOMPARE(dialog.windowTitle(), texts.at(0));
        QCOMPARE(child<QLabel>(dialog, "labelText")->text(), texts.at(critical ? 2 : 1));
        QCOMPARE(child<QLabel>(dialog, "labelDescription")->text(), texts.at(3));
        QCOMPARE(child<QPushButton>(dialog, "pshSkip")->text(), texts.at(4));
        QCOMPARE(child<QPushButton>(dialog, "pshNo")->text(), texts.at(5));
        QCOMPARE(child<QPushButton>(dialog, "pshYes")->text(), texts.at(6));
        QTRY_VERIFY2(cutOffWidgets(&dialog).isEmpty(), qPrintable(cutOffWidgets(&dialog).join(QStringLiteral("; "))));
    }
}

HELPER_TEST_GUI_MAIN(TestUserNotification)
#include "tst_usernotification.moc"
