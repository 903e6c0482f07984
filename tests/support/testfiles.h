#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace HelperTest {

// The file's bytes; empty when it cannot be read.
QByteArray readFile(const QString &path);
// Writes the file whole, creating missing folders; false on any failure.
bool writeFile(const QString &path, const QByteArray &content);
// Makes the folders, given as "path:mode" (path below base, mode in octal), in this order; false on
// any failure.
bool makeFolders(const QString &base, const QStringList &folders);
// The permission bits of a file or folder (without following a link), such as 0600; -1 when missing.
int fileMode(const QString &path);

} // namespace HelperTest
