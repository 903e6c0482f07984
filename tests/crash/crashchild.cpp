// A small program that sets crash reporting up as the helper does and then crashes in the way its
// first argument names, so that tests see real crashes of a real process. Before crashing it writes
// what the test needs to know into the file named by its second argument, one "key value" per line.

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "logger.h"
#include "platform.h"
#include "crashreporting.h"
#include "qbreakpadhandler.h"
#include "timings.h"
#include "testenvironment.h"

namespace {

QString s_factsPath;

void writeFacts(const QByteArray &facts)
{
    QFile file(s_factsPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(facts);
}

QByteArray fact(const char *key, const QByteArray &value)
{
    return QByteArray(key) + ' ' + value + '\n';
}

QByteArray hex(quint64 value)
{
    return QByteArray::number(value, 16);
}

// The build id of this executable, read from its loaded program headers.
QByteArray ownBuildId()
{
    QByteArray result;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *buildId = static_cast<QByteArray *>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_NOTE)
                    continue;
                const char *notes = reinterpret_cast<const char *>(info->dlpi_addr + segment.p_vaddr);
                size_t offset = 0;
                while (offset + sizeof(ElfW(Nhdr)) <= segment.p_filesz) {
                    const auto *note = reinterpret_cast<const ElfW(Nhdr) *>(notes + offset);
                    const size_t name = offset + sizeof(*note);
                    const size_t desc = name + ((note->n_namesz + 3) & ~3u);
                    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4
                        && std::memcmp(notes + name, "GNU", 4) == 0) {
                        *buildId = QByteArray(notes + desc, int(note->n_descsz));
                        return 1;
                    }
                    offset = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            return 1; // the first object is the executable itself
        },
        &result);
    return result.toHex();
}

QByteArray threadFacts()
{
    return fact("tid", QByteArray::number(::gettid()));
}

[[gnu::noinline]] void writeToAddress(quintptr address)
{
    // A recognisable pattern in the crashing frame, to be found in the dump's stack memory.
    volatile unsigned char canary[16] = {0xc0, 0xff, 0xee, 0x15, 0xba, 0xad, 0xf0, 0x0d,
                                         0xc0, 0xff, 0xee, 0x15, 0xba, 0xad, 0xf0, 0x0d};
    (void)canary;
    *reinterpret_cast<volatile int *>(address) = 1;
}

[[gnu::noinline]] int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth > 0)
        return recurse(depth - 1) + frame[0];
    return frame[0];
}

void nullWrite()
{
    writeFacts(threadFacts() + fact("address", hex(0x10)) + fact("canary", "1"));
    writeToAddress(0x10);
}

void busError()
{
    const QByteArray path = QFile::encodeName(s_factsPath) + ".empty";
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void *mapping = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    writeFacts(threadFacts() + fact("address", hex(quintptr(mapping))));
    // Reading past the end of the file's data.
    (void)*static_cast<volatile char *>(mapping);
}

// The division is the crash asked for: a sanitized build must let it fault rather than report it.
[[gnu::no_sanitize("integer-divide-by-zero")]] void divisionByZero()
{
    writeFacts(threadFacts());
    // Both volatile: the compiler turns 1 / x into a comparison without any division.
    volatile int numerator = 7;
    volatile int zero = 0;
    volatile int result = numerator / zero;
    (void)result;
}

void logAndCrash()
{
    std::atomic<int> written {0};
    std::thread logging([&written] {
        for (int tick = 1;; ++tick) {
            KesHelper::logInfo() << "tick" << tick << "written while another thread crashes";
            written.store(tick);
        }
    });
    logging.detach();
    while (written.load() < 3000)
        QThread::yieldCurrentThread();
    nullWrite();
}

} // namespace

int main(int argc, char *argv[])
{
    // Crashes are expected here: no core files.
    const rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    HelperTest::setHelperIdentity();
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QByteArray kind = argv[1];
    s_factsPath = QFile::decodeName(argv[2]);

    KesHelper::setUpCrashReporting(KesHelper::Timings::current());
    if (!QBreakpadHandler::instance()->isHandlerInstalled())
        return 3;
    writeFacts(fact("pid", QByteArray::number(::getpid())) + fact("buildid", ownBuildId())
               + fact("folder", QFile::encodeName(QBreakpadHandler::instance()->dumpFolder())));

    if (kind == "null-write") {
        nullWrite();
    } else if (kind == "stack-overflow") {
        writeFacts(threadFacts());
        recurse(INT_MAX);
    } else if (kind == "abort") {
        writeFacts(threadFacts());
        std::abort();
    } else if (kind == "illegal-instruction") {
        writeFacts(threadFacts());
        __builtin_trap();
    } else if (kind == "division-by-zero") {
        divisionByZero();
    } else if (kind == "bus-error") {
        busError();
    } else if (kind == "crash-on-purpose") {
        writeFacts(threadFacts());
        KesHelper::Platform::crashOnPurpose();
    } else if (kind == "second-thread") {
        std::thread crashing(nullWrite);
        crashing.join();
    } else if (kind == "two-threads") {
        // Both threads report themselves, then fault as close together as they can.
        std::atomic<int> ready {0};
        std::atomic<bool> go {false};
        const auto crash = [&ready, &go](quintptr address) {
            writeFacts(fact("tids", QByteArray::number(::gettid())));
            ready.fetch_add(1);
            while (!go.load())
                ;
            writeToAddress(address);
        };
        std::thread first(crash, quintptr(0x100));
        std::thread second(crash, quintptr(0x200));
        while (ready.load() < 2)
            QThread::yieldCurrentThread();
        go.store(true);
        first.join();
        second.join();
    } else if (kind == "log-and-crash") {
        logAndCrash();
    }
    return 4;
}
