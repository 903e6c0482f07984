#pragma once

#include <QList>
#include <QSet>

#include <atomic>
#include <thread>

namespace HelperTest {

// Tells on which stack the threads started while it probes run their signal handlers: a thread of
// its own sends SIGUSR2 to each of them again and again, and each one's handler notes whether it ran
// on an alternate signal stack. Threads that ran before the probe was made (the test's own, QtTest's
// watchdog) are left alone. One probe at a time; SIGUSR2 is ignored once it has ended.
class SignalStackProbe final
{
public:
    SignalStackProbe();
    // Stops probing.
    ~SignalStackProbe();
    SignalStackProbe(const SignalStackProbe &) = delete;
    SignalStackProbe &operator=(const SignalStackProbe &) = delete;

    // Threads (kernel ids) whose handler ran on an alternate stack the last time it was probed,
    // and those whose handler did not.
    QList<int> threadsOnAlternateStack() const;
    QList<int> threadsWithoutAlternateStack() const;

    static int currentThreadId();

private:
    void probe();

    QSet<int> m_earlierThreads;
    std::atomic<bool> m_stop {false};
    std::thread m_prober;
};

} // namespace HelperTest
