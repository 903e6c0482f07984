#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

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

// While it exists, no file of this process grows past the limit (writes beyond it fail as on a full
// disk). Not every system has such a limit: isActive() says whether it holds.
class FileSizeLimit final
{
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();
    Q_DISABLE_COPY(FileSizeLimit)

    bool isActive() const { return m_active; }

private:
    bool m_active = false;
    quint64 m_saved = 0;
    void (*m_savedHandler)(int) = nullptr;
};

} // namespace HelperTest
