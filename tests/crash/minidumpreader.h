#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// A small reader of minidump files, written from the format's public description, so that tests
// check the crash handler's dumps against the format rather than against the writer's own code.
namespace CrashTest {

struct MinidumpThread
{
    quint32 id = 0;
    quint64 stackStart = 0;
    QByteArray stack;
    QByteArray context;

    quint32 contextFlags() const;
    // AMD64 register values from the context record; 0 when there is none.
    quint64 instructionPointer() const;
    quint64 stackPointer() const;
};

struct MinidumpModule
{
    quint64 base = 0;
    quint32 size = 0;
    QString name;
    QByteArray cvRecord;

    // The ELF build id of a "BpEL" CodeView record; empty otherwise.
    QByteArray buildId() const;
};

struct Minidump
{
    QString error; // empty when the file is a well-formed minidump

    quint32 version = 0;
    quint32 timeDateStamp = 0;
    QList<quint32> streamTypes;

    quint16 processorArchitecture = 0;
    quint8 processorCount = 0;
    quint32 platformId = 0;
    QString osVersion;

    bool hasProcessId = false;
    quint32 processId = 0;

    bool hasException = false;
    quint32 exceptionThreadId = 0;
    quint32 exceptionCode = 0;
    quint32 exceptionFlags = 0;
    quint64 exceptionAddress = 0;
    QByteArray exceptionContext;

    QList<MinidumpThread> threads;
    QList<MinidumpModule> modules;
    QList<QPair<quint64, QByteArray>> memoryRanges;
    QByteArray linuxMaps;

    bool isValid() const { return error.isEmpty(); }
    const MinidumpModule *moduleContaining(quint64 address) const;
    const MinidumpModule *moduleNamed(const QString &path) const;
};

Minidump readMinidump(const QByteArray &data);

} // namespace CrashTest
