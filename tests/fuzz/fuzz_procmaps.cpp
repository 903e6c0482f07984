// The crash handler parses /proc/self/maps inside a signal handler: whatever the text (file names
// are the user's), the parser must stay inside its input and its output array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "procmaps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t capacity = 64;
    KesHelper::MemoryMapping mappings[capacity + 1];
    const auto *text = reinterpret_cast<const char *>(data);
    const std::size_t count = KesHelper::parseMemoryMappings(text, size, mappings, capacity);
    if (count > capacity)
        std::abort();
    for (std::size_t i = 0; i < count; ++i) {
        const KesHelper::MemoryMapping &mapping = mappings[i];
        if (mapping.start > mapping.end || mapping.name < text || mapping.name + mapping.nameLength > text + size)
            std::abort();
        for (std::size_t k = 0; k < mapping.nameLength; ++k) {
            if (mapping.name[k] == '\n')
                std::abort();
        }
    }
    return 0;
}
