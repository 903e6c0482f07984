#include "crashsignalhandler.h"

#include <windows.h>
#include <dbghelp.h>

#include <QDir>
#include <QUuid>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace KesHelper {

namespace {

constexpr std::size_t pathCapacity = 32768 + 64;
// What the handler thread needs: the system's minidump writer walks every thread's stack.
constexpr SIZE_T handlerThreadStack = 1024 * 1024;
// Not continuable, as an exception raised by the C runtime's own handlers (like Breakpad's codes).
constexpr DWORD invalidParameterCode = 0xE0000001;
constexpr DWORD pureCallCode = 0xE0000002;
constexpr DWORD abortCode = 0xE0000003;

struct DumpPaths
{
    wchar_t complete[pathCapacity] = {};
    wchar_t partial[pathCapacity] = {};
};

} // namespace

// The dump is written by a thread of the handler's own, made at installation: the crashing thread
// may have no stack left (an overflow), and the writer needs a lot of it.
struct CrashHandlerState
{
    DumpPaths paths[2];
    std::atomic<int> currentPaths {-1};
    HANDLE requestEvent = nullptr;
    HANDLE doneEvent = nullptr;
    HANDLE thread = nullptr;
    std::atomic<bool> stopping {false};
    // Set by the crashing thread before it asks for a dump.
    EXCEPTION_POINTERS *exception = nullptr;
    DWORD crashingThreadId = 0;
    bool written = false;
    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
    _invalid_parameter_handler previousInvalidParameter = nullptr;
    _purecall_handler previousPureCall = nullptr;
    void (*previousAbort)(int) = nullptr;
};

namespace {

std::atomic<CrashHandlerState *> s_state {nullptr};
std::atomic<DWORD> s_crashingThread {0};

bool writeDump(CrashHandlerState *state)
{
    const int slot = state->currentPaths.load();
    if (slot < 0)
        return false;
    const DumpPaths &paths = state->paths[slot];
    // Written under a temporary name: a dump that appears under its own name is complete.
    HANDLE file = ::CreateFileW(paths.partial, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    MINIDUMP_EXCEPTION_INFORMATION exception {};
    exception.ThreadId = state->crashingThreadId;
    exception.ExceptionPointers = state->exception;
    exception.ClientPointers = FALSE;
    const auto type = MINIDUMP_TYPE(MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules);
    bool written = ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, type,
                                       state->exception ? &exception : nullptr, nullptr, nullptr);
    written = ::CloseHandle(file) && written;
    if (written && ::MoveFileExW(paths.partial, paths.complete, MOVEFILE_WRITE_THROUGH))
        return true;
    ::DeleteFileW(paths.partial);
    return false;
}

DWORD WINAPI handlerThread(void *argument)
{
    auto *state = static_cast<CrashHandlerState *>(argument);
    for (;;) {
        ::WaitForSingleObject(state->requestEvent, INFINITE);
        if (state->stopping.load())
            return 0;
        state->written = writeDump(state);
        ::SetEvent(state->doneEvent);
    }
}

// Asks the handler thread for the dump and waits for it. One crash at a time: a second thread that
// crashes meanwhile waits until the first one has ended the process.
bool dumpFromCrashingThread(EXCEPTION_POINTERS *exception)
{
    CrashHandlerState *state = s_state.load();
    if (!state)
        return false;
    const DWORD self = ::GetCurrentThreadId();
    DWORD expected = 0;
    if (!s_crashingThread.compare_exchange_strong(expected, self)) {
        if (expected != self)
            ::Sleep(INFINITE);
        return false;
    }
    state->exception = exception;
    state->crashingThreadId = self;
    ::SetEvent(state->requestEvent);
    ::WaitForSingleObject(state->doneEvent, INFINITE);
    return state->written;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *exception)
{
    // Written: the process ends here with the exception's code; otherwise the system's own
    // handling goes on (its error report, or the debugger).
    return dumpFromCrashingThread(exception) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

// The C runtime's fatal errors come as an exception of their own, so the filter writes their dump
// with the thread's context.
[[noreturn]] void raiseFatal(DWORD code)
{
    ::RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), code);
    for (;;)
        ::Sleep(INFINITE);
}

void onInvalidParameter(const wchar_t *, const wchar_t *, const wchar_t *, unsigned, uintptr_t)
{
    raiseFatal(invalidParameterCode);
}

void onPureCall()
{
    raiseFatal(pureCallCode);
}

void onAbort(int)
{
    raiseFatal(abortCode);
}

} // namespace

CrashSignalHandler::CrashSignalHandler(const QString &dumpFolder)
    : m_state(std::make_unique<CrashHandlerState>())
{
    setDumpFolder(dumpFolder);
    m_state->requestEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_state->doneEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_state->thread = ::CreateThread(nullptr, handlerThreadStack, handlerThread, m_state.get(),
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // Room for the filter in this thread after a stack overflow; the helper's threads ask for the
    // same (Platform::ensureSignalStack).
    ULONG guarantee = 64 * 1024;
    ::SetThreadStackGuarantee(&guarantee);

    s_state.store(m_state.get());
    m_state->previousFilter = ::SetUnhandledExceptionFilter(onUnhandledException);
    m_state->previousInvalidParameter = ::_set_invalid_parameter_handler(onInvalidParameter);
    m_state->previousPureCall = ::_set_purecall_handler(onPureCall);
    m_state->previousAbort = std::signal(SIGABRT, onAbort);
}

CrashSignalHandler::~CrashSignalHandler()
{
    ::SetUnhandledExceptionFilter(m_state->previousFilter);
    ::_set_invalid_parameter_handler(m_state->previousInvalidParameter);
    ::_set_purecall_handler(m_state->previousPureCall);
    std::signal(SIGABRT, m_state->previousAbort == SIG_ERR ? SIG_DFL : m_state->previousAbort);
    s_state.store(nullptr);
    if (m_state->thread) {
        m_state->stopping.store(true);
        ::SetEvent(m_state->requestEvent);
        ::WaitForSingleObject(m_state->thread, INFINITE);
        ::CloseHandle(m_state->thread);
    }
    ::CloseHandle(m_state->requestEvent);
    ::CloseHandle(m_state->doneEvent);
}

void CrashSignalHandler::setDumpFolder(const QString &dumpFolder)
{
    const int next = m_state->currentPaths.load() == 0 ? 1 : 0;
    DumpPaths &paths = m_state->paths[next];
    const QString name = QDir::toNativeSeparators(dumpFolder) + QLatin1Char('\\')
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1String(".dmp");
    const std::wstring complete = name.toStdWString();
    const std::wstring partial = complete + L".part";
    if (partial.size() >= pathCapacity) {
        m_state->currentPaths.store(-1);
        return;
    }
    std::memcpy(paths.complete, complete.c_str(), (complete.size() + 1) * sizeof(wchar_t));
    std::memcpy(paths.partial, partial.c_str(), (partial.size() + 1) * sizeof(wchar_t));
    m_state->currentPaths.store(next);
}

QString CrashSignalHandler::dumpPath() const
{
    const int slot = m_state->currentPaths.load();
    return slot < 0 ? QString() : QString::fromWCharArray(m_state->paths[slot].complete);
}

bool CrashSignalHandler::isInstalled()
{
    return s_state.load() != nullptr;
}

} // namespace KesHelper
