#include <windows.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "minidumpreader.h"
#include "testenvironment.h"

using namespace CrashTest;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The facts the child wrote before it crashed ("key value" lines).
QMap<QByteArray, QByteArray> readFacts(const QString &path)
{
    QMap<QByteArray, QByteArray> facts;
    const QList<QByteArray> lines = readAll(path).split('\n');
    for (const QByteArray &line : lines) {
        const int space = line.indexOf(' ');
        if (space > 0)
            facts.insert(line.left(space), line.mid(space + 1));
    }
    return facts;
}

QStringList dumpFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Name);
}

const QByteArray canary = QByteArray::fromHex("c0ffee15baadf00dc0ffee15baadf00d");
constexpr quint32 accessViolation = 0xC0000005;
constexpr quint32 stackOverflow = 0xC00000FD;
// What a C++ exception that no frame catches ends in: GCC's own exception code, which reaches the
// unhandled-exception filter, or the C runtime's abort, which the handler raises as its own code.
constexpr quint32 gccThrow = 0x20474343;
constexpr quint32 abortCode = 0xE0000003;

} // namespace

// Real crashes of a Windows program that sets crash reporting up as the helper does: the dump is
// written by the unhandled-exception filter through MiniDumpWriteDump into the dump folder, and read
// back with the test suite's own reader of the format; the next start completes the report with its
// description and log excerpt.
class TestWindowsCrash : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void crashWritesMinidump_data();
    void crashWritesMinidump();
    void nextStartCompletesTheReport();

private:
    // Runs the child and returns its exit code (the exception's code), -1 when it did not end.
    qint64 runChild(const QString &kind);

    std::unique_ptr<QTemporaryDir> m_root;
    QString m_facts;
};

void TestWindowsCrash::init()
{
    m_root = std::make_unique<QTemporaryDir>(HelperTest::testRoot() + QLatin1String("/run-XXXXXX"));
    m_facts = m_root->filePath(QStringLiteral("facts"));
    // Each case starts without dumps of the earlier ones.
    const QString folder = QDir::homePath() + QLatin1String("/AppData/Roaming/Kestrovia");
    for (const QString &name :
         QDir(folder).entryList({QStringLiteral("*.dmp*"), QStringLiteral("*.dat"), QStringLiteral("*.log")},
                                QDir::Files))
        QFile::remove(folder + QLatin1Char('/') + name);
}

qint64 TestWindowsCrash::runChild(const QString &kind)
{
    QProcess child;
    child.setProgram(QStringLiteral(HELPER_CRASH_CHILD));
    child.setArguments({kind, m_facts});
    child.start();
    if (!child.waitForFinished(60000))
        return -1;
    // A process that an exception ended has the exception's code as its exit code.
    return qint64(quint32(child.exitCode()));
}

void TestWindowsCrash::crashWritesMinidump_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QList<quint32>>("codes");
    QTest::addColumn<bool>("hasCanary");

    QTest::newRow("access violation") << "access-violation" << QList<quint32> {accessViolation} << true;
    QTest::newRow("C++ exception out of main") << "throw" << QList<quint32> {gccThrow, abortCode} << false;
    // The hardest crash to report: the filter runs in what the stack guarantee left.
    QTest::newRow("the helper's crash on purpose") << "stack-overflow" << QList<quint32> {stackOverflow} << false;
}

void TestWindowsCrash::crashWritesMinidump()
{
    QFETCH(QString, kind);
    QFETCH(QList<quint32>, codes);
    QFETCH(bool, hasCanary);

    if (kind == QLatin1String("stack-overflow") && HelperTest::runsUnderWine())
        QSKIP("Under Wine a stack overflow never reaches the unhandled-exception filter: the process hangs");
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    const qint64 exitCode = runChild(kind);
    QVERIFY2(codes.contains(quint32(exitCode)), qPrintable(QString::number(exitCode, 16)));
    const auto facts = readFacts(m_facts);
    const quint32 pid = facts.value("pid").toUInt();
    const quint32 tid = facts.value("tid").toUInt();
    QVERIFY(tid != 0);
    const QString folder = QString::fromUtf8(facts.value("folder"));
    QCOMPARE(QDir::fromNativeSeparators(folder), QDir::homePath() + QLatin1String("/AppData/Roaming/Kestrovia"));

    // One complete dump under a GUID name, and no leftovers.
    const QStringList dumps = dumpFiles(folder);
    QCOMPARE(dumps.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.dmp$"))
                 .match(dumps.first())
                 .hasMatch(),
             qPrintable(dumps.first()));
    QCOMPARE(QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files), QStringList());

    const Minidump dump = readMinidump(readAll(folder + QLatin1Char('/') + dumps.first()));
    QVERIFY2(dump.isValid(), qPrintable(dump.error));
    // Thread list, module list, exception, system information.
    for (quint32 stream : {3u, 4u, 6u, 7u})
        QVERIFY2(dump.streamTypes.contains(stream), qPrintable(QString::number(stream, 16)));
    QVERIFY(dump.timeDateStamp >= started - 5 && dump.timeDateStamp <= QDateTime::currentSecsSinceEpoch() + 5);
    QCOMPARE(dump.platformId, quint32(VER_PLATFORM_WIN32_NT));
    QCOMPARE(dump.processorArchitecture, quint16(PROCESSOR_ARCHITECTURE_AMD64));
    QVERIFY(dump.processorCount >= 1);
    if (dump.hasProcessId)
        QCOMPARE(dump.processId, pid);

    QVERIFY(dump.hasException);
    QCOMPARE(dump.exceptionThreadId, tid);
    QCOMPARE(dump.exceptionCode, quint32(exitCode));

    // The crashing thread among the process's threads, with its stack and registers.
    const auto thread = std::find_if(dump.threads.cbegin(), dump.threads.cend(),
                                     [tid](const MinidumpThread &candidate) { return candidate.id == tid; });
    QVERIFY(thread != dump.threads.cend());
    QVERIFY(!thread->stack.isEmpty());
    if (hasCanary)
        QVERIFY(thread->stack.contains(canary));
    // The thread list holds where the thread waited while its dump was written; the exception
    // stream where it faulted, which is what a debugger shows.
    MinidumpThread faulting = *thread;
    faulting.context = dump.exceptionContext;
    const quint64 sp = faulting.stackPointer();
    QVERIFY2(sp >= thread->stackStart && sp < thread->stackStart + quint64(thread->stack.size()),
             qPrintable(QString::number(sp, 16)));
    QVERIFY2(dump.moduleContaining(faulting.instructionPointer()),
             qPrintable(QString::number(faulting.instructionPointer(), 16)));

    const QString executable = QDir::toNativeSeparators(
        QFileInfo(QStringLiteral(HELPER_CRASH_CHILD)).absoluteFilePath());
    QVERIFY(std::any_of(dump.modules.cbegin(), dump.modules.cend(), [&](const MinidumpModule &module) {
        return module.name.compare(executable, Qt::CaseInsensitive) == 0;
    }));
    QVERIFY(std::any_of(dump.modules.cbegin(), dump.modules.cend(), [](const MinidumpModule &module) {
        return module.name.endsWith(QLatin1String("\\ntdll.dll"), Qt::CaseInsensitive);
    }));
    if (quint32(exitCode) == accessViolation)
        QCOMPARE(dump.exceptionAddress, faulting.instructionPointer());
}

void TestWindowsCrash::nextStartCompletesTheReport()
{
    QCOMPARE(runChild(QStringLiteral("access-violation")), qint64(accessViolation));
    const QString folder = QString::fromUtf8(readFacts(m_facts).value("folder"));
    const QStringList dumps = dumpFiles(folder);
    QCOMPARE(dumps.size(), 1);
    const QString base = folder + QLatin1Char('/') + dumps.first().section(QLatin1Char('.'), 0, 0);
    QVERIFY(!QFileInfo::exists(base + QLatin1String(".dat")));

    QFile::remove(m_facts);
    QCOMPARE(runChild(QStringLiteral("report")), qint64(0));
    // The description, in the platform's text form, and the log's excerpt beside the dump.
    QFile description(base + QLatin1String(".dat"));
    QVERIFY(description.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(description.readAll());
    QVERIFY2(text.startsWith(QLatin1String("Package: com.kestrovia.helper\n")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("\nOS: ") + QSysInfo::prettyProductName() + QLatin1Char('\n')),
             qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("\nArch: x86_64\n")), qPrintable(text));
    QVERIFY(text.endsWith(QLatin1String("\n\nMinidumpContainer")));
    QVERIFY(QFileInfo(base + QLatin1String(".log")).size() > 0);
}

HELPER_TEST_MAIN(TestWindowsCrash)

#include "tst_windowscrash.moc"
