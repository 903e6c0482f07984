#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>

#include "crashtestsupport.h"
#include "helperprocess.h"
#include "minidumpreader.h"
#include "testenvironment.h"

using namespace CrashTest;
using HelperTest::HelperProcess;

namespace {

enum class FaultAddress {
    Reported, // the address the child reported (the memory it touched)
    InstructionPointer, // where the thread was: faults at an instruction, signals sent by raise()
    Any,
};

// These 16 bytes have to turn up in the dumped stack in the rows with hasCanary set, so the child
// must hold the same bytes on its stack when it crashes.
const QByteArray canary = QByteArray::fromHex("c0ffee15baadf00dc0ffee15baadf00d");
constexpr quint32 linuxMapsStream = 0x47670009;

bool isAmd64()
{
    return QSysInfo::currentCpuArchitecture() == QLatin1String("x86_64");
}

} // namespace

// Lets the enum be stored in a QVariant, which a test data column needs. The macro specialises a
// Qt template in the global namespace, so it stands outside the unnamed one.
Q_DECLARE_METATYPE(FaultAddress)

// Real crashes of a child process that set crash reporting up as the helper does; the dumps are
// checked with an independent reader of the minidump format.
class TestCrashHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void crashWritesMinidump_data();
    void crashWritesMinidump();
    void simultaneousCrashesWriteOneDump();
    void debuggerReadsDump();

private:
    // The replaced object deletes its folder together with the dumps in it.
    std::unique_ptr<QTemporaryDir> m_root;
};

void TestCrashHandler::initTestCase()
{
    // The children crash on purpose; no core files (inherited by them).
    const rlimit noCore {0, 0};
    // The hard limit is zero as well as the soft one, so an unprivileged child cannot raise it
    // again.
    QCOMPARE(::setrlimit(RLIMIT_CORE, &noCore), 0);
}

void TestCrashHandler::init()
{
    m_root = std::make_unique<QTemporaryDir>(HelperTest::testRoot() + QLatin1String("/run-XXXXXX"));
}

void TestCrashHandler::crashWritesMinidump_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("signal");
    QTest::addColumn<FaultAddress>("faultAddress");
    QTest::addColumn<bool>("hasCanary");

    QTest::newRow("write to an unmapped address") << "null-write" << int(SIGSEGV) << FaultAddress::Reported << true;
    QTest::newRow("the same in a second thread") << "second-thread" << int(SIGSEGV) << FaultAddress::Reported << true;
    QTest::newRow("stack overflow") << "stack-overflow" << int(SIGSEGV) << FaultAddress::Any << false;
    QTest::newRow("abort") << "abort" << int(SIGABRT) << FaultAddress::InstructionPointer << false;
    QTest::newRow("illegal instruction") << "illegal-instruction" << int(SIGILL) << FaultAddress::InstructionPointer
                                         << false;
    QTest::newRow("integer division by zero")
        << "division-by-zero" << int(SIGFPE) << FaultAddress::InstructionPointer << false;
    QTest::newRow("bus error") << "bus-error" << int(SIGBUS) << FaultAddress::Reported << false;
    // A stack overflow, the hardest crash to report.
    QTest::newRow("the helper's crash on purpose") << "crash-on-purpose" << int(SIGSEGV) << FaultAddress::Any << false;
}

void TestCrashHandler::crashWritesMinidump()
{
    QFETCH(QString, kind);
    QFETCH(int, signal);
    QFETCH(FaultAddress, faultAddress);
    QFETCH(bool, hasCanary);

    HelperProcess child(m_root->path());
    const QString factsPath = m_root->filePath(QStringLiteral("facts"));
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    runCrashChild(child, kind, signal, factsPath);
    if (QTest::currentTestFailed())
        return;
    const auto facts = readFacts(factsPath);
    const quint32 pid = facts.value("pid").toUInt();
    const quint32 tid = facts.value("tid").toUInt();
    QVERIFY(tid != 0);
    QCOMPARE(QString::fromUtf8(facts.value("folder")), child.makerFolder());

    // One complete dump under a GUID name, readable by its user only, and no leftovers.
    const QStringList dumps = dumpFiles(child.makerFolder());
    QCOMPARE(dumps.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.dmp$"))
                 .match(dumps.first())
                 .hasMatch(),
             qPrintable(dumps.first()));
    QCOMPARE(QDir(child.makerFolder()).entryList({QStringLiteral("*.part")}, QDir::Files), QStringList());
    const QString dumpPath = child.makerFolder() + QLatin1Char('/') + dumps.first();
    QCOMPARE(QFileInfo(dumpPath).permissions()
                 & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());

    const Minidump dump = readMinidump(readAll(dumpPath));
    QVERIFY2(dump.isValid(), qPrintable(dump.error));
    for (quint32 stream : {3u, 4u, 5u, 6u, 7u, 15u, linuxMapsStream})
        QVERIFY2(dump.streamTypes.contains(stream), qPrintable(QString::number(stream, 16)));
    QVERIFY(dump.timeDateStamp >= started - 5 && dump.timeDateStamp <= QDateTime::currentSecsSinceEpoch() + 5);

    QCOMPARE(dump.platformId, 0x8201u);
    QVERIFY(dump.processorCount >= 1);
    QVERIFY2(dump.osVersion.startsWith(QLatin1String("Linux ")) && dump.osVersion.contains(QSysInfo::kernelVersion()),
             qPrintable(dump.osVersion));
    QVERIFY(dump.hasProcessId);
    QCOMPARE(dump.processId, pid);

    QVERIFY(dump.hasException);
    QCOMPARE(dump.exceptionThreadId, tid);
    QCOMPARE(dump.exceptionCode, quint32(signal));

    // The crashing thread, with the stack its registers point into.
    QCOMPARE(dump.threads.size(), 1);
    const MinidumpThread &thread = dump.threads.first();
    QCOMPARE(thread.id, tid);
    QVERIFY(!thread.stack.isEmpty());
    QCOMPARE(dump.exceptionContext, thread.context);
    QVERIFY(dump.memoryRanges.contains(qMakePair(thread.stackStart, thread.stack)));
    if (hasCanary)
        QVERIFY(thread.stack.contains(canary));

    const QString executable = QFileInfo(QStringLiteral(CRASH_CHILD_PATH)).canonicalFilePath();
    const MinidumpModule *program = dump.moduleNamed(executable);
    QVERIFY2(program, qPrintable(executable));
    QCOMPARE(program->buildId().toHex(), facts.value("buildid"));
    QVERIFY(std::any_of(dump.modules.cbegin(), dump.modules.cend(), [](const MinidumpModule &module) {
        return module.name.endsWith(QLatin1String("/libc.so.6"));
    }));
    QVERIFY(dump.linuxMaps.contains(QFile::encodeName(executable)));

    if (isAmd64()) {
        QCOMPARE(dump.processorArchitecture, quint16(9));
        QCOMPARE(thread.context.size(), 1232);
        const quint64 sp = thread.stackPointer();
        QVERIFY(sp < thread.stackStart + quint64(thread.stack.size()));
        // An overflowing stack pointer has just left the stack's mapping.
        if (kind == QLatin1String("stack-overflow") || kind == QLatin1String("crash-on-purpose"))
            QVERIFY(thread.stackStart - sp <= 64 * 1024);
        else
            QVERIFY(sp >= thread.stackStart);
        QVERIFY2(dump.moduleContaining(thread.instructionPointer()),
                 qPrintable(QString::number(thread.instructionPointer(), 16)));
        if (faultAddress == FaultAddress::InstructionPointer)
            QCOMPARE(dump.exceptionAddress, thread.instructionPointer());
    }
    if (faultAddress == FaultAddress::Reported)
        QCOMPARE(QByteArray::number(dump.exceptionAddress, 16), facts.value("address"));
}

void TestCrashHandler::simultaneousCrashesWriteOneDump()
{
    HelperProcess child(m_root->path());
    const QString factsPath = m_root->filePath(QStringLiteral("facts"));
    runCrashChild(child, QStringLiteral("two-threads"), SIGSEGV, factsPath);
    if (QTest::currentTestFailed())
        return;
    // Both threads are stored under the same key; values() returns them all, where value() would
    // give one.
    const QList<QByteArray> threads = readFacts(factsPath).values("tids");
    QCOMPARE(threads.size(), 2);

    const QStringList dumps = dumpFiles(child.makerFolder());
    QCOMPARE(dumps.size(), 1);
    const Minidump dump = readMinidump(readAll(child.makerFolder() + QLatin1Char('/') + dumps.first()));
    QVERIFY2(dump.isValid(), qPrintable(dump.error));
    // Either thread may win the race to write the dump, so both ids are accepted here and both
    // fault addresses below.
    QVERIFY(threads.contains(QByteArray::number(dump.exceptionThreadId)));
    QVERIFY2(dump.exceptionAddress == 0x100 || dump.exceptionAddress == 0x200,
             qPrintable(QString::number(dump.exceptionAddress, 16)));
}

// A real debugger, which knows nothing of our writer, reads the dump: the crashing thread's
// registers, its stack and the module list must be right to give this backtrace.
void TestCrashHandler::debuggerReadsDump()
{
    const QString debugger = QStandardPaths::findExecutable(QStringLiteral("lldb-14"));
    QVERIFY2(!debugger.isEmpty(), "lldb-14 is missing (scripts/install-deps test installs it)");
    HelperProcess child(m_root->path());
    runCrashChild(child, QStringLiteral("null-write"), SIGSEGV, m_root->filePath(QStringLiteral("facts")));
    if (QTest::currentTestFailed())
        return;
    const QStringList dumps = dumpFiles(child.makerFolder());
    QCOMPARE(dumps.size(), 1);

    QProcess lldb;
    lldb.setProcessChannelMode(QProcess::SeparateChannels);
    lldb.start(debugger,
               {QStringLiteral("--batch"), QStringLiteral("--no-lldbinit"), QStringLiteral("--core"),
                child.makerFolder() + QLatin1Char('/') + dumps.first(), QStringLiteral(CRASH_CHILD_PATH),
                QStringLiteral("--one-line"), QStringLiteral("thread backtrace")});
    QVERIFY(lldb.waitForFinished(120000));
    const QString output = QString::fromUtf8(lldb.readAllStandardOutput());
    QVERIFY2(output.contains(QLatin1String("stop reason = signal SIGSEGV")), qPrintable(output));
    // The caller between them is inlined or a tail call in an optimized build, not in every build.
    const QRegularExpression frames(QStringLiteral("frame #0: 0x[0-9a-f]+ crashchild`[^\\n]*writeToAddress[^\\n]*\\n"
                                                   "(\\s*frame #1: 0x[0-9a-f]+ crashchild`[^\\n]*nullWrite[^\\n]*\\n)?"
                                                   "\\s*frame #[12]: 0x[0-9a-f]+ crashchild`main"));
    QVERIFY2(frames.match(output).hasMatch(), qPrintable(output));
}

HELPER_TEST_MAIN(TestCrashHandler)

#include "tst_crashhandler.moc"
