#include "Platform/Image/VipsBuild.hpp"

#include <vips/vips.h>

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace PlatformImage {
namespace {

// The soname of libvips 8; the object is asked for by it, never loaded by it.
constexpr const char* vipsSoname = "libvips.so.42";
// Caps the walk over the notes of one segment.
constexpr int maxNotes = 64;

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t index = 0; index < count; ++index) {
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 15]);
    }
    return text;
}

// What dl_iterate_phdr finds of the object that holds `inside`.
struct Found {
    const void* inside = nullptr;
    bool found = false;
    std::string buildId;
    // The bytes at the expected return address, when that range lies in the object's executable code.
    std::uint64_t returnAddress = 0;
    std::size_t returnLength = 0;
    std::optional<std::vector<std::uint8_t>> returnCode;
};

bool holds(const dl_phdr_info& object, const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (int index = 0; index < object.dlpi_phnum; ++index) {
        const auto& segment = object.dlpi_phdr[index];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t start = object.dlpi_addr + segment.p_vaddr;
        if (at >= start && at - start < segment.p_memsz) return true;
    }
    return false;
}

// The GNU build-id note among the object's notes, which the loader mapped with its first segment.
std::string buildIdOf(const dl_phdr_info& object) {
    for (int index = 0; index < object.dlpi_phnum; ++index) {
        const auto& segment = object.dlpi_phdr[index];
        if (segment.p_type != PT_NOTE) continue;
        // Notes are padded to four bytes, or to eight in a segment aligned so.
        const std::size_t align = segment.p_align == 8 ? 8 : 4;
        const auto pad = [align](std::size_t size) { return (size + align - 1) / align * align; };
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(object.dlpi_addr + segment.p_vaddr);
        std::size_t offset = 0;
        for (int note = 0; note < maxNotes && segment.p_memsz - offset >= sizeof(ElfW(Nhdr)); ++note) {
            ElfW(Nhdr) header;
            std::memcpy(&header, bytes + offset, sizeof header);
            const std::size_t left = segment.p_memsz - offset - sizeof header;
            if (pad(header.n_namesz) > left || header.n_descsz > left - pad(header.n_namesz)) break;
            const auto* name = bytes + offset + sizeof header;
            const auto* description = name + pad(header.n_namesz);
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
                return hex(description, header.n_descsz);
            const std::size_t next = sizeof header + pad(header.n_namesz) + pad(header.n_descsz);
            if (next > segment.p_memsz - offset) break;
            offset += next;
        }
    }
    return {};
}

int inspect(dl_phdr_info* object, std::size_t, void* data) {
    auto& found = *static_cast<Found*>(data);
    if (!holds(*object, found.inside)) return 0;
    found.found = true;
    found.buildId = buildIdOf(*object);
    // Read only from file-backed bytes of an executable segment, so a differing build whose code
    // is shorter is compared, never read past.
    for (int index = 0; index < object->dlpi_phnum; ++index) {
        const auto& segment = object->dlpi_phdr[index];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X) || found.returnAddress < segment.p_vaddr) continue;
        const std::uint64_t within = found.returnAddress - segment.p_vaddr;
        if (within > segment.p_filesz || found.returnLength > segment.p_filesz - within) continue;
        const auto* code = reinterpret_cast<const std::uint8_t*>(object->dlpi_addr + found.returnAddress);
        found.returnCode.emplace(code, code + found.returnLength);
    }
    return 1;
}

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

// Under lock(): the expected build, and whether it is the loaded one (0 undecided, 1 yes, 2 no).
VipsBuild& expected() {
    static VipsBuild build = readVipsBuild();
    return build;
}
std::atomic<int> verdict{0};

}  // namespace

VipsBuild readVipsBuild() {
    return {"8.14.1",
            "c94835023d7a7d9eba81e10b1c4015b383ff9382",
            0x1826e3,
            // movl $1, 0x7c(%r15): the pool has failed; a nop; movl $1, 0x10(%rbx): the worker
            // stops; then the call that unlocks the pool's allocation lock.
            {0x41, 0xc7, 0x47, 0x7c, 0x01, 0x00, 0x00, 0x00, 0x0f, 0x1f, 0x44, 0x00, 0x00, 0xc7, 0x43,
             0x10, 0x01, 0x00, 0x00, 0x00, 0x49, 0x8b, 0x7f, 0x20, 0xe8, 0xc0, 0xb0, 0xec, 0xff}};
}

std::optional<std::string> vipsBuildMismatch(const VipsBuild& expected) {
    const std::string version = std::to_string(vips_version(0)) + "." + std::to_string(vips_version(1)) + "." +
                                std::to_string(vips_version(2));
    if (version != expected.version) return "libvips is " + version + ", not " + expected.version;

    // The library's own definition, found through its handle: a program's copy of the symbol
    // (a canonical PLT entry) would name the program instead.
    void* library = dlopen(vipsSoname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return std::string(vipsSoname) + " is not loaded";
    Found found;
    found.inside = dlsym(library, "vips_version");
    found.returnAddress = expected.returnAddress;
    found.returnLength = expected.returnCode.size();
    if (found.inside) dl_iterate_phdr(inspect, &found);
    dlclose(library);
    if (!found.found) return std::string(vipsSoname) + " is not among the loaded objects";
    if (found.buildId != expected.buildId)
        return "libvips' build id is " + (found.buildId.empty() ? std::string("missing") : found.buildId) + ", not " +
               expected.buildId;
    if (!found.returnCode || *found.returnCode != expected.returnCode)
        return "libvips' code at the worker's return is not the code the hook was read from";
    return std::nullopt;
}

bool isExpectedVipsBuildLoaded() {
    if (const int known = verdict.load(std::memory_order_acquire)) return known == 1;
    std::lock_guard guard(lock());
    if (const int known = verdict.load(std::memory_order_relaxed)) return known == 1;
    const bool same = !vipsBuildMismatch(expected());
    verdict.store(same ? 1 : 2, std::memory_order_release);
    return same;
}

void expectVipsBuildForTesting(VipsBuild build) {
    std::lock_guard guard(lock());
    expected() = std::move(build);
    verdict.store(0, std::memory_order_release);
}

}  // namespace PlatformImage
