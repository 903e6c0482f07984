#include <QtTest>

#include "procmaps.h"
#include "testenvironment.h"

using KesHelper::MemoryMapping;

// The parser of /proc/<pid>/maps that the crash handler uses for the stack and the module list.
class TestProcMaps : public QObject
{
    Q_OBJECT

private slots:
    void parsesLines_data();
    void parsesLines();
    void stopsAtCapacity();
    void readsOwnMaps();
};

void TestProcMaps::parsesLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("start");
    QTest::addColumn<quint64>("end");
    QTest::addColumn<QByteArray>("permissions");
    QTest::addColumn<quint64>("offset");
    QTest::addColumn<quint64>("inode");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("library") << QByteArray(
        "7f2b90a4e000-7f2b90ba3000 r-xp 00026000 08:01 1446200   /usr/lib/libc.so.6\n")
                             << true << quint64(0x7f2b90a4e000) << quint64(0x7f2b90ba3000) << QByteArray("rx")
                             << quint64(0x26000) << quint64(1446200) << QByteArray("/usr/lib/libc.so.6");
    QTest::newRow("name with spaces, deleted")
        << QByteArray("1000-2000 rw-s 00000000 00:01 2049 /opt/My App/lib x.so (deleted)") << true << quint64(0x1000)
        << quint64(0x2000) << QByteArray("rw") << quint64(0) << quint64(2049)
        << QByteArray("/opt/My App/lib x.so (deleted)");
    QTest::newRow("anonymous") << QByteArray("7f2b8c000000-7f2b8c021000 rw-p 00000000 00:00 0 \n") << true
                               << quint64(0x7f2b8c000000) << quint64(0x7f2b8c021000) << QByteArray("rw") << quint64(0)
                               << quint64(0) << QByteArray();
    QTest::newRow("vsyscall at the top") << QByteArray(
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0   [vsyscall]")
                                         << true << quint64(0xffffffffff600000) << quint64(0xffffffffff601000)
                                         << QByteArray("x") << quint64(0) << quint64(0) << QByteArray("[vsyscall]");
    QTest::newRow("end before start") << QByteArray("2000-1000 r--p 00000000 00:00 0") << false << quint64(0)
                                      << quint64(0) << QByteArray() << quint64(0) << quint64(0) << QByteArray();
    QTest::newRow("address too long") << QByteArray("10000000000000000-10000000000000001 r--p 0 00:00 0") << false
                                      << quint64(0) << quint64(0) << QByteArray() << quint64(0) << quint64(0)
                                      << QByteArray();
    QTest::newRow("cut short") << QByteArray("1000-2000 r--p 00000000 08:") << false << quint64(0) << quint64(0)
                               << QByteArray() << quint64(0) << quint64(0) << QByteArray();
    QTest::newRow("garbage") << QByteArray("not a mapping at all\n") << false << quint64(0) << quint64(0)
                             << QByteArray() << quint64(0) << quint64(0) << QByteArray();
}

void TestProcMaps::parsesLines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);

    // Between two good lines, so that a bad one is skipped and does not spoil its neighbours.
    const QByteArray text = "1-2 r--p 0 0:0 1 /a\n" + line + (line.endsWith('\n') ? "" : "\n") + "3-4 r--p 0 0:0 1 /b";
    // One entry more than there are lines, so the capacity never limits the count and a surplus
    // mapping would show up as 4.
    MemoryMapping mappings[4];
    const std::size_t count = KesHelper::parseMemoryMappings(text.constData(), std::size_t(text.size()), mappings, 4);
    QCOMPARE(count, valid ? std::size_t(3) : std::size_t(2));
    QCOMPARE(QByteArray(mappings[0].name, int(mappings[0].nameLength)), QByteArray("/a"));
    // The last entry is at index 2 after a good line and at index 1 after a rejected one.
    QCOMPARE(QByteArray(mappings[count - 1].name, int(mappings[count - 1].nameLength)), QByteArray("/b"));
    if (!valid)
        return;
    QFETCH(quint64, start);
    QFETCH(quint64, end);
    QFETCH(QByteArray, permissions);
    QFETCH(quint64, offset);
    QFETCH(quint64, inode);
    QFETCH(QByteArray, name);
    const MemoryMapping &mapping = mappings[1];
    QCOMPARE(quint64(mapping.start), start);
    QCOMPARE(quint64(mapping.end), end);
    QCOMPARE(mapping.readable, permissions.contains('r'));
    QCOMPARE(mapping.writable, permissions.contains('w'));
    QCOMPARE(mapping.executable, permissions.contains('x'));
    QCOMPARE(quint64(mapping.offset), offset);
    QCOMPARE(quint64(mapping.inode), inode);
    QCOMPARE(QByteArray(mapping.name, int(mapping.nameLength)), name);
}

void TestProcMaps::stopsAtCapacity()
{
    QByteArray text;
    for (int i = 0; i < 10; ++i)
        text += "1000-2000 r--p 00000000 00:00 0\n";
    MemoryMapping mappings[3];
    // The result is the number of entries stored, 3, and not the 10 lines present.
    QCOMPARE(KesHelper::parseMemoryMappings(text.constData(), std::size_t(text.size()), mappings, 3), std::size_t(3));
}

void TestProcMaps::readsOwnMaps()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray text = maps.readAll();
    std::vector<MemoryMapping> mappings(size_t(text.count('\n')));
    const std::size_t count = KesHelper::parseMemoryMappings(text.constData(), std::size_t(text.size()),
                                                             mappings.data(), mappings.size());
    QCOMPARE(count, mappings.size());
    const QByteArray self = QFile::encodeName(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    QVERIFY(std::any_of(mappings.cbegin(), mappings.cend(), [&self](const MemoryMapping &mapping) {
        return mapping.executable && QByteArray(mapping.name, int(mapping.nameLength)) == self;
    }));
}

HELPER_TEST_MAIN(TestProcMaps)

#include "tst_procmaps.moc"
