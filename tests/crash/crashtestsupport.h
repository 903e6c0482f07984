#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include "helperprocess.h"

// What the crash tests share: running the crash child, reading what it reported, finding dumps.
namespace CrashTest {

// The facts a crash child wrote before it crashed ("key value" lines; a repeated key keeps all).
QMultiMap<QByteArray, QByteArray> readFacts(const QString &path);

// Runs the crash child of the given kind under the helper's private folders of `helper` and waits
// for its end. Verifies that it died of `signal`.
void runCrashChild(HelperTest::HelperProcess &helper, const QString &kind, int signal, const QString &factsPath);

// The "*.dmp" files (names only) in a folder.
QStringList dumpFiles(const QString &folder);

// The file names in a folder, with their contents, for comparing before and after.
QMap<QString, QByteArray> folderContents(const QString &folder);

QByteArray readAll(const QString &path);

} // namespace CrashTest
