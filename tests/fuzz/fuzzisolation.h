#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

#include <cstdlib>

#include "logger.h"
#include "buildconfig.h"

// A fuzzer runs the helper's code against private folders (its own HOME, XDG folders and TMPDIR in
// a fresh folder removed at exit), with the helper's identity and the log switched off.
namespace HelperFuzz {

inline QString &privateRoot()
{
    static QString root;
    return root;
}

inline void isolate()
{
    QByteArray pattern = qgetenv("TMPDIR");
    if (pattern.isEmpty())
        pattern = "/tmp";
    pattern += "/kestrovia-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    privateRoot() = QFile::decodeName(pattern);
    for (const char *variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
        const QString folder = privateRoot() + QLatin1Char('/') + QLatin1String(variable);
        QDir().mkpath(folder);
        qputenv(variable, QFile::encodeName(folder));
    }
    const QStringList names = QProcessEnvironment::systemEnvironment().keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("KESTROVIA_HELPER_")))
            qunsetenv(name.toLocal8Bit().constData());
    }
    QCoreApplication::setOrganizationName(QStringLiteral(HELPER_ORGANIZATION_NAME));
    QCoreApplication::setApplicationName(QStringLiteral(HELPER_APPLICATION_NAME));
    KesHelper::Logger::instance()->setLevel(KesHelper::LogOff);
    std::atexit([] { QDir(privateRoot()).removeRecursively(); });
}

} // namespace HelperFuzz
