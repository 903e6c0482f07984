#include "crashsignalhandler.h"

#include <QFile>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "minidumpwriter.h"

namespace KesHelper {

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t signalCount = sizeof(crashSignals) / sizeof(crashSignals[0]);
constexpr std::size_t pathCapacity = 4096 + 64;
// The handler keeps its big buffers elsewhere; this leaves room for a few KiB of frames on top of
// what the kernel puts there (AVX-512 state alone is several KiB).
constexpr std::size_t minimumAltStackSize = 256 * 1024;

struct DumpPaths
{
    char complete[pathCapacity] = {};
    char partial[pathCapacity] = {};
};

} // namespace

struct CrashHandlerState
{
    MinidumpWriter writer;
    // Two slots, so that a new folder is published whole while a crash may read the other one.
    DumpPaths paths[2];
    std::atomic<int> currentPaths {-1};
    struct sigaction previousActions[signalCount]
    {
    };
    stack_t previousStack {};
    void *altStackMapping = nullptr;
    std::size_t altStackMappingSize = 0;
};

namespace {

std::atomic<CrashHandlerState *> s_state {nullptr};
std::atomic<pid_t> s_crashingThread {0};

bool writeDump(CrashHandlerState *state, int signal, siginfo_t *info, void *context)
{
    const int slot = state->currentPaths.load();
    if (slot < 0)
        return false;
    const DumpPaths &paths = state->paths[slot];
    // Written under a temporary name: a dump that appears under its own name is complete.
    const int fd = ::open(paths.partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = state->writer.write(fd, signal, info, context);
    written = ::close(fd) == 0 && written;
    if (written && ::rename(paths.partial, paths.complete) == 0)
        return true;
    ::unlink(paths.partial);
    return false;
}

// Async-signal-safe only: system calls and memory prepared at installation.
void onCrashSignal(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    const auto self = pid_t(::syscall(SYS_gettid));
    pid_t expected = 0;
    if (s_crashingThread.compare_exchange_strong(expected, self)) {
        if (CrashHandlerState *state = s_state.load())
            writeDump(state, signal, info, context);
    } else if (expected != self) {
        // Another thread is writing the dump; it ends the process when it is done.
        for (;;) {
            struct timespec pause
            {
                1, 0
            };
            ::nanosleep(&pause, nullptr);
        }
    }
    // The crash goes on with the default action. The signal is queued again because one sent by
    // kill() or raise() would not recur by itself; a fault would recur when the handler returns.
    struct sigaction defaultAction
    {
    };
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), self, signal);
    errno = savedErrno;
}

} // namespace

CrashSignalHandler::CrashSignalHandler(const QString &dumpFolder)
    : m_state(std::make_unique<CrashHandlerState>())
{
    setDumpFolder(dumpFolder);

    // A stack for the handler even when the crash is a stack overflow, in this thread; the threads
    // the helper starts make their own (Platform::ensureSignalStack). A guard page below it catches
    // an overflow of the handler itself.
    stack_t current {};
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const std::size_t stackSize = std::max<std::size_t>(minimumAltStackSize,
                                                        4 * std::size_t(::sysconf(_SC_MINSIGSTKSZ)));
    if (::sigaltstack(nullptr, &current) == 0 && ((current.ss_flags & SS_DISABLE) || current.ss_size < stackSize)) {
        const std::size_t mappingSize = stackSize + std::size_t(pageSize);
        void *mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping != MAP_FAILED && ::mprotect(mapping, std::size_t(pageSize), PROT_NONE) == 0) {
            stack_t stack {};
            stack.ss_sp = static_cast<char *>(mapping) + pageSize;
            stack.ss_size = stackSize;
            if (::sigaltstack(&stack, &m_state->previousStack) == 0) {
                m_state->altStackMapping = mapping;
                m_state->altStackMappingSize = mappingSize;
                // Fault the pages in now rather than at crash time.
                std::memset(stack.ss_sp, 0, stackSize);
            } else {
                ::munmap(mapping, mappingSize);
            }
        } else if (mapping != MAP_FAILED) {
            ::munmap(mapping, mappingSize);
        }
    }

    s_state.store(m_state.get());
    struct sigaction action
    {
    };
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fatal signal in the crashing thread while the dump is written ends the process.
    for (int signal : crashSignals)
        sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < signalCount; ++i)
        ::sigaction(crashSignals[i], &action, &m_state->previousActions[i]);
}

CrashSignalHandler::~CrashSignalHandler()
{
    for (std::size_t i = 0; i < signalCount; ++i)
        ::sigaction(crashSignals[i], &m_state->previousActions[i], nullptr);
    s_state.store(nullptr);
    if (m_state->altStackMapping) {
        stack_t current {};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_ONSTACK)
            && static_cast<char *>(current.ss_sp) > static_cast<char *>(m_state->altStackMapping)
            && static_cast<char *>(current.ss_sp)
                < static_cast<char *>(m_state->altStackMapping) + m_state->altStackMappingSize) {
            ::sigaltstack(&m_state->previousStack, nullptr);
            ::munmap(m_state->altStackMapping, m_state->altStackMappingSize);
        }
        // Otherwise the stack belongs to another thread's view; it is left mapped.
    }
}

void CrashSignalHandler::setDumpFolder(const QString &dumpFolder)
{
    const int next = m_state->currentPaths.load() == 0 ? 1 : 0;
    DumpPaths &paths = m_state->paths[next];
    const QByteArray complete = QFile::encodeName(dumpFolder) + '/'
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() + ".dmp";
    const QByteArray partial = complete + ".part";
    if (std::size_t(partial.size()) >= pathCapacity) {
        m_state->currentPaths.store(-1);
        return;
    }
    std::memcpy(paths.complete, complete.constData(), std::size_t(complete.size()) + 1);
    std::memcpy(paths.partial, partial.constData(), std::size_t(partial.size()) + 1);
    m_state->currentPaths.store(next);
}

QString CrashSignalHandler::dumpPath() const
{
    const int slot = m_state->currentPaths.load();
    return slot < 0 ? QString() : QFile::decodeName(m_state->paths[slot].complete);
}

bool CrashSignalHandler::isInstalled()
{
    return s_state.load() != nullptr;
}

} // namespace KesHelper
