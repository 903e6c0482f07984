#include "minidumpwriter.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "procmaps.h"

// Everything below write() runs in a signal handler after a crash: no allocation, no locks, no
// stdio, no Qt; only system calls and memory prepared by the constructor.

namespace KesHelper {

namespace {

// Writes memory of the process as it is, the padding between objects included, through the system
// call itself: a memory checker's wrapper of write() (AddressSanitizer's) would take the unused
// bytes of a stack for a fault of the helper and end the process before the dump is written.
ssize_t writeProcessMemory(int fd, std::uint64_t address, std::size_t size)
{
    return ssize_t(::syscall(SYS_write, fd, reinterpret_cast<const void *>(address), size));
}

// Container and stream identifiers of the minidump format.
constexpr std::uint32_t minidumpSignature = 0x504d444d; // "MDMP"
constexpr std::uint32_t minidumpVersion = 0xa793;
constexpr std::uint32_t threadListStream = 3;
constexpr std::uint32_t moduleListStream = 4;
constexpr std::uint32_t memoryListStream = 5;
constexpr std::uint32_t exceptionStream = 6;
constexpr std::uint32_t systemInfoStream = 7;
constexpr std::uint32_t miscInfoStream = 15;
constexpr std::uint32_t linuxMapsStream = 0x47670009; // the raw maps text, as Breakpad writes it
// Sizes the directory that write() reserves at the start of the file and must match its
// addStream() calls. A further stream without raising this would write past the directory array.
constexpr std::uint32_t streamCount = 7;

// Sizes of the records as laid out in the file. The records are assembled in byte arrays at
// explicit offsets, so compiler padding plays no part.
constexpr std::uint32_t headerSize = 32;
constexpr std::uint32_t directoryEntrySize = 12;
constexpr std::uint32_t threadSize = 48;
constexpr std::uint32_t moduleSize = 108;
constexpr std::uint32_t exceptionStreamSize = 168;
constexpr std::uint32_t miscInfoSize = 24;
constexpr std::uint32_t memoryDescriptorSize = 16;

constexpr std::uint32_t platformLinux = 0x8201;
constexpr std::uint32_t miscProcessId = 0x1;
constexpr std::uint32_t cvSignatureElf = 0x4270454c; // "LEpB": an ELF build id follows

#if defined(__x86_64__)
constexpr std::uint16_t architectureAmd64 = 9;
constexpr std::uint32_t amd64ContextSize = 1232;
constexpr std::uint32_t contextAmd64 = 0x00100000;
// Each flag carries the architecture bit as well, so or-ing them together keeps it set once.
constexpr std::uint32_t contextControl = contextAmd64 | 0x1;
constexpr std::uint32_t contextInteger = contextAmd64 | 0x2;
constexpr std::uint32_t contextSegments = contextAmd64 | 0x4;
constexpr std::uint32_t contextFloatingPoint = contextAmd64 | 0x8;
constexpr std::uint32_t contextBufferSize = amd64ContextSize;
#else
[[maybe_unused]] constexpr std::uint16_t architectureArm64 = 12;
[[maybe_unused]] constexpr std::uint16_t architectureUnknown = 0xffff;
// fillContext() returns 0 here, so nothing of this buffer reaches the file; it only has to have a
// valid array size.
constexpr std::uint32_t contextBufferSize = 16;
#endif

// Must hold the longest string record: 4096 input bytes give at most 4096 UTF-16 units, so 8192
// bytes plus 6 for length and terminator. Note segments need at most copyLimit bytes.
constexpr std::size_t scratchSize = 16384;
constexpr std::size_t maxNameBytes = 4096;
constexpr std::size_t maxBuildId = 64;
// Largest single copy through the pipe. It has to cover the 64 program headers readBuildId()
// accepts: 64 * 56 = 3584 bytes.
constexpr std::size_t copyLimit = 4096;

// Little-endian field writers for records assembled in a byte buffer.
void put16(unsigned char *record, std::size_t offset, std::uint16_t value)
{
    record[offset] = static_cast<unsigned char>(value);
    record[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// Writes byte by byte, so the offset needs no alignment: 0xa793 becomes 93 a7 00 00.
void put32(unsigned char *record, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        record[offset + std::size_t(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// Unaligned offsets do occur: the memory list has its 64-bit start address at offset 4, behind the
// count.
void put64(unsigned char *record, std::size_t offset, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        record[offset + std::size_t(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// The volatile access keeps the compiler from dropping the writes, which matters in the
// constructor, where their purpose is to touch the pages.
void zero(void *memory, std::size_t size)
{
    auto *bytes = static_cast<volatile unsigned char *>(memory);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}

bool sameBytes(const char *a, const char *b, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// UTF-8 to UTF-16LE; malformed input becomes U+FFFD. Returns the bytes written.
std::size_t utf8ToUtf16(const char *input, std::size_t length, unsigned char *output, std::size_t capacity)
{
    std::size_t written = 0;
    const auto emit = [&](std::uint32_t unit) {
        if (written + 2 > capacity)
            return false;
        put16(output, written, std::uint16_t(unit));
        written += 2;
        return true;
    };
    std::size_t i = 0;
    while (i < length) {
        const auto lead = static_cast<unsigned char>(input[i]);
        std::uint32_t codePoint = 0xfffd;
        std::size_t extra = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            codePoint = lead;
        } else if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            codePoint = lead & 0x1f;
            minimum = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            codePoint = lead & 0x0f;
            minimum = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        } else {
            codePoint = 0xfffd;
        }
        std::size_t consumed = 1;
        if (extra > 0) {
            bool valid = i + extra < length;
            for (std::size_t k = 1; valid && k <= extra; ++k) {
                const auto next = static_cast<unsigned char>(input[i + k]);
                if ((next & 0xc0) != 0x80)
                    valid = false;
                else
                    codePoint = (codePoint << 6) | (next & 0x3f);
            }
            if (valid && codePoint >= minimum && codePoint <= 0x10ffff && !(codePoint >= 0xd800 && codePoint <= 0xdfff))
                consumed = extra + 1;
            else
                codePoint = 0xfffd;
        }
        i += consumed;
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            if (!emit(0xd800 + (codePoint >> 10)) || !emit(0xdc00 + (codePoint & 0x3ff)))
                break;
        } else if (!emit(codePoint)) {
            break;
        }
    }
    return written;
}

// Reads one decimal number and moves the caller's pointer past it and one following dot, so
// repeated calls walk through a version: "6.8.0-45" gives 6, 8, 0. At any other character the
// pointer stays and further calls return 0, so missing parts read as 0.
std::uint32_t parseVersionNumber(const char **text)
{
    std::uint32_t value = 0;
    while (**text >= '0' && **text <= '9') {
        value = value * 10 + std::uint32_t(**text - '0');
        ++*text;
    }
    if (**text == '.')
        ++*text;
    return value;
}

std::size_t appendText(char *buffer, std::size_t used, std::size_t capacity, const char *text)
{
    while (*text && used + 1 < capacity)
        buffer[used++] = *text++;
    buffer[used] = 0;
    return used;
}

#if defined(__x86_64__)
// The AMD64 CONTEXT record from the kernel's signal frame.
std::uint32_t fillContext(unsigned char *record, const ucontext_t *context)
{
    zero(record, amd64ContextSize);
    const greg_t *registers = context->uc_mcontext.gregs;
    std::uint32_t flags = contextControl | contextInteger | contextSegments;
    const auto segments = std::uint64_t(registers[REG_CSGSFS]);
    put16(record, 56, std::uint16_t(segments)); // cs
    put16(record, 62, std::uint16_t(segments >> 32)); // fs
    put16(record, 64, std::uint16_t(segments >> 16)); // gs
    put32(record, 68, std::uint32_t(registers[REG_EFL]));
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (std::size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
        put64(record, 120 + 8 * i, std::uint64_t(registers[order[i]]));
    put64(record, 248, std::uint64_t(registers[REG_RIP]));
    if (const auto *fpu = context->uc_mcontext.fpregs) {
        // The FXSAVE image is the layout of the record's floating-point save area.
        static_assert(sizeof(*fpu) == 512, "FXSAVE area");
        put32(record, 52, fpu->mxcsr);
        std::memcpy(record + 256, fpu, 512);
        flags |= contextFloatingPoint;
    }
    put32(record, 48, flags);
    return amd64ContextSize;
}

std::uint64_t instructionPointer(const ucontext_t *context)
{
    return std::uint64_t(context->uc_mcontext.gregs[REG_RIP]);
}

std::uint64_t stackPointer(const ucontext_t *context)
{
    return std::uint64_t(context->uc_mcontext.gregs[REG_RSP]);
}
#else
// No CPU context record for this architecture yet: the dump still names the signal, the modules
// and the maps.
std::uint32_t fillContext(unsigned char *, const ucontext_t *)
{
    return 0;
}

std::uint64_t instructionPointer(const ucontext_t *)
{
    return 0;
}

std::uint64_t stackPointer(const ucontext_t *)
{
    return 0;
}
#endif

} // namespace

// Appends records to the dump file and remembers where each one went (its RVA).
class MinidumpWriter::DumpFile
{
public:
    // The descriptor is borrowed, not closed here. Its position must be 0, since m_size starts at
    // 0 and is what RVAs are taken from.
    explicit DumpFile(int fd)
        : m_fd(fd)
    {
    }

    // Once false it stays false, and later appends write nothing. Callers can therefore chain many
    // appends and check the result once at the end; RVAs handed out after a failure are
    // meaningless.
    bool ok() const { return m_ok; }

    // Pads to the alignment with zeros, then appends the bytes; returns their RVA.
    std::uint32_t append(const void *data, std::size_t size, std::size_t alignment = 8)
    {
        pad(alignment);
        const auto rva = std::uint32_t(m_size);
        writeAll(data, size);
        return rva;
    }

    // Appends memory of the process that may have become unreadable: write() reports that as
    // EFAULT instead of faulting. Returns how many bytes were captured.
    std::size_t appendProcessMemory(std::uint64_t address, std::size_t size, std::uint32_t *rva)
    {
        pad(16);
        *rva = std::uint32_t(m_size);
        std::size_t done = 0;
        while (m_ok && done < size) {
            const ssize_t written = writeProcessMemory(m_fd, address + done, size - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += std::size_t(written);
        }
        m_size += done;
        return done;
    }

    // Overwrites bytes already in the file. The file offset is left behind the patched bytes and
    // not returned to the end, so no append may follow; write() calls this as its last step.
    bool writeAt(std::uint32_t rva, const void *data, std::size_t size)
    {
        if (!m_ok || ::lseek(m_fd, off_t(rva), SEEK_SET) != off_t(rva))
            return m_ok = false;
        // writeAll() advances m_size, so it is set to the patch position for the duration and then
        // restored to the true end of the file.
        const std::uint64_t end = m_size;
        m_size = rva;
        writeAll(data, size);
        m_size = end;
        return m_ok;
    }

private:
    void pad(std::size_t alignment)
    {
        static const unsigned char zeros[16] = {};
        // The outer remainder turns a full step into none: at size 116 with alignment 8 the
        // padding is 4, at 120 it is 0 and not 8. The zero block limits alignment to 16.
        const std::size_t padding = (alignment - m_size % alignment) % alignment;
        writeAll(zeros, padding);
    }

    void writeAll(const void *data, std::size_t size)
    {
        const auto *bytes = static_cast<const unsigned char *>(data);
        while (m_ok && size > 0) {
            const ssize_t written = ::write(m_fd, bytes, size);
            // A signal may interrupt the write before any byte went out; that is retried, while
            // any other error or a zero result fails the whole dump. Short writes just continue
            // with the rest.
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_ok = false;
                break;
            }
            bytes += written;
            size -= std::size_t(written);
            m_size += std::uint64_t(written);
        }
        // RVAs are 32-bit.
        if (m_size > 0xffffffffu)
            m_ok = false;
    }

    int m_fd;
    std::uint64_t m_size = 0;
    bool m_ok = true;
};

MinidumpWriter::MinidumpWriter()
    : m_mapsText(new char[mapsCapacity])
    , m_mappings(new MemoryMapping[mappingCapacity])
    , m_modules(new Module[moduleCapacity])
    , m_scratch(new unsigned char[scratchSize])
{
    // Touch the buffers now, so that the crash needs no fresh memory.
    zero(m_mapsText.get(), mapsCapacity);
    zero(m_scratch.get(), scratchSize);
    if (::pipe2(m_copyPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_copyPipe[0] = m_copyPipe[1] = -1;

    unsigned char *info = m_systemInfo;
    struct utsname names
    {
    };
    if (::uname(&names) == 0) {
        std::size_t used = 0;
        for (const char *part : {names.sysname, names.release, names.version, names.machine}) {
            if (used > 0)
                used = appendText(m_osVersion, used, sizeof(m_osVersion), " ");
            used = appendText(m_osVersion, used, sizeof(m_osVersion), part);
        }
        m_osVersionLength = used;
        const char *release = names.release;
        put32(info, 8, parseVersionNumber(&release));
        put32(info, 12, parseVersionNumber(&release));
        put32(info, 16, parseVersionNumber(&release));
    }
    put32(info, 20, platformLinux);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    info[6] = static_cast<unsigned char>(processors < 1 ? 1 : processors > 255 ? 255 : processors);
#if defined(__x86_64__)
    put16(info, 0, architectureAmd64);
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        put32(info, 32, ebx); // vendor id, as the processor spells it: ebx, edx, ecx
        put32(info, 36, edx);
        put32(info, 40, ecx);
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        const unsigned family = (eax >> 8) & 0xf;
        const unsigned extendedFamily = (eax >> 20) & 0xff;
        unsigned model = (eax >> 4) & 0xf;
        if (family == 0x6 || family == 0xf)
            model += ((eax >> 16) & 0xf) << 4;
        put16(info, 2, std::uint16_t(family == 0xf ? family + extendedFamily : family));
        put16(info, 4, std::uint16_t((model << 8) | (eax & 0xf)));
        put32(info, 44, eax);
        put32(info, 48, edx);
    }
#elif defined(__aarch64__)
    put16(info, 0, architectureArm64);
#else
    put16(info, 0, architectureUnknown);
#endif
}

MinidumpWriter::~MinidumpWriter()
{
    for (int fd : m_copyPipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Refills the maps text and the mapping table and returns how many mappings were parsed. Must run
// before stackMapping() and collectModules(), which read that table. If the file cannot be opened
// the length is 0, and the dump goes on without stack, modules or maps text.
std::size_t MinidumpWriter::readMaps()
{
    m_mapsLength = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The kernel hands the text out in pieces, so reading goes on until it reports the end. Text
    // beyond the buffer's capacity is left out.
    while (m_mapsLength < mapsCapacity) {
        const ssize_t got = ::read(fd, m_mapsText.get() + m_mapsLength, mapsCapacity - m_mapsLength);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        m_mapsLength += std::size_t(got);
    }
    ::close(fd);
    return parseMemoryMappings(m_mapsText.get(), m_mapsLength, m_mappings.get(), mappingCapacity);
}

// A module is a file mapped from offset 0 together with the mappings of the same file that follow
// it, if one of them is executable; the vDSO counts too.
std::size_t MinidumpWriter::collectModules(std::size_t mappingCount)
{
    static const char vdsoName[] = "[vdso]";
    static const char vdsoModuleName[] = "linux-gate.so";
    std::size_t count = 0;
    bool open = false;
    bool executable = false;
    std::uint64_t inode = 0;
    const auto close = [&] {
        if (open && executable)
            ++count;
        open = false;
    };
    for (std::size_t i = 0; i < mappingCount && count < moduleCapacity; ++i) {
        const MemoryMapping &mapping = m_mappings[i];
        Module &current = m_modules[count];
        const bool named = mapping.nameLength > 0 && mapping.name[0] == '/';
        if (open && named && mapping.inode == inode && mapping.nameLength == current.nameLength
            && sameBytes(mapping.name, current.name, mapping.nameLength) && mapping.offset != 0) {
            current.end = mapping.end;
            executable = executable || mapping.executable;
            continue;
        }
        close();
        if (count >= moduleCapacity)
            break;
        Module &next = m_modules[count];
        if (named && mapping.offset == 0 && mapping.inode != 0) {
            next = Module {};
            next.base = mapping.start;
            next.end = mapping.end;
            next.name = mapping.name;
            next.nameLength = mapping.nameLength;
            inode = mapping.inode;
            executable = mapping.executable;
            open = true;
        } else if (mapping.nameLength == sizeof(vdsoName) - 1
                   && sameBytes(mapping.name, vdsoName, mapping.nameLength)) {
            next = Module {};
            next.base = mapping.start;
            next.end = mapping.end;
            next.name = vdsoModuleName;
            next.nameLength = sizeof(vdsoModuleName) - 1;
            ++count;
        }
    }
    close();
    return count;
}

// The readable mapping holding the stack pointer. After a stack overflow the pointer has just left
// the stack for the guard gap or guard page below it: then the mapping right above it.
const MemoryMapping *MinidumpWriter::stackMapping(std::uint64_t sp, std::size_t mappingCount) const
{
    // Without a register record there is no stack pointer, and 0 would otherwise be matched
    // against the lowest mapping.
    if (sp == 0)
        return nullptr;
    const MemoryMapping *above = nullptr;
    for (std::size_t i = 0; i < mappingCount; ++i) {
        const MemoryMapping &mapping = m_mappings[i];
        // A guard page mapped without access contains the pointer but is not readable, so the
        // search goes on to the mapping above it.
        if (sp >= mapping.start && sp < mapping.end && mapping.readable)
            return &mapping;
        if (mapping.start > sp && (!above || mapping.start < above->start))
            above = &mapping;
    }
    // The distance limit of 64 KiB and the need for read and write access keep a wild stack
    // pointer from selecting some unrelated mapping far above it.
    if (above && above->readable && above->writable && above->start - sp <= stackCapture)
        return above;
    return nullptr;
}

// Copies memory that may be unmapped or unreadable without faulting: the kernel checks it while
// writing it into a pipe.
bool MinidumpWriter::copyMemory(void *destination, std::uint64_t address, std::size_t size)
{
    if (m_copyPipe[0] < 0 || size == 0 || size > copyLimit)
        return false;
    const ssize_t written = writeProcessMemory(m_copyPipe[1], address, size);
    std::size_t received = 0;
    if (written > 0) {
        while (received < std::size_t(written)) {
            const ssize_t got = ::read(m_copyPipe[0], static_cast<char *>(destination) + received,
                                       std::size_t(written) - received);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            received += std::size_t(got);
        }
    }
    return written == ssize_t(size) && received == size;
}

// Finds the GNU build id in the module's loaded image, not in its file, and returns its length, or
// 0 if there is none or the image does not look as expected. Reads of the image go through
// copyMemory(), since a mapping listed in the maps may be unreadable or gone by now. Uses
// m_scratch for the notes.
std::size_t MinidumpWriter::readBuildId(const Module &module, unsigned char *buildId, std::size_t capacity)
{
    Elf64_Ehdr header {};
    // The count limit of 64 matches the array below, and the entry size must equal the structure,
    // because the table is copied as an array of it.
    if (!copyMemory(&header, module.base, sizeof(header)) || header.e_ident[EI_MAG0] != ELFMAG0
        || header.e_ident[EI_MAG1] != ELFMAG1 || header.e_ident[EI_MAG2] != ELFMAG2
        || header.e_ident[EI_MAG3] != ELFMAG3 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 64)
        return 0;
    Elf64_Phdr programHeaders[64];
    if (!copyMemory(programHeaders, module.base + header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr)))
        return 0;
    // The load bias: where the lowest loaded segment landed against where the file puts it.
    std::uint64_t lowest = ~std::uint64_t(0);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        if (programHeaders[i].p_type == PT_LOAD && programHeaders[i].p_vaddr < lowest)
            lowest = programHeaders[i].p_vaddr;
    }
    if (lowest == ~std::uint64_t(0))
        return 0;
    // Segments are mapped from page boundaries, hence the rounding. A shared library whose lowest
    // address is 0 gets its base as bias; a program linked for 0x400000 and loaded there gets 0.
    const std::uint64_t bias = module.base - (lowest & ~std::uint64_t(4095));
    unsigned char *notes = m_scratch.get();
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr &segment = programHeaders[i];
        if (segment.p_type != PT_NOTE)
            continue;
        // A longer segment is searched only in its first 4096 bytes.
        const std::size_t size = segment.p_filesz < copyLimit ? std::size_t(segment.p_filesz) : copyLimit;
        // A module may have several note segments, so one that is empty or unreadable does not end
        // the search.
        if (!copyMemory(notes, bias + segment.p_vaddr, size))
            continue;
        std::size_t offset = 0;
        while (offset + sizeof(Elf64_Nhdr) <= size) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes + offset, sizeof(note));
            const std::size_t nameOffset = offset + sizeof(note);
            // Name and descriptor are each padded to four bytes. A build id note at offset 0 with
            // name size 4 and 20 bytes of id has its name at 12, the id at 16 and the next note at
            // 36.
            const std::size_t descOffset = nameOffset + ((std::size_t(note.n_namesz) + 3) & ~std::size_t(3));
            const std::size_t next = descOffset + ((std::size_t(note.n_descsz) + 3) & ~std::size_t(3));
            // Sizes come from the crashed process's memory and may be damaged. A note that does
            // not fit in the copied bytes ends this segment, before its name or descriptor is
            // read.
            if (note.n_namesz > size || note.n_descsz > size || next > size)
                break;
            // The name size of 4 includes the terminating zero, which the comparison covers too.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4
                && sameBytes(reinterpret_cast<const char *>(notes + nameOffset), "GNU", 4) && note.n_descsz > 0) {
                const std::size_t length = note.n_descsz < capacity ? note.n_descsz : capacity;
                std::memcpy(buildId, notes + descOffset, length);
                return length;
            }
            offset = next;
        }
    }
    return 0;
}

// A MINIDUMP_STRING: length in bytes, UTF-16LE text, a terminating zero unit.
std::uint32_t MinidumpWriter::appendString(DumpFile &file, const char *utf8, std::size_t length)
{
    unsigned char *record = m_scratch.get();
    // Room is kept for 4 bytes of length in front and 2 of terminator behind. The length counts
    // neither: "linux-gate.so" has 26 bytes of text in a 32-byte record.
    const std::size_t textBytes = utf8ToUtf16(utf8, length < maxNameBytes ? length : maxNameBytes, record + 4,
                                              scratchSize - 6);
    put32(record, 0, std::uint32_t(textBytes));
    put16(record, 4 + textBytes, 0);
    return file.append(record, textBytes + 6, 4);
}

bool MinidumpWriter::write(int fd, int signal, const siginfo_t *info, const void *contextPointer)
{
    const auto *context = static_cast<const ucontext_t *>(contextPointer);
    const auto threadId = std::uint32_t(::gettid());
    DumpFile file(fd);

    unsigned char directory[headerSize + streamCount * directoryEntrySize] = {};
    std::uint32_t streams = 0;
    const auto addStream = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
        unsigned char *entry = directory + headerSize + streams * directoryEntrySize;
        put32(entry, 0, type);
        put32(entry, 4, size);
        put32(entry, 8, rva);
        ++streams;
    };
    file.append(directory, sizeof(directory), 1);

    // System information, with the kernel's identification as the service-pack text.
    unsigned char systemInfo[sizeof(m_systemInfo)];
    std::memcpy(systemInfo, m_systemInfo, sizeof(systemInfo));
    put32(systemInfo, 24, appendString(file, m_osVersion, m_osVersionLength));
    addStream(systemInfoStream, file.append(systemInfo, sizeof(systemInfo)), sizeof(systemInfo));

    unsigned char miscInfo[miscInfoSize] = {};
    put32(miscInfo, 0, miscInfoSize);
    put32(miscInfo, 4, miscProcessId);
    put32(miscInfo, 8, std::uint32_t(::getpid()));
    addStream(miscInfoStream, file.append(miscInfo, sizeof(miscInfo)), sizeof(miscInfo));

    // The crashing thread: its registers and the stack from just below its stack pointer.
    unsigned char contextRecord[contextBufferSize];
    const std::uint32_t contextSize = context ? fillContext(contextRecord, context) : 0;
    const std::uint32_t contextRva = contextSize > 0 ? file.append(contextRecord, contextSize, 16) : 0;

    const std::size_t mappingCount = readMaps();
    const std::uint64_t sp = context ? stackPointer(context) : 0;
    std::uint64_t stackStart = sp;
    std::uint32_t stackRva = 0;
    std::size_t stackSize = 0;
    if (const MemoryMapping *stack = stackMapping(sp, mappingCount)) {
        // The 128 bytes below the stack pointer are the red zone, still in use by leaf functions.
        stackStart = sp >= stack->start + 128 ? (sp - 128) & ~std::uint64_t(15) : stack->start;
        if (stackStart < stack->start)
            stackStart = stack->start;
        const std::uint64_t available = stack->end - stackStart;
        stackSize = file.appendProcessMemory(stackStart, available < stackCapture ? available : stackCapture,
                                             &stackRva);
    }

    unsigned char threadList[4 + threadSize] = {};
    put32(threadList, 0, 1);
    unsigned char *thread = threadList + 4;
    put32(thread, 0, threadId);
    put64(thread, 24, stackStart);
    put32(thread, 32, std::uint32_t(stackSize));
    put32(thread, 36, stackRva);
    put32(thread, 40, contextSize);
    put32(thread, 44, contextRva);
    addStream(threadListStream, file.append(threadList, sizeof(threadList)), sizeof(threadList));

    unsigned char exception[exceptionStreamSize] = {};
    put32(exception, 0, threadId);
    put32(exception, 8, std::uint32_t(signal));
    put32(exception, 12, std::uint32_t(info ? info->si_code : 0));
    // Faults carry their address; a signal sent by kill() or raise() carries a sender instead.
    const bool fault = info && info->si_code > 0
        && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
    put64(exception, 24,
          fault         ? reinterpret_cast<std::uintptr_t>(info->si_addr)
              : context ? instructionPointer(context)
                        : 0);
    put32(exception, 160, contextSize);
    put32(exception, 164, contextRva);
    addStream(exceptionStream, file.append(exception, sizeof(exception)), sizeof(exception));

    unsigned char memoryList[4 + memoryDescriptorSize] = {};
    const std::uint32_t ranges = stackSize > 0 ? 1 : 0;
    put32(memoryList, 0, ranges);
    put64(memoryList, 4, stackStart);
    put32(memoryList, 12, std::uint32_t(stackSize));
    put32(memoryList, 16, stackRva);
    const std::uint32_t memoryListSize = 4 + ranges * memoryDescriptorSize;
    addStream(memoryListStream, file.append(memoryList, memoryListSize), memoryListSize);

    // Modules: names and build ids first, then the list that points at them.
    const std::size_t moduleCount = collectModules(mappingCount);
    for (std::size_t i = 0; i < moduleCount && file.ok(); ++i) {
        Module &module = m_modules[i];
        module.nameRva = appendString(file, module.name, module.nameLength);
        unsigned char cvRecord[4 + maxBuildId];
        const std::size_t buildIdLength = readBuildId(module, cvRecord + 4, maxBuildId);
        if (buildIdLength > 0) {
            put32(cvRecord, 0, cvSignatureElf);
            module.cvSize = std::uint32_t(4 + buildIdLength);
            module.cvRva = file.append(cvRecord, module.cvSize, 4);
        }
    }
    unsigned char count[4];
    put32(count, 0, std::uint32_t(moduleCount));
    const std::uint32_t moduleListRva = file.append(count, sizeof(count));
    for (std::size_t i = 0; i < moduleCount && file.ok(); ++i) {
        const Module &module = m_modules[i];
        unsigned char record[moduleSize] = {};
        put64(record, 0, module.base);
        const std::uint64_t size = module.end - module.base;
        put32(record, 8, size > 0xffffffffu ? 0xffffffffu : std::uint32_t(size));
        put32(record, 20, module.nameRva);
        put32(record, 76, module.cvSize);
        put32(record, 80, module.cvRva);
        file.append(record, sizeof(record), 1);
    }
    addStream(moduleListStream, moduleListRva, std::uint32_t(4 + moduleCount * moduleSize));

    addStream(linuxMapsStream, file.append(m_mapsText.get(), m_mapsLength), std::uint32_t(m_mapsLength));

    put32(directory, 0, minidumpSignature);
    put32(directory, 4, minidumpVersion);
    put32(directory, 8, streams);
    put32(directory, 12, headerSize);
    put32(directory, 20, std::uint32_t(::time(nullptr)));
    return file.writeAt(0, directory, headerSize + streams * directoryEntrySize) && file.ok();
}

} // namespace KesHelper
