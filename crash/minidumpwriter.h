#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

namespace KesHelper {

struct MemoryMapping;

// Writes a minidump (the standard container: header, stream directory; streams system info,
// misc info with the process id, exception, the crashing thread with its CPU context and stack,
// memory list, module list with build ids, and the raw /proc/self/maps text) of the running
// process after a crash signal.
//
// The constructor does everything that allocates or is not async-signal-safe: buffers, the system
// facts, a pipe for probing memory. write() then uses only system calls and this memory, so it can
// run inside a signal handler. Only the crashing thread is recorded; other threads keep running.
class MinidumpWriter final
{
public:
    MinidumpWriter();
    ~MinidumpWriter();
    MinidumpWriter(const MinidumpWriter &) = delete;
    MinidumpWriter &operator=(const MinidumpWriter &) = delete;

    // Writes the dump for the signal, its information and the interrupted context (a ucontext_t)
    // of the calling thread to fd, from the file's current position on, which must be 0. False when
    // it could not be written whole. Not reentrant: one crash at a time.
    bool write(int fd, int signal, const siginfo_t *info, const void *context);

    static constexpr std::size_t mapsCapacity = 1024 * 1024;
    static constexpr std::size_t mappingCapacity = 8192;
    static constexpr std::size_t moduleCapacity = 1024;
    static constexpr std::size_t stackCapture = 64 * 1024;

    struct Module
    {
        std::uint64_t base = 0;
        std::uint64_t end = 0;
        const char *name = nullptr;
        std::size_t nameLength = 0;
        std::uint32_t nameRva = 0;
        std::uint32_t cvRva = 0;
        std::uint32_t cvSize = 0;
    };

private:
    class DumpFile;

    std::size_t readMaps();
    std::size_t collectModules(std::size_t mappingCount);
    const MemoryMapping *stackMapping(std::uint64_t sp, std::size_t mappingCount) const;
    bool copyMemory(void *destination, std::uint64_t address, std::size_t size);
    std::size_t readBuildId(const Module &module, unsigned char *buildId, std::size_t capacity);
    std::uint32_t appendString(DumpFile &file, const char *utf8, std::size_t length);

    std::unique_ptr<char[]> m_mapsText;
    std::unique_ptr<MemoryMapping[]> m_mappings;
    std::unique_ptr<Module[]> m_modules;
    std::unique_ptr<unsigned char[]> m_scratch;
    std::size_t m_mapsLength = 0;
    int m_copyPipe[2] = {-1, -1};

    // Facts of the machine, read once.
    unsigned char m_systemInfo[56] = {};
    char m_osVersion[512] = {};
    std::size_t m_osVersionLength = 0;
};

} // namespace KesHelper
