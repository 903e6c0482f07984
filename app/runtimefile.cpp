#include "runtimefile.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "logger.h"
#include "paths.h"

namespace KesHelper {

namespace {

// A runtime file is a few dozen bytes: anything larger is no such file.
constexpr qint64 maximumSize = 4096;

} // namespace

bool RuntimeFile::write(const Content &content)
{
    const QString path = runtimeFilePath();
    if (path.isEmpty())
        return false;
    QJsonObject document;
    document.insert(QStringLiteral("pid"), content.pid);
    document.insert(QStringLiteral("port"), int(content.port));
    document.insert(QStringLiteral("scheme"), content.scheme);
    document.insert(QStringLiteral("startTime"), content.startTime.toUTC().toString(Qt::ISODateWithMs));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || file.write(QJsonDocument(document).toJson(QJsonDocument::Compact) + '\n') < 0 || !file.commit()) {
        logWarn() << "Cannot write the runtime file" << path << "--" << file.errorString()
                  << "-- kestrovia-helper --status will not find this helper";
        return false;
    }
    return true;
}

void RuntimeFile::remove()
{
    const QString path = runtimeFilePath();
    if (!path.isEmpty())
        QFile::remove(path);
}

RuntimeFile::Content RuntimeFile::read()
{
    Content content;
    QFile file(runtimeFilePath());
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > maximumSize)
        return content;
    const QJsonObject document = QJsonDocument::fromJson(file.read(maximumSize)).object();
    const int port = document.value(QStringLiteral("port")).toInt();
    content.pid = qint64(document.value(QStringLiteral("pid")).toDouble());
    content.port = port > 0 && port <= 65535 ? quint16(port) : 0;
    content.scheme = document.value(QStringLiteral("scheme")).toString();
    content.startTime = QDateTime::fromString(document.value(QStringLiteral("startTime")).toString(),
                                              Qt::ISODateWithMs);
    return content;
}

} // namespace KesHelper
