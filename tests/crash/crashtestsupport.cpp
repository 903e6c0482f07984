#include "crashtestsupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace CrashTest {

QMultiMap<QByteArray, QByteArray> readFacts(const QString &path)
{
    QMultiMap<QByteArray, QByteArray> facts;
    const QList<QByteArray> lines = readAll(path).split('\n');
    for (const QByteArray &line : lines) {
        const int space = line.indexOf(' ');
        if (space > 0)
            facts.insert(line.left(space), line.mid(space + 1));
    }
    return facts;
}

void runCrashChild(HelperTest::HelperProcess &helper, const QString &kind, int signal, const QString &factsPath)
{
    helper.setProgram(QStringLiteral(CRASH_CHILD_PATH));
    helper.process().setArguments({kind, factsPath});
    QVERIFY(helper.start());
    QVERIFY(helper.process().waitForFinished(60000));
    QVERIFY2(helper.process().exitStatus() == QProcess::CrashExit,
             qPrintable(QStringLiteral("exit code %1, %2")
                            .arg(helper.process().exitCode())
                            .arg(QString::fromLocal8Bit(helper.standardError()))));
    // For a process that a signal ended, QProcess reports the signal as its exit code.
    QCOMPARE(helper.process().exitCode(), signal);
}

QStringList dumpFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Name);
}

QMap<QString, QByteArray> folderContents(const QString &folder)
{
    QMap<QString, QByteArray> contents;
    const QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString &name : names)
        contents.insert(name, readAll(folder + QLatin1Char('/') + name));
    return contents;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace CrashTest
