#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// ZIP archives made by the tests: with minizip's zip interface, or by other tools run as child
// processes (Info-ZIP's zip, Python's zipfile).
namespace HelperTest {

struct ZipEntry
{
    // Stored as given, bytes and all (hostile names included); a trailing "/" makes a folder entry.
    QByteArray name;
    QByteArray data;
    // The data is written this many times: large entries of repeated data stay small in the archive.
    qint64 repeat = 1;
    bool stored = false;
    // Unix file type and permissions, as archivers on Unix record them (0120777 for a symbolic
    // link, whose data is then the link's target); 0 records none.
    quint32 unixMode = 0;

    static ZipEntry folder(const QByteArray &name) { return ZipEntry {name, QByteArray(), 1, true}; }
    static ZipEntry symbolicLink(const QByteArray &name, const QByteArray &target)
    {
        return ZipEntry {name, target, 1, true, 0120777};
    }
};

// Writes the archive with minizip (zip64 records where sizes need them); false on any failure.
bool writeZip(const QString &path, const QList<ZipEntry> &entries);

// Runs a program to completion; true when it exits with code 0. Its output goes to the test log
// on failure.
bool runTool(const QString &program, const QStringList &arguments, const QString &workingFolder = QString());

// Runs python3 with the script text and the arguments (sys.argv[1:]).
bool runPython(const QString &script, const QStringList &arguments = {});

} // namespace HelperTest

Q_DECLARE_METATYPE(HelperTest::ZipEntry)
