#include "minidumpreader.h"

#include <QtEndian>

namespace CrashTest {

namespace {

constexpr quint32 signature = 0x504d444d; // "MDMP"
constexpr quint32 threadListStream = 3;
constexpr quint32 moduleListStream = 4;
constexpr quint32 memoryListStream = 5;
constexpr quint32 exceptionStream = 6;
constexpr quint32 systemInfoStream = 7;
constexpr quint32 miscInfoStream = 15;
constexpr quint32 linuxMapsStream = 0x47670009;
constexpr quint32 amd64ContextSize = 1232;

class Reader
{
public:
    explicit Reader(const QByteArray &data)
        : m_data(data)
    {
    }

    QString error;

    bool inside(quint64 offset, quint64 size) const
    {
        return offset <= quint64(m_data.size()) && size <= quint64(m_data.size()) - offset;
    }

    template <typename T>
    T read(quint64 offset)
    {
        if (!inside(offset, sizeof(T))) {
            fail(QStringLiteral("field at %1 lies outside the file").arg(offset));
            return T();
        }
        return qFromLittleEndian<T>(m_data.constData() + offset);
    }

    // A MINIDUMP_LOCATION_DESCRIPTOR (size, then RVA) at offset, and the bytes it names.
    QByteArray location(quint64 offset, const QString &what)
    {
        const quint32 size = read<quint32>(offset);
        const quint32 rva = read<quint32>(offset + 4);
        return bytes(rva, size, what);
    }

    QByteArray bytes(quint64 rva, quint64 size, const QString &what)
    {
        if (size == 0)
            return {};
        if (!inside(rva, size)) {
            fail(what + QStringLiteral(" (%1 bytes at %2) lies outside the file").arg(size).arg(rva));
            return {};
        }
        return m_data.mid(int(rva), int(size));
    }

    // A MINIDUMP_STRING: byte length, UTF-16LE units.
    QString string(quint32 rva, const QString &what)
    {
        const quint32 length = read<quint32>(rva);
        if (length % 2 != 0) {
            fail(what + QStringLiteral(": odd string length"));
            return {};
        }
        const QByteArray text = bytes(quint64(rva) + 4, length, what);
        QString result;
        for (int i = 0; i + 1 < text.size(); i += 2)
            result += QChar(qFromLittleEndian<quint16>(text.constData() + i));
        return result;
    }

    void fail(const QString &message)
    {
        if (error.isEmpty())
            error = message;
    }

private:
    const QByteArray &m_data;
};

quint64 contextRegister(const QByteArray &context, int offset)
{
    if (context.size() != int(amd64ContextSize))
        return 0;
    return qFromLittleEndian<quint64>(context.constData() + offset);
}

} // namespace

quint32 MinidumpThread::contextFlags() const
{
    return context.size() >= 52 ? qFromLittleEndian<quint32>(context.constData() + 48) : 0;
}

quint64 MinidumpThread::instructionPointer() const
{
    return contextRegister(context, 248);
}

quint64 MinidumpThread::stackPointer() const
{
    return contextRegister(context, 152);
}

QByteArray MinidumpModule::buildId() const
{
    if (cvRecord.size() <= 4 || qFromLittleEndian<quint32>(cvRecord.constData()) != 0x4270454c)
        return {};
    return cvRecord.mid(4);
}

const MinidumpModule *Minidump::moduleContaining(quint64 address) const
{
    for (const MinidumpModule &module : modules) {
        if (address >= module.base && address - module.base < module.size)
            return &module;
    }
    return nullptr;
}

const MinidumpModule *Minidump::moduleNamed(const QString &path) const
{
    for (const MinidumpModule &module : modules) {
        if (module.name == path)
            return &module;
    }
    return nullptr;
}

Minidump readMinidump(const QByteArray &data)
{
    Minidump dump;
    Reader reader(data);
    if (data.size() < 32 || reader.read<quint32>(0) != signature) {
        dump.error = QStringLiteral("no MDMP header");
        return dump;
    }
    dump.version = reader.read<quint32>(4);
    if ((dump.version & 0xffff) != 0xa793)
        reader.fail(QStringLiteral("version %1").arg(dump.version, 0, 16));
    const quint32 streamCount = reader.read<quint32>(8);
    const quint32 directoryRva = reader.read<quint32>(12);
    dump.timeDateStamp = reader.read<quint32>(20);
    if (!reader.inside(directoryRva, quint64(streamCount) * 12))
        reader.fail(QStringLiteral("stream directory outside the file"));

    for (quint32 i = 0; i < streamCount && reader.error.isEmpty(); ++i) {
        const quint64 entry = directoryRva + quint64(i) * 12;
        const quint32 type = reader.read<quint32>(entry);
        const quint32 size = reader.read<quint32>(entry + 4);
        const quint32 rva = reader.read<quint32>(entry + 8);
        if (dump.streamTypes.contains(type))
            reader.fail(QStringLiteral("stream %1 twice").arg(type));
        dump.streamTypes.append(type);
        const QString name = QStringLiteral("stream %1").arg(type, 0, 16);
        if (!reader.inside(rva, size)) {
            reader.fail(name + QStringLiteral(" outside the file"));
            break;
        }
        switch (type) {
        case systemInfoStream:
            if (size < 56) {
                reader.fail(QStringLiteral("system info too small"));
                break;
            }
            dump.processorArchitecture = reader.read<quint16>(rva);
            dump.processorCount = reader.read<quint8>(rva + 6);
            dump.platformId = reader.read<quint32>(rva + 20);
            dump.osVersion = reader.string(reader.read<quint32>(rva + 24), QStringLiteral("OS version"));
            break;
        case miscInfoStream:
            if (size < 24 || reader.read<quint32>(rva) != size) {
                reader.fail(QStringLiteral("misc info size"));
                break;
            }
            dump.hasProcessId = reader.read<quint32>(rva + 4) & 1;
            dump.processId = reader.read<quint32>(rva + 8);
            break;
        case exceptionStream:
            if (size != 168) {
                reader.fail(QStringLiteral("exception stream size %1").arg(size));
                break;
            }
            dump.hasException = true;
            dump.exceptionThreadId = reader.read<quint32>(rva);
            dump.exceptionCode = reader.read<quint32>(rva + 8);
            dump.exceptionFlags = reader.read<quint32>(rva + 12);
            dump.exceptionAddress = reader.read<quint64>(rva + 24);
            if (reader.read<quint32>(rva + 32) > 15)
                reader.fail(QStringLiteral("too many exception parameters"));
            dump.exceptionContext = reader.location(rva + 160, QStringLiteral("exception context"));
            break;
        case threadListStream: {
            const quint32 count = reader.read<quint32>(rva);
            if (size != 4 + quint64(count) * 48) {
                reader.fail(QStringLiteral("thread list size %1 for %2 threads").arg(size).arg(count));
                break;
            }
            for (quint32 t = 0; t < count; ++t) {
                const quint64 record = rva + 4 + quint64(t) * 48;
                MinidumpThread thread;
                thread.id = reader.read<quint32>(record);
                thread.stackStart = reader.read<quint64>(record + 24);
                thread.stack = reader.location(record + 32, QStringLiteral("thread stack"));
                thread.context = reader.location(record + 40, QStringLiteral("thread context"));
                dump.threads.append(thread);
            }
            break;
        }
        case moduleListStream: {
            const quint32 count = reader.read<quint32>(rva);
            if (size != 4 + quint64(count) * 108) {
                reader.fail(QStringLiteral("module list size %1 for %2 modules").arg(size).arg(count));
                break;
            }
            for (quint32 m = 0; m < count; ++m) {
                const quint64 record = rva + 4 + quint64(m) * 108;
                MinidumpModule module;
                module.base = reader.read<quint64>(record);
                module.size = reader.read<quint32>(record + 8);
                module.name = reader.string(reader.read<quint32>(record + 20), QStringLiteral("module name"));
                module.cvRecord = reader.location(record + 76, QStringLiteral("CodeView record"));
                reader.location(record + 84, QStringLiteral("misc record"));
                dump.modules.append(module);
            }
            break;
        }
        case memoryListStream: {
            const quint32 count = reader.read<quint32>(rva);
            if (size != 4 + quint64(count) * 16) {
                reader.fail(QStringLiteral("memory list size %1 for %2 ranges").arg(size).arg(count));
                break;
            }
            for (quint32 r = 0; r < count; ++r) {
                const quint64 record = rva + 4 + quint64(r) * 16;
                dump.memoryRanges.append({reader.read<quint64>(record),
                                          reader.location(record + 8, QStringLiteral("memory range"))});
            }
            break;
        }
        case linuxMapsStream:
            dump.linuxMaps = reader.bytes(rva, size, QStringLiteral("maps"));
            break;
        default:
            break;
        }
    }
    for (const MinidumpThread &thread : qAsConst(dump.threads)) {
        if (!thread.context.isEmpty() && dump.processorArchitecture == 9
            && (thread.context.size() != int(amd64ContextSize) || !(thread.contextFlags() & 0x00100000)))
            reader.fail(QStringLiteral("thread context is no AMD64 context"));
    }
    dump.error = reader.error;
    return dump;
}

} // namespace CrashTest
