#include "signalstackprobe.h"

#include <QDir>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace HelperTest {

namespace {

// What the handler saw of one thread: written from signal handlers, so plain atomics only.
struct ThreadSlot
{
    std::atomic<int> thread {0};
    // 1: on an alternate stack the last time, 2: not.
    std::atomic<int> lastSeen {0};
};

constexpr int slotCount = 1024;
ThreadSlot s_slots[slotCount];

void onProbe(int, siginfo_t *, void *)
{
    const int savedErrno = errno;
    const int self = int(::syscall(SYS_gettid));
    stack_t stack {};
    const bool onAlternateStack = ::sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK) != 0;
    for (ThreadSlot &slot : s_slots) {
        int expected = 0;
        if (slot.thread.load() == self || slot.thread.compare_exchange_strong(expected, self) || expected == self) {
            slot.lastSeen.store(onAlternateStack ? 1 : 2);
            break;
        }
    }
    errno = savedErrno;
}

QList<int> processThreads()
{
    QList<int> threads;
    const QStringList entries = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries)
        threads.append(entry.toInt());
    return threads;
}

QList<int> threadsSeen(int state)
{
    QList<int> threads;
    for (const ThreadSlot &slot : s_slots) {
        if (slot.thread.load() != 0 && slot.lastSeen.load() == state)
            threads.append(slot.thread.load());
    }
    return threads;
}

} // namespace

SignalStackProbe::SignalStackProbe()
{
    const QList<int> earlier = processThreads();
    m_earlierThreads = QSet<int>(earlier.begin(), earlier.end());
    for (ThreadSlot &slot : s_slots) {
        slot.thread.store(0);
        slot.lastSeen.store(0);
    }
    struct sigaction action
    {
    };
    action.sa_sigaction = onProbe;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR2, &action, nullptr);
    m_prober = std::thread([this] { probe(); });
}

SignalStackProbe::~SignalStackProbe()
{
    m_stop.store(true);
    m_prober.join();
    // Ignored from now on: a probe signal still on its way must not end the process.
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR2, &ignore, nullptr);
}

int SignalStackProbe::currentThreadId()
{
    return int(::syscall(SYS_gettid));
}

QList<int> SignalStackProbe::threadsOnAlternateStack() const
{
    return threadsSeen(1);
}

QList<int> SignalStackProbe::threadsWithoutAlternateStack() const
{
    return threadsSeen(2);
}

void SignalStackProbe::probe()
{
    const int self = currentThreadId();
    while (!m_stop.load()) {
        const QList<int> threads = processThreads();
        for (const int thread : threads) {
            if (thread > 0 && thread != self && !m_earlierThreads.contains(thread))
                ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR2);
        }
        ::usleep(2000);
    }
}

} // namespace HelperTest
