#pragma once

#include <cstddef>
#include <cstdint>

namespace KesHelper {

// One line of /proc/<pid>/maps. The name points into the parsed text and is not terminated; it is
// empty for anonymous memory.
struct MemoryMapping
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    const char *name = nullptr;
    std::size_t nameLength = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
};

// Parses maps text into at most capacity mappings and returns how many it stored. It allocates
// nothing and calls no library function, so the crash handler can use it; malformed lines are
// skipped.
std::size_t parseMemoryMappings(const char *text, std::size_t length, MemoryMapping *mappings, std::size_t capacity);

} // namespace KesHelper
