#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "logger.h"
#include "paths.h"
#include "commitqueue.h"
#include "unzippackage.h"
#include "logcapture.h"
#include "signalstackprobe.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testzip.h"

using HelperTest::ZipEntry;
using KesHelper::unzipPackage;
using HelperTest::writeFile;

namespace {

// Every file and folder below root, relative, folders with a trailing "/", files with their size
// and content ("name=content" for small files, "name:size" for large ones).
QStringList describeTree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            entries << relative + QLatin1Char('/');
        } else if (it.fileInfo().size() <= 64) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            entries << relative + QLatin1Char('=') + QString::fromUtf8(file.readAll());
        } else {
            entries << relative + QLatin1Char(':') + QString::number(it.fileInfo().size());
        }
    }
    entries.sort();
    return entries;
}

} // namespace

class TestUnzipPackage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void archivesOfOtherTools_data();
    void archivesOfOtherTools();
    void archivesOfOtherToolsKeepExecutableBits_data();
    void archivesOfOtherToolsKeepExecutableBits();
    void entryModes_data();
    void entryModes();
    void missingFolderEntries_data();
    void missingFolderEntries();
    void emptyArchive();
    void escapingNamesAreRefused_data();
    void escapingNamesAreRefused();
    void backslashesAreSeparators();
    void destinationWithTrailingSeparator();
    void longNames();
    void namesWithANulByteAreRefused();
    void existingPaths();
    void laterEntryWinsWhateverItsSpelling();
    void reservedPathsAreNeverReplaced_data();
    void reservedPathsAreNeverReplaced();
    void unpackedFilesAreListed();
    void sizeCap();
    void brokenArchives_data();
    void brokenArchives();
    void shortWrite();
    void zip64Boundary_data();
    void zip64Boundary();
    void commitThreadsHaveSignalStack();

private:
    QString archivePath() const { return m_folder->filePath(QStringLiteral("package.zip")); }
    QString outPath() const { return m_folder->filePath(QStringLiteral("out")); }

    std::unique_ptr<QTemporaryDir> m_folder;
};

void TestUnzipPackage::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    QVERIFY(QDir().mkpath(outPath()));
}

void TestUnzipPackage::archivesOfOtherTools_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("Info-ZIP zip") << QStringLiteral("zip");
    QTest::newRow("Python zipfile") << QStringLiteral("python");
    QTest::newRow("Python zipfile, zip64 records") << QStringLiteral("python64");
    // Without folder entries: the folders come from the files' names (an empty folder is lost).
    QTest::newRow("Info-ZIP zip -D") << QStringLiteral("zip -D");
    QTest::newRow("Python zipfile, files only") << QStringLiteral("python files");
}

void TestUnzipPackage::archivesOfOtherTools()
{
    QFETCH(QString, tool);

    // A tree with nested and non-ASCII folders, an empty file and one larger than a chunk.
    const QString source = m_folder->filePath(QStringLiteral("source"));
    QByteArray large;
    for (int i = 0; i < 40000; ++i)
        large += QByteArray::number(i * 7) + ' ';
    QVERIFY(writeFile(source + QStringLiteral("/bin/app"), "#!/bin/sh\necho hello\n"));
    QVERIFY(writeFile(source + QStringLiteral("/share/Gr\u00fc\u00dfe/\u65e5\u672c.txt"), "unicode\n"));
    QVERIFY(writeFile(source + QStringLiteral("/share/empty"), QByteArray()));
    QVERIFY(writeFile(source + QStringLiteral("/data/large.txt"), large));
    QVERIFY(writeFile(source + QStringLiteral("/readme.txt"), "read me\n"));
    QVERIFY(QDir().mkpath(source + QStringLiteral("/logs")));

    QStringList expected = describeTree(source);
    if (tool.startsWith(QLatin1String("zip"))) {
        QStringList options {QStringLiteral("-q"), QStringLiteral("-r")};
        if (tool == QLatin1String("zip -D"))
            options << QStringLiteral("-D");
        QVERIFY(HelperTest::runTool(QStringLiteral("zip"), options + QStringList {archivePath(), QStringLiteral(".")},
                                    source));
    } else {
        // Folder entries before their content, some entries stored, some deflated.
        QVERIFY(HelperTest::runPython(QStringLiteral(R"(
import os, sys, zipfile
source, archive, force64, folders = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4] == "1"
with zipfile.ZipFile(archive, "w") as z:
    for root, dirs, files in os.walk(source):
        dirs.sort()
        for d in dirs if folders else []:
            z.writestr(zipfile.ZipInfo(os.path.relpath(os.path.join(root, d), source) + "/"), b"")
        for i, name in enumerate(sorted(files)):
            path = os.path.join(root, name)
            info = zipfile.ZipInfo(os.path.relpath(path, source))
            info.compress_type = zipfile.ZIP_DEFLATED if i % 2 == 0 else zipfile.ZIP_STORED
            with open(path, "rb") as f, z.open(info, "w", force_zip64=force64) as out:
                out.write(f.read())
)"),
                                      {source, archivePath(), tool == QLatin1String("python64") ? "1" : "0",
                                       tool == QLatin1String("python files") ? "0" : "1"}));
    }
    if (tool == QLatin1String("zip -D") || tool == QLatin1String("python files"))
        expected.removeAll(QStringLiteral("logs/"));

    QVERIFY(unzipPackage(archivePath(), outPath()));
    QCOMPARE(describeTree(outPath()), expected);
}

void TestUnzipPackage::archivesOfOtherToolsKeepExecutableBits_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("recordsModes");
    QTest::newRow("Info-ZIP zip") << QStringLiteral("zip") << true;
    QTest::newRow("Python zipfile, files of the disk") << QStringLiteral("python write") << true;
    // Entries made on Windows record no Unix mode: their files are made as ever.
    QTest::newRow("Python zipfile, entries as made on Windows") << QStringLiteral("python windows") << false;
}

void TestUnzipPackage::archivesOfOtherToolsKeepExecutableBits()
{
    QFETCH(QString, tool);
    QFETCH(bool, recordsModes);

    const QString source = m_folder->filePath(QStringLiteral("source"));
    const QMap<QString, int> modes {{QStringLiteral("bin/launcher"), 0755},
                                    {QStringLiteral("bin/worker"), 0700},
                                    {QStringLiteral("readme.txt"), 0644},
                                    {QStringLiteral("shared.txt"), 0666}};
    for (auto mode = modes.cbegin(); mode != modes.cend(); ++mode) {
        const QString path = source + QLatin1Char('/') + mode.key();
        QVERIFY(writeFile(path, "#!/bin/sh\necho " + mode.key().toUtf8() + "\n"));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode.value())) == 0);
    }
    if (tool == QLatin1String("zip")) {
        QVERIFY(HelperTest::runTool(QStringLiteral("zip"),
                                    {QStringLiteral("-q"), QStringLiteral("-r"), archivePath(), QStringLiteral(".")},
                                    source));
    } else {
        QVERIFY(HelperTest::runPython(QStringLiteral(R"(
import os, sys, zipfile
source, archive, modes = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
with zipfile.ZipFile(archive, "w") as z:
    for name in ["bin/launcher", "bin/worker", "readme.txt", "shared.txt"]:
        path = os.path.join(source, name)
        if modes:
            z.write(path, name)
        else:
            # As an archiver on Windows records it: made by FAT, with the archive attribute only.
            info = zipfile.ZipInfo(name)
            info.create_system = 0
            info.external_attr = 0x20
            with open(path, "rb") as f:
                z.writestr(info, f.read())
)"),
                                      {source, archivePath(), tool == QLatin1String("python write") ? "1" : "0"}));
    }

    const mode_t oldMask = ::umask(0);
    QVERIFY(unzipPackage(archivePath(), outPath()));
    ::umask(oldMask);
    // Made with mode 0666 under the umask 0: only the owner-execute bit comes from the entry, and a
    // file with a mode is writable by its owner only.
    for (auto mode = modes.cbegin(); mode != modes.cend(); ++mode) {
        const int expected = recordsModes ? 0644 | (mode.value() & 0100) : 0666;
        QCOMPARE(HelperTest::fileMode(outPath() + QLatin1Char('/') + mode.key()), expected);
    }
}

void TestUnzipPackage::entryModes_data()
{
    QTest::addColumn<quint32>("unixMode");
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("expected");

    QTest::newRow("no Unix mode") << 0u << 0 << 0666;
    QTest::newRow("no Unix mode, umask 022") << 0u << 022 << 0644;
    QTest::newRow("0755") << 0100755u << 0 << 0744;
    QTest::newRow("0700") << 0100700u << 0 << 0744;
    QTest::newRow("0100: owner execute alone") << 0100100u << 0 << 0744;
    QTest::newRow("0644") << 0100644u << 0 << 0644;
    QTest::newRow("0600") << 0100600u << 0 << 0644;
    QTest::newRow("group and others execute, owner not") << 0100055u << 0 << 0644;
    QTest::newRow("0777: never writable by group or others") << 0100777u << 0 << 0744;
    QTest::newRow("setuid") << 0104755u << 0 << 0744;
    QTest::newRow("setgid") << 0102755u << 0 << 0744;
    QTest::newRow("sticky") << 0101777u << 0 << 0744;
    QTest::newRow("0755, umask 077") << 0100755u << 077 << 0700;
    QTest::newRow("0755, umask 022") << 0100755u << 022 << 0744;
}

void TestUnzipPackage::entryModes()
{
    QFETCH(quint32, unixMode);
    QFETCH(int, umask);
    QFETCH(int, expected);

    ZipEntry entry {"bin/run.sh", "#!/bin/sh\necho run\n"};
    entry.unixMode = unixMode;
    QVERIFY(HelperTest::writeZip(archivePath(), {entry}));
    const mode_t oldMask = ::umask(mode_t(umask));
    const bool unpacked = unzipPackage(archivePath(), outPath());
    ::umask(oldMask);
    QVERIFY(unpacked);
    QCOMPARE(HelperTest::fileMode(outPath() + QLatin1String("/bin/run.sh")), expected);
}

void TestUnzipPackage::missingFolderEntries_data()
{
    QTest::addColumn<QList<ZipEntry>>("entries");
    QTest::addColumn<bool>("unpacked");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("logged");

    const QStringList sub {"sub/", "sub/file.txt=file", "top.txt=top"};
    QTest::newRow("no folder entry") << QList<ZipEntry> {{"top.txt", "top"}, {"sub/file.txt", "file"}} << true << sub
                                     << QString();
    QTest::newRow("folder entry after its file")
        << QList<ZipEntry> {{"top.txt", "top"}, {"sub/file.txt", "file"}, ZipEntry::folder("sub/")} << true << sub
        << QString();
    QTest::newRow("nested, with backslashes and dots")
        << QList<ZipEntry> {{"a\\b/./c//deep.txt", "deep"}, {"a/b/other.txt", "other"}} << true
        << QStringList {"a/", "a/b/", "a/b/c/", "a/b/c/deep.txt=deep", "a/b/other.txt=other"} << QString();
    // A failed call takes away what it wrote, the folders it made included.
    QTest::newRow("later entry refused") << QList<ZipEntry> {{"made/inner/file.txt", "file"}, {"../escaped.txt", "out"}}
                                         << false << QStringList()
                                         << QStringLiteral(
                                                "Refusing zip entry outside the destination folder at index 2");
    QTest::newRow("a file where its folder should be")
        << QList<ZipEntry> {{"made/file.txt", "file"}, {"plain", "file"}, {"plain/deeper/below.txt", "below"}} << false
        << QStringList() << QStringLiteral("ERROR: Failed to create directory during unzip %1/plain/deeper ");
}

void TestUnzipPackage::missingFolderEntries()
{
    QFETCH(QList<ZipEntry>, entries);
    QFETCH(bool, unpacked);
    QFETCH(QStringList, tree);
    QFETCH(QString, logged);
    QVERIFY(HelperTest::writeZip(archivePath(), entries));
    HelperTest::LogCapture log(KesHelper::logFilePath());

    QCOMPARE(unzipPackage(archivePath(), outPath()), unpacked);
    QCOMPARE(describeTree(outPath()), tree);
    if (!logged.isEmpty())
        QVERIFY2(log.contains(logged.arg(outPath())), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(!QFileInfo::exists(m_folder->filePath(QStringLiteral("escaped.txt"))));
}

void TestUnzipPackage::emptyArchive()
{
    QVERIFY(HelperTest::runPython(QStringLiteral("import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').close()"),
                                  {archivePath()}));
    QCOMPARE(QFileInfo(archivePath()).size(), 22);
    QVERIFY(unzipPackage(archivePath(), outPath()));
    QCOMPARE(describeTree(outPath()), QStringList());
}

void TestUnzipPackage::escapingNamesAreRefused_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("parent") << QByteArray("../escaped.txt");
    QTest::newRow("grandparent") << QByteArray("../../escaped.txt");
    QTest::newRow("parent folder entry") << QByteArray("../escaped/");
    QTest::newRow("parent inside") << QByteArray("a/../../escaped.txt");
    QTest::newRow("parent that stays inside") << QByteArray("a/../escaped.txt");
    QTest::newRow("dot dot alone") << QByteArray("..");
    QTest::newRow("trailing dot dot") << QByteArray("a/..");
    QTest::newRow("absolute") << QByteArray("/tmp/escaped.txt");
    QTest::newRow("absolute with backslash") << QByteArray("\\tmp\\escaped.txt");
    QTest::newRow("drive letter") << QByteArray("C:\\escaped.txt");
    QTest::newRow("drive letter, slash") << QByteArray("c:/escaped.txt");
    QTest::newRow("drive-relative") << QByteArray("D:escaped.txt");
    QTest::newRow("backslash parent") << QByteArray("a\\..\\b");
    QTest::newRow("backslash grandparent") << QByteArray("..\\..\\escaped.txt");
    QTest::newRow("mixed separators") << QByteArray("a/..\\..\\escaped.txt");
}

void TestUnzipPackage::escapingNamesAreRefused()
{
    QFETCH(QByteArray, name);
    // The destination is nested so that an escape would land in folders the test can see.
    const QString out = m_folder->filePath(QStringLiteral("a/b/out"));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(HelperTest::writeZip(archivePath(), {{"first.txt", "first"}, {name, "escaped"}, {"last.txt", "last"}}));
    HelperTest::LogCapture log(KesHelper::logFilePath());

    QVERIFY(!unzipPackage(archivePath(), out));
    QCOMPARE(log.count(QStringLiteral("Refusing zip entry outside the destination folder at index 2")), 1);
    QCOMPARE(describeTree(m_folder->filePath(QStringLiteral("a"))), (QStringList {"b/", "b/out/"}));
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped.txt")));
}

void TestUnzipPackage::backslashesAreSeparators()
{
    QVERIFY(HelperTest::writeZip(archivePath(),
                                 {ZipEntry::folder("bin\\"),
                                  ZipEntry::folder("bin\\lib\\"),
                                  {"bin\\lib\\core.so", "core"},
                                  {"bin\\run", "run"}}));
    QVERIFY(unzipPackage(archivePath(), outPath()));
    QCOMPARE(describeTree(outPath()), (QStringList {"bin/", "bin/lib/", "bin/lib/core.so=core", "bin/run=run"}));
}

void TestUnzipPackage::destinationWithTrailingSeparator()
{
    QVERIFY(HelperTest::writeZip(archivePath(), {ZipEntry::folder("d/"), {"d/f.txt", "f"}}));
    QVERIFY(unzipPackage(archivePath(), outPath() + QLatin1Char('/')));
    QCOMPARE(describeTree(outPath()), (QStringList {"d/", "d/f.txt=f"}));
}

void TestUnzipPackage::longNames()
{
    // 255 bytes fit the name buffer (and one Linux file-name component); 256 do not.
    const QByteArray fits = "d/" + QByteArray(253, 'a');
    const QByteArray tooLong = "d/" + QByteArray(254, 'b');
    QVERIFY(HelperTest::writeZip(archivePath(), {ZipEntry::folder("d/"), {fits, "fits"}, {tooLong, "too long"}}));
    HelperTest::LogCapture log(KesHelper::logFilePath());

    QVERIFY(!unzipPackage(archivePath(), outPath()));
    QVERIFY(log.contains(QStringLiteral("Refusing zip entry with a name longer than 255 bytes at index 3")));
    QCOMPARE(describeTree(outPath()), QStringList());

    QVERIFY(HelperTest::writeZip(archivePath(), {ZipEntry::folder("d/"), {fits, "fits"}}));
    QVERIFY(unzipPackage(archivePath(), outPath()));
    QCOMPARE(describeTree(outPath()), (QStringList {"d/", QString::fromLatin1(fits) + "=fits"}));
}

void TestUnzipPackage::namesWithANulByteAreRefused()
{
    // Cut at its NUL, the name would be another entry's name.
    QVERIFY(HelperTest::writeZip(archivePath(), {{"run.sh", "run"}, {"run.sh\x01tail", "other"}}));
    QByteArray archive = HelperTest::readFile(archivePath());
    QCOMPARE(archive.count("run.sh\x01tail"), 2); // in the local header and in the central directory
    archive.replace("run.sh\x01tail", QByteArray("run.sh\0tail", 11));
    QVERIFY(writeFile(archivePath(), archive));
    HelperTest::LogCapture log(KesHelper::logFilePath());

    QVERIFY(!unzipPackage(archivePath(), outPath()));
    QVERIFY(log.contains(QStringLiteral("Refusing zip entry with a NUL byte in its name at index 2")));
    QCOMPARE(describeTree(outPath()), QStringList());
}

void TestUnzipPackage::existingPaths()
{
    QVERIFY(writeFile(outPath() + QStringLiteral("/old.txt"), "old content"));
    QVERIFY(QDir().mkpath(outPath() + QStringLiteral("/taken.txt")));
    QVERIFY(QDir().mkpath(outPath() + QStringLiteral("/folder")));
    // Of two entries with one name, the later wins.
    QVERIFY(HelperTest::writeZip(archivePath(),
                                 {{"old.txt", "new"},
                                  {"taken.txt", "file"},
                                  ZipEntry::folder("folder/"),
                                  {"twice.txt", "first"},
                                  {"after.txt", "after"},
                                  {"twice.txt", "second"}}));
    HelperTest::LogCapture log(KesHelper::logFilePath());

    // A folder where a file should go is passed over; an existing file is replaced.
    QVERIFY(unzipPackage(archivePath(), outPath()));
    QVERIFY(log.contains(QStringLiteral("WARN: File already exists during unzip ") + outPath() + "/taken.txt"));
    QCOMPARE(describeTree(outPath()),
             (QStringList {"after.txt=after", "folder/", "old.txt=new", "taken.txt/", "twice.txt=second"}));
}

void TestUnzipPackage::laterEntryWinsWhateverItsSpelling()
{
    // The earlier entry is large, so that its commit is still going on when the later one's is due.
    const QByteArray mebibyte(1048576, 'x');
    QVERIFY(HelperTest::writeZip(archivePath(), {{"bin/run.sh", mebibyte, 64}, {"./bin//run.sh", "later"}}));
    QStringList files;
    QVERIFY(unzipPackage(archivePath(), outPath(), {}, &files));
    QCOMPARE(HelperTest::readFile(outPath() + QLatin1String("/bin/run.sh")), QByteArray("later"));
    QCOMPARE(files, QStringList {"bin/run.sh"});
}

void TestUnzipPackage::reservedPathsAreNeverReplaced_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("its name") << QByteArray("package.zip");
    QTest::newRow("through a dot") << QByteArray("./package.zip");
    QTest::newRow("backslash and dot") << QByteArray(".\\package.zip");
    QTest::newRow("doubled separator") << QByteArray(".//package.zip");
    QTest::newRow("as a folder") << QByteArray("package.zip/");
    QTest::newRow("below it") << QByteArray("package.zip/inner.txt");
    QTest::newRow("other reserved path") << QByteArray("record");
}

void TestUnzipPackage::reservedPathsAreNeverReplaced()
{
    QFETCH(QByteArray, name);
    // The package lies in the folder it is unpacked into, as a launch keeps it.
    const QString package = outPath() + QLatin1String("/package.zip");
    QVERIFY(HelperTest::writeZip(package, {ZipEntry::folder("bin/"), {"bin/run", "run"}, {name, "other bytes"}}));
    const QByteArray original = HelperTest::readFile(package);
    HelperTest::LogCapture log(KesHelper::logFilePath());

    QVERIFY(!unzipPackage(package, outPath(), {{QStringLiteral("package.zip"), QStringLiteral("record")}}));
    QVERIFY(
        log.contains(QStringLiteral("Refusing zip entry that would replace a file of the package folder at index 3")));
    QCOMPARE(HelperTest::readFile(package), original);
    QCOMPARE(QDir(outPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList {"package.zip"});
}

void TestUnzipPackage::unpackedFilesAreListed()
{
    QVERIFY(HelperTest::writeZip(archivePath(),
                                 {ZipEntry::folder("bin/"),
                                  {"bin/run", "run"},
                                  {"./bin//tool", "tool"},
                                  ZipEntry::symbolicLink("bin/link", "run"),
                                  {"twice", "1"},
                                  {"twice", "2"},
                                  {"replaced", "file"},
                                  ZipEntry::symbolicLink("replaced", "bin/run")}));
    QStringList files;
    QVERIFY(unzipPackage(archivePath(), outPath(), {}, &files));
    // Links are written as plain files holding their target, and are not among the package's files.
    QCOMPARE(files, (QStringList {"bin/run", "bin/tool", "twice"}));
    QCOMPARE(describeTree(outPath()),
             (QStringList {"bin/", "bin/link=run", "bin/run=run", "bin/tool=tool", "replaced=bin/run", "twice=2"}));
    QVERIFY(!QFileInfo(outPath() + QLatin1String("/bin/link")).isSymLink());
}

void TestUnzipPackage::sizeCap()
{
    // Zeros compress about a thousand to one, so 600 MiB of content take well under a megabyte.
    const QByteArray mebibyte(1048576, '\0');
    QVERIFY(HelperTest::writeZip(archivePath(),
                                 {{"first.bin", mebibyte, 300},
                                  {"second.bin", mebibyte, 300},
                                  {"later.txt", "later"},
                                  ZipEntry::folder("later/"),
                                  {"later/empty.txt", QByteArray()}}));
    QVERIFY(QFileInfo(archivePath()).size() < 2 * 1048576);
    HelperTest::LogCapture log(KesHelper::logFilePath());

    // A package cut at the cap is no package: the call stops there and leaves nothing.
    QVERIFY(!unzipPackage(archivePath(), outPath()));
    QCOMPARE(log.count(QStringLiteral("ERROR: Stopped extracting after reaching max size threshold")), 1);
    QVERIFY(!log.contains(QStringLiteral("later.txt")));
    QCOMPARE(describeTree(outPath()), QStringList());
}

void TestUnzipPackage::brokenArchives_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("tree");

    QTest::newRow("missing file") << "missing" << false << QString() << QStringList();
    QTest::newRow("not an archive") << "text" << false << QString() << QStringList();
    QTest::newRow("cut short") << "truncate" << false << QString() << QStringList();
    QTest::newRow("end record only") << "end only" << false << QString() << QStringList();
    QTest::newRow("second central entry broken")
        << "central" << true << "Failed to go to the next file in zip after index 1" << QStringList();
    QTest::newRow("local header broken") << "local" << true << "Failed to open file in zip at index 1" << QStringList();
    QTest::newRow("stored data changed") << "stored data" << true << "Checksum mismatch of file in zip at index 2"
                                         << QStringList();
    QTest::newRow("deflated data changed") << "deflated data" << true << "file in zip at index 1" << QStringList();
}

void TestUnzipPackage::brokenArchives()
{
    QFETCH(QString, damage);
    QFETCH(bool, opens);
    QFETCH(QString, message);
    QFETCH(QStringList, tree);

    QList<ZipEntry> entries {{"a.txt", "alpha alpha alpha"}, {"b.txt", "bravo bravo bravo", 1, true}};
    if (damage == QLatin1String("deflated data"))
        entries = {{"c.txt", QByteArray(100000, 'c') + QByteArray("some varied text to deflate 0123456789")}};
    QVERIFY(HelperTest::writeZip(archivePath(), entries));
    QFile file(archivePath());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const auto overwrite = [&bytes](int at, const QByteArray &with) { bytes.replace(at, with.size(), with); };
    if (damage == QLatin1String("text")) {
        bytes = "This is not a ZIP archive.\n";
    } else if (damage == QLatin1String("truncate")) {
        bytes.truncate(bytes.size() / 2);
    } else if (damage == QLatin1String("end only")) {
        bytes = bytes.right(22);
    } else if (damage == QLatin1String("central")) {
        overwrite(bytes.lastIndexOf(QByteArray("PK\x01\x02", 4)), "XXXX");
    } else if (damage == QLatin1String("local")) {
        overwrite(0, "XXXX");
    } else if (damage == QLatin1String("stored data")) {
        overwrite(bytes.indexOf("bravo"), "BRAVO");
    } else if (damage == QLatin1String("deflated data")) {
        for (int i = 40; i < 60; ++i)
            bytes[i] = char(bytes.at(i) ^ 0x5a);
    }
    QVERIFY(file.resize(0));
    QVERIFY(file.write(bytes) == bytes.size());
    file.close();
    const QString path = damage == QLatin1String("missing") ? m_folder->filePath(QStringLiteral("absent.zip"))
                                                            : archivePath();
    HelperTest::LogCapture log(KesHelper::logFilePath());

    QVERIFY(!unzipPackage(path, outPath()));
    if (opens)
        QVERIFY2(log.contains(message), qPrintable(log.lines().join(QLatin1Char('\n'))));
    else
        QCOMPARE(log.lines(), QStringList());
    QCOMPARE(describeTree(outPath()), tree);
}

void TestUnzipPackage::shortWrite()
{
    // A file-size limit makes writes fail part-way, as a full disk would.
    QVERIFY(HelperTest::writeZip(archivePath(), {{"big.bin", QByteArray(1048576, 'x'), 8}, {"small.txt", "small"}}));
    HelperTest::LogCapture log(KesHelper::logFilePath());
    rlimit original {};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &original) == 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    limited.rlim_cur = 4 * 1048576;
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
    const bool result = unzipPackage(archivePath(), outPath());
    setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!result);
    QCOMPARE(log.count(QStringLiteral("ERROR: Failed to write while extracting big.bin iWritten:")), 1);
    // With the system's reason, not Qt's "Unknown error".
    QVERIFY(log.contains(QStringLiteral("File too large")));
    // The cut file never appears, nor its temporary file, and the call ends there.
    QCOMPARE(describeTree(outPath()), QStringList());
}

void TestUnzipPackage::zip64Boundary_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("readable");
    QTest::newRow("just below 4 GiB") << (4LL << 30) - 4096 << true;
    QTest::newRow("past 4 GiB") << (4LL << 30) + 4096 << false;
}

void TestUnzipPackage::zip64Boundary()
{
    QFETCH(qint64, offset);
    QFETCH(bool, readable);

    // Debian's minizip reads zip64 offsets of the central directory wrongly: an entry stored past
    // 4 GiB cannot be opened, and the call fails without writing anything. The archive is sparse:
    // only its last bytes are on disk.
    QVERIFY(HelperTest::runPython(QStringLiteral(R"(
import struct, sys, zlib
path, offset = sys.argv[1], int(sys.argv[2])
name, data = b"far.txt", b"far away\n"
crc = zlib.crc32(data)
big = offset >= 0xffffffff
with open(path, "wb") as f:
    f.seek(offset)
    f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0x5821, crc, len(data), len(data), len(name), 0) + name + data)
    central = f.tell()
    extra = struct.pack("<HHQ", 1, 8, offset) if big else b""
    f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, 0, 0x5821, crc, len(data), len(data),
                        len(name), len(extra), 0, 0, 0, 0, 0xffffffff if big else offset) + name + extra)
    size = f.tell() - central
    end64 = f.tell()
    f.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, size, central))
    f.write(struct.pack("<IIQI", 0x07064b50, 0, end64, 1))
    f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, 0xffffffff, 0xffffffff, 0))
)"),
                                  {archivePath(), QString::number(offset)}));
    HelperTest::LogCapture log(KesHelper::logFilePath());

    QCOMPARE(unzipPackage(archivePath(), outPath()), readable);
    if (readable) {
        QCOMPARE(describeTree(outPath()), QStringList {"far.txt=far away\n"});
    } else {
        QVERIFY(log.contains(QStringLiteral("Failed to open file in zip at index 1")));
        QCOMPARE(describeTree(outPath()), QStringList());
    }
}

void TestUnzipPackage::commitThreadsHaveSignalStack()
{
    // A crash of a committing thread, a stack overflow included, must still be reported.
    KesHelper::CommitQueue commits;
    {
        HelperTest::SignalStackProbe probe;
        auto file = std::make_unique<QSaveFile>(outPath() + QLatin1String("/committed.txt"));
        QVERIFY(file->open(QIODevice::WriteOnly));
        file->write("committed");
        commits.commit(std::move(file));
        // The pool keeps its thread until the queue finishes.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.threadsOnAlternateStack().isEmpty(), 10000);
        QCOMPARE(probe.threadsWithoutAlternateStack(), QList<int>());
    }
    QVERIFY(commits.finish());
    QCOMPARE(HelperTest::readFile(outPath() + QLatin1String("/committed.txt")), QByteArray("committed"));
}

HELPER_TEST_MAIN(TestUnzipPackage)
#include "tst_unzippackage.moc"
