/*
 * Checks Modules::unmappableReason, which gives a text naming the first way a shared object's ELF
 * header or program headers are malformed or reach past the end of its file. A null result means
 * the file passes. The table test builds a small synthetic 64-bit object, bends one field per row,
 * writes it to a temporary folder and opens it through Files::BoundedFile before asking for the
 * reason. The second test does the same with real built modules, whole and then cut to half their
 * length.
 */
#include "Modules/ModuleFile.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using TestSupport::Bytes;

// A 64-bit little-endian shared object of `size` bytes: its header, then two program headers, the
// first over the headers themselves and the second over bytes 200 to 300.
struct Object {
    Elf64_Ehdr header{};
    Elf64_Phdr segments[2]{};
    std::size_t size = 300;

    Object() {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        header.e_phoff = sizeof(Elf64_Ehdr);
        header.e_ehsize = sizeof(Elf64_Ehdr);
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_phnum = 2;
        // The first segment covers the 64-byte ELF header and both 56-byte program headers, 64 + 2
        // × 56 = 176 bytes from offset 0. The second runs from 200 to exactly 300, so the
        // unchanged object ends where its last segment does.
        segments[0] = {PT_LOAD, PF_R, 0, 0, 0, sizeof(Elf64_Ehdr) + sizeof segments, sizeof(Elf64_Ehdr) + sizeof segments,
                       0x1000};
        segments[1] = {PT_LOAD, PF_R | PF_X, 200, 0x1000 + 200, 0x1000 + 200, 100, 100, 0x1000};
    }
    Bytes bytes() const {
        Bytes file(size, 0);
        // Both copies are cut to `size`, so a short object keeps only a prefix. With size 100 the
        // file holds the 64-byte header and the first 36 of the 112 program-header bytes. The zero
        // fill covers the gap from 176 to 200.
        std::memcpy(file.data(), &header, std::min(size, sizeof header));
        if (size > sizeof header) std::memcpy(file.data() + sizeof header, segments, std::min(size - sizeof header, sizeof segments));
        return file;
    }
};

// Goes through a real file so unmappableReason sees an opened BoundedFile, here capped at 1 << 20
// bytes. A failure to open comes back as a reason text, so the row fails with a readable message
// instead of stopping the loop.
std::optional<std::string> reasonFor(const Bytes& bytes) {
    TestSupport::TemporaryDirectory folder;
    const auto path = folder.write("module.so", bytes);
    auto file = Files::BoundedFile::open(path.string(), 1 << 20);
    if (!file) return "not opened: " + file.error().description();
    return Modules::unmappableReason(file.value());
}

TEST(ModuleFile, ASegmentPastTheEndOfTheFileIsRefusedBeforeItIsMapped) {
    struct Row {
        const char* name;
        std::function<void(Object&)> change;
        std::optional<std::string> reason;
    };
    // The expected reasons quote the numbers the check sees. In the overflow row, 200 + (2^64 −
    // 101) wraps to 99 in 64 bits, which is below 300, so a check that simply added offset and
    // size would pass it; the refusal shows it does not. Cutting the file to 100 leaves the 112
    // bytes of program headers at offset 64 ending at 176, past the end.
    const Row rows[] = {
        {"whole: the last segment ends at the file's end", [](Object&) {}, std::nullopt},
        {"cut one byte short", [](Object& object) { object.size = 299; },
         "is cut short: its program header 1 names 100 bytes at offset 200, past the file's end at 299"},
        {"a segment that starts past the end", [](Object& object) { object.segments[1].p_offset = 400; },
         "is cut short: its program header 1 names 100 bytes at offset 400, past the file's end at 300"},
        {"offset and size that overflow when added",
         [](Object& object) { object.segments[1].p_filesz = ~std::uint64_t{0} - 100; },
         "is cut short: its program header 1 names 18446744073709551515 bytes at offset 200, past the file's end at 300"},
        // Not only the loaded segments: a note or the dynamic section is read through a mapping.
        {"a note past the end", [](Object& object) { object.segments[0] = {PT_NOTE, PF_R, 290, 290, 290, 36, 36, 4}; },
         "is cut short: its program header 0 names 36 bytes at offset 290, past the file's end at 300"},
        {"program headers cut off", [](Object& object) { object.size = 100; },
         "is cut short: its program headers take 112 bytes at offset 64, past the file's end at 100"},
        {"program headers placed past the end", [](Object& object) { object.header.e_phoff = 1ull << 62; },
         "is cut short: its program headers take 112 bytes at offset 4611686018427387904, past the file's end at 300"},
        {"program headers of another size", [](Object& object) { object.header.e_phentsize = 40; },
         "has a damaged ELF header: its program headers are 40 bytes each, not 56"},
        {"no program headers", [](Object& object) { object.header.e_phnum = 0; },
         "has a damaged ELF header: it has no program headers"},
        {"more program headers than the cap", [](Object& object) { object.header.e_phnum = 257; },
         "has a damaged ELF header: it has 257 program headers, more than 256"},
        {"a header of another size", [](Object& object) { object.header.e_ehsize = 52; },
         "has a damaged ELF header: it declares itself 52 bytes long, not 64"},
        // Refused by the loader itself, which reads rather than maps them and says why.
        {"too short for a header", [](Object& object) { object.size = 20; }, std::nullopt},
        {"a 32-bit object", [](Object& object) { object.header.e_ident[EI_CLASS] = ELFCLASS32; }, std::nullopt},
        {"not an object", [](Object& object) { object.header.e_ident[1] = 'X'; }, std::nullopt},
    };
    // A fresh Object per row keeps one row's change from leaking into the next, and SCOPED_TRACE
    // names the row in any failure.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Object object;
        row.change(object);
        EXPECT_EQ(reasonFor(object.bytes()), row.reason);
    }
}

// The build folder must be given in QUILLORY_BUILD_DIR; without it the test fails rather than
// skips.
TEST(ModuleFile, ABuiltModuleCutToHalfItsSizeIsRefused) {
    const char* build = std::getenv("QUILLORY_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    for (const char* name : {"media.so", "metadata.so", "text-recognition.so", "classifier.so"}) {
        SCOPED_TRACE(name);
        Bytes module = TestSupport::readBytes(std::filesystem::path(build) / "lib" / "quillory-decode" / name);
        ASSERT_GT(module.size(), 4096u);
        // The whole module must pass first, so the later refusal comes from the cut alone.
        EXPECT_EQ(reasonFor(module), std::nullopt);
        module.resize(module.size() / 2);
        const auto reason = reasonFor(module);
        ASSERT_TRUE(reason.has_value());
        // rfind from position 0 is a prefix test. The prefix also matches "its program headers
        // take", so the reason may name either the header table or one segment as cut short.
        EXPECT_EQ(reason->rfind("is cut short: its program header ", 0), 0u) << *reason;
        // The reason must quote the halved size as the file's end.
        EXPECT_NE(reason->find(", past the file's end at " + std::to_string(module.size())), std::string::npos) << *reason;
    }
}

}  // namespace
