#pragma once

#include <QByteArray>
#include <QString>

namespace HelperTest {

// The file's bytes; empty when it cannot be read.
QByteArray readFile(const QString &path);
// Writes the file whole, creating missing folders; false on any failure.
bool writeFile(const QString &path, const QByteArray &content);

} // namespace HelperTest
