#include "procmaps.h"

namespace KesHelper {

namespace {

// A cursor over one line; every reader stops at the line's end.
struct LineReader
{
    const char *position;
    const char *end;

    bool atEnd() const { return position == end; }

    bool readHex(std::uint64_t *value)
    {
        std::uint64_t result = 0;
        int digits = 0;
        for (; position != end; ++position, ++digits) {
            const char c = *position;
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            if (digits >= 16)
                return false;
            result = (result << 4) | std::uint64_t(digit);
        }
        *value = result;
        return digits > 0;
    }

    bool readDecimal(std::uint64_t *value)
    {
        std::uint64_t result = 0;
        int digits = 0;
        for (; position != end && *position >= '0' && *position <= '9'; ++position, ++digits) {
            if (digits >= 19)
                return false;
            result = result * 10 + std::uint64_t(*position - '0');
        }
        *value = result;
        return digits > 0;
    }

    bool expect(char c)
    {
        if (position == end || *position != c)
            return false;
        ++position;
        return true;
    }

    void skipSpaces()
    {
        while (position != end && *position == ' ')
            ++position;
    }
};

// "start-end perms offset major:minor inode [name]"
bool parseLine(const char *begin, const char *end, MemoryMapping *mapping)
{
    LineReader line {begin, end};
    std::uint64_t ignored = 0;
    if (!line.readHex(&mapping->start) || !line.expect('-') || !line.readHex(&mapping->end)
        || mapping->end < mapping->start || !line.expect(' '))
        return false;
    if (line.end - line.position < 5)
        return false;
    mapping->readable = line.position[0] == 'r';
    mapping->writable = line.position[1] == 'w';
    mapping->executable = line.position[2] == 'x';
    line.position += 4;
    if (!line.expect(' ') || !line.readHex(&mapping->offset) || !line.expect(' ') || !line.readHex(&ignored)
        || !line.expect(':') || !line.readHex(&ignored) || !line.expect(' ') || !line.readDecimal(&mapping->inode))
        return false;
    line.skipSpaces();
    mapping->name = line.position;
    mapping->nameLength = std::size_t(line.end - line.position);
    return true;
}

} // namespace

std::size_t parseMemoryMappings(const char *text, std::size_t length, MemoryMapping *mappings, std::size_t capacity)
{
    std::size_t count = 0;
    const char *const end = text + length;
    const char *lineStart = text;
    while (lineStart < end && count < capacity) {
        const char *lineEnd = lineStart;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        MemoryMapping mapping;
        if (parseLine(lineStart, lineEnd, &mapping))
            mappings[count++] = mapping;
        if (lineEnd == end)
            break;
        lineStart = lineEnd + 1;
    }
    return count;
}

} // namespace KesHelper
