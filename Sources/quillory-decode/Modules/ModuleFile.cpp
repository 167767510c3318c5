#include "Modules/ModuleFile.hpp"

#include <link.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace Modules {
namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);

#if __BYTE_ORDER == __LITTLE_ENDIAN
constexpr unsigned char nativeData = ELFDATA2LSB;
#else
constexpr unsigned char nativeData = ELFDATA2MSB;
#endif
constexpr unsigned char nativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Named by offset and length, which a damaged header cannot make overflow.
std::string bytes(std::uint64_t count, std::uint64_t offset) {
    return std::to_string(count) + " bytes at offset " + std::to_string(offset);
}

}  // namespace

std::optional<std::string> unmappableReason(const Files::BoundedFile& file) {
    const std::uint64_t size = file.size();
    auto head = file.readRange(0, sizeof(Header));
    if (!head) return "could not be read: " + head.error().description();
    // Too short for a header, or not an object of ours: the loader reads it and refuses it itself.
    if (head.value().size() < sizeof(Header)) return std::nullopt;
    Header header;
    std::memcpy(&header, head.value().data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != nativeClass ||
        header.e_ident[EI_DATA] != nativeData)
        return std::nullopt;

    if (header.e_ehsize != sizeof(Header))
        return "has a damaged ELF header: it declares itself " + std::to_string(header.e_ehsize) + " bytes long, not " +
               std::to_string(sizeof(Header));
    if (header.e_phentsize != sizeof(ProgramHeader))
        return "has a damaged ELF header: its program headers are " + std::to_string(header.e_phentsize) +
               " bytes each, not " + std::to_string(sizeof(ProgramHeader));
    if (header.e_phnum == 0) return "has a damaged ELF header: it has no program headers";
    if (header.e_phnum > maxProgramHeaders)
        return "has a damaged ELF header: it has " + std::to_string(header.e_phnum) + " program headers, more than " +
               std::to_string(maxProgramHeaders);
    // Both are bounded (the count by the cap, the size by 16 bits), so the product cannot overflow.
    const std::uint64_t tableBytes = std::uint64_t{header.e_phnum} * sizeof(ProgramHeader);
    if (header.e_phoff > size || tableBytes > size - header.e_phoff)
        return "is cut short: its program headers take " + bytes(tableBytes, header.e_phoff) +
               ", past the file's end at " + std::to_string(size);

    auto table = file.readRange(header.e_phoff, static_cast<std::size_t>(tableBytes));
    if (!table) return "could not be read: " + table.error().description();
    // Shorter than fstat said: the file was cut after it was opened.
    if (table.value().size() < tableBytes)
        return "is cut short: its program headers end at byte " + std::to_string(header.e_phoff + tableBytes) +
               ", past the file's end at " + std::to_string(header.e_phoff + table.value().size());
    for (std::size_t index = 0; index < header.e_phnum; ++index) {
        ProgramHeader segment;
        std::memcpy(&segment, table.value().data() + index * sizeof(ProgramHeader), sizeof segment);
        // Every kind, not only the loaded ones: the loader reads notes and the dynamic section
        // through the mapping of the segment that holds them.
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
            return "is cut short: its program header " + std::to_string(index) + " names " +
                   bytes(segment.p_filesz, segment.p_offset) + ", past the file's end at " +
                   std::to_string(size);
    }
    return std::nullopt;
}

}  // namespace Modules
