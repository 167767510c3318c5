/*
 * Tests the ZIP reader end to end: each case builds an archive in memory with ZipBuilder, writes
 * it to a temporary file, opens it as a regular file and passes the descriptor to
 * ZipDirectory::read. Reading yields either a directory or the archiveDamaged error. A directory
 * then looks entries up by name or by suffix, returns whole contents within entryLimit, and
 * returns head lines within headLimit. The cases cover ordinary and ZIP64 end records, damaged
 * records, declared sizes that disagree with the data, a compression bomb, and randomly mutated
 * archives.
 */
#include "TestSupport/CatalogPreviewFixtures.hpp"
#include "CatalogPreview/ZipDirectory.hpp"

#include <gtest/gtest.h>

using namespace CatalogPreviewFixtures;

namespace {

// Holds the temporary directory and the open descriptor together; members are destroyed in reverse
// order, so the descriptor is closed before the directory that holds its file is removed.
struct OpenedZip {
    TemporaryDirectory directory;
    CatalogFileAccess::Descriptor file;
};

// Writes the archive as archive.zip in a fresh temporary directory and opens it, returning both
// inside one heap object that the caller owns for the whole test.
std::unique_ptr<OpenedZip> openZip(const Bytes& archive) {
    auto opened = std::make_unique<OpenedZip>();
    writeBytes(opened->directory / "archive.zip", archive);
    opened->file = CatalogFileAccess::openRegularFile((opened->directory / "archive.zip").string());
    return opened;
}

// Five stored entries, B/item0 to B/item4, whose contents are "data 0" to "data 4", so a test can
// look up B/item3 and expect "data 3".
std::vector<ZipItem> fiveItems() {
    std::vector<ZipItem> items;
    for (int i = 0; i < 5; ++i) items.push_back({"B/item" + std::to_string(i), bytes("data " + std::to_string(i))});
    return items;
}

}  // namespace

// Each row leaves the reader with only two outcomes: a directory with an exact entry count, or the
// fixed archiveDamaged message. The two damaged-record rows show that records before the first
// damaged one are kept, so a bad fifth record leaves four entries. A bad first record leaves none,
// and no entries, as with an empty archive, counts as damaged.
TEST(ZipDirectory, ReadsTheCentralDirectoryOrCallsTheArchiveDamaged) {
    auto firstDamaged = fiveItems();
    firstDamaged[0].damagedCentralRecord = true;
    auto fifthDamaged = fiveItems();
    fifthDamaged[4].damagedCentralRecord = true;
    Bytes noLocator = ZipBuilder::build(fiveItems(), {.zip64 = true, .zip64Locator = false});
    Bytes offsetPastEnd = ZipBuilder::build(fiveItems());
    offsetPastEnd[offsetPastEnd.size() - 6] = 0xFF;  // the directory offset's top byte

    struct Row {
        const char* name;
        Bytes archive;
        std::optional<std::size_t> entries;  // nothing: archiveDamaged
    } rows[] = {
        {"plain", ZipBuilder::build(fiveItems()), 5},
        {"200-byte comment", ZipBuilder::build(fiveItems(), {.comment = std::string(200, 'c')}), 5},
        {"largest comment", ZipBuilder::build(fiveItems(), {.comment = std::string(65535, 'c')}), 5},
        {"ZIP64", ZipBuilder::build(fiveItems(), {.zip64 = true}), 5},
        {"ZIP64 without its locator", noLocator, std::nullopt},
        {"first record damaged", ZipBuilder::build(firstDamaged), std::nullopt},
        {"fifth record damaged", ZipBuilder::build(fifthDamaged), 4},
        {"directory offset past the end", offsetPastEnd, std::nullopt},
        {"21 bytes", Bytes(21, 0), std::nullopt},
        {"no end record", Bytes(4096, 'x'), std::nullopt},
        {"end record only, no entries", ZipBuilder::build({}), std::nullopt},
    };
    // Each row that opens must still serve B/item3, which sits before the damaged fifth record,
    // with its exact bytes.
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto zip = openZip(row.archive);
        auto directory = ZipDirectory::read(zip->file);
        if (!row.entries) {
            ASSERT_FALSE(directory.ok());
            EXPECT_EQ(directory.error().description(), "the archive's central directory is missing or damaged");
            continue;
        }
        ASSERT_TRUE(directory.ok());
        EXPECT_EQ(directory->entries().size(), *row.entries);
        const ZipEntry* item = directory->entry("B/item3");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(directory->contents(*item), bytes("data 3"));
    }
}

// The items are name, data, a deflate flag and an optional declared size. Contents must stop at
// the declared size, as with understated's 1000 of 100,000 bytes, and must be refused with nullopt
// once an entry outgrows the entry cap, as with the 9,000,000-byte entry. An entry that is
// deflated but empty comes back as empty bytes, not as a refusal.
TEST(ZipDirectory, EntryContentsAreBoundedByTheirDeclaredSizes) {
    Bytes picture(100'000);
    // Fills the data with a repeating, non-constant pattern so that truncation or a corrupt
    // inflate shows up; for example, i = 40 gives 280, which is stored as 24.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
    auto zip = openZip(ZipBuilder::build({
        {"a/deflated", picture, true},
        {"a/understated", picture, true, 1000},
        {"a/stored", bytes("plain")},
        {"a/huge", Bytes(9'000'000, 'h'), true},
        {"a/empty", {}, true},
    }));
    auto directory = ZipDirectory::read(zip->file);
    ASSERT_TRUE(directory.ok());
    EXPECT_EQ(directory->contents(*directory->entry("a/deflated")), picture);
    EXPECT_EQ(directory->contents(*directory->entry("a/understated")), Bytes(picture.begin(), picture.begin() + 1000));
    EXPECT_EQ(directory->contents(*directory->entry("a/stored")), bytes("plain"));
    EXPECT_EQ(directory->contents(*directory->entry("a/huge")), std::nullopt);
    EXPECT_EQ(directory->contents(*directory->entry("a/empty")), Bytes{});
}

// Both manifest names match the suffix, and the B name comes first in the archive, yet the A name
// is returned, so the choice follows byte order and not archive order. The .bak name does not end
// with the suffix and is never a candidate.
TEST(ZipDirectory, EntryEndingWithPicksTheFirstNameInByteOrder) {
    auto zip = openZip(ZipBuilder::build({{"B.quillory/Contents/manifest.json", bytes("{}")},
                                          {"A.quillory/Contents/manifest.json", bytes("{}")},
                                          {"Contents/manifest.json.bak", bytes("{}")}}));
    auto directory = ZipDirectory::read(zip->file);
    ASSERT_TRUE(directory.ok());
    const ZipEntry* found = directory->entryEndingWith("/Contents/manifest.json");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "A.quillory/Contents/manifest.json");
    EXPECT_EQ(directory->entryEndingWith("/nothing"), nullptr);
}

// Each call to lines passes 24 and returns only lines ended by a line feed. The stored entry
// "one\ntwo\nthree" yields just "one" and "two".
TEST(ZipDirectory, HeadLinesStopEarlyAndDropTheUnfinishedLine) {
    std::string manyLines;
    // 100,000 short JSON lines deflate well, so the head must stop at a bound before it inflates
    // all of them.
    for (int i = 0; i < 100'000; ++i) manyLines += "{\"thumbId\":\"t" + std::to_string(i) + "\"}\n";
    // A small deflate bomb: 16 MiB of one byte pack into a few KiB; its line feeds come only after.
    std::string bomb(16 << 20, 'x');
    // 16 << 20 is 16,777,216 bytes of 'x', so the first line feed lies far beyond any head cap.
    bomb += "\n{\"thumbId\":\"a\"}\n";

    auto zip = openZip(ZipBuilder::build({
        {"r/stored", bytes("one\ntwo\nthree")},
        {"r/deflated", bytes(manyLines), true},
        {"r/multibyte", bytes("\xC3\xA9t\xC3\xA9\n\xC3"), false},
        {"r/bomb", bytes(bomb), true},
    }));
    auto directory = ZipDirectory::read(zip->file);
    ASSERT_TRUE(directory.ok());
    EXPECT_EQ(directory->lines(*directory->entry("r/stored"), 24), (std::vector<std::string>{"one", "two"}));
    auto head = directory->lines(*directory->entry("r/deflated"), 24);
    // More than 24 but fewer than all 100,000 lines: the head stops at its byte bound rather than
    // after exactly 24 lines or at the end of the entry.
    EXPECT_GT(head.size(), 24u);
    EXPECT_LT(head.size(), 100'000u);
    EXPECT_EQ(head.front(), "{\"thumbId\":\"t0\"}");
    // A character cut after the last line feed costs nothing before it.
    EXPECT_EQ(directory->lines(*directory->entry("r/multibyte"), 24), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9"}));

    // The head stops growing at its cap, long before the bomb's first line feed.
    EXPECT_TRUE(directory->lines(*directory->entry("r/bomb"), 24).empty());
}

// Runs 400 mutated archives, alternating between the ordinary and ZIP64 originals. Each round
// changes one to four bytes, opens the result and requires either a directory or archiveDamaged.
// For a directory it reads every listed entry, checking that contents never exceed entryLimit and
// that the head lines never total more than headLimit bytes.
TEST(ZipDirectory, MutatedArchivesAreReadOrRefusedWithoutHarm) {
    // Bytes changed at random (a fixed seed, so every run tries the same archives) in small
    // ordinary and ZIP64 archives: every result is a directory or archiveDamaged, and reading what
    // a damaged directory lists stays within the caps.
    std::vector<Bytes> originals{
        ZipBuilder::build({{"T.quillory/Contents/manifest.json", bytes("{\"name\":\"T\"}"), true},
                           {"T.quillory/Contents/records.ndjson", bytes("{\"thumbId\":\"a\"}\n{\"thumbId\":\"b\"}\n"), true},
                           {"T.quillory/Contents/Thumbnails/a.webp", bytes("AAAA")}},
                          {.comment = "comment"}),
        ZipBuilder::build({{"Z.quillory/Contents/manifest.json", bytes("{}")}, {"Z.quillory/Contents/records.ndjson", bytes("{}\n"), true}},
                          {.zip64 = true}),
    };
    std::uint32_t state = 0x2545F491;
    // A 32-bit xorshift step: shifting and XOR-ing by 13, 17 and 5 gives a repeatable
    // pseudo-random sequence from the fixed seed.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    TemporaryDirectory directory;
    for (int round = 0; round < 400; ++round) {
        Bytes archive = originals[static_cast<std::size_t>(round) % originals.size()];
        // next() % 4 is 0 to 3, so each round makes one to four changes.
        int changes = 1 + static_cast<int>(next() % 4);
        for (int change = 0; change < changes; ++change) {
            // Most changes land in the directory and end records, where the sizes and offsets live.
            std::size_t span = next() % 3 ? std::min<std::size_t>(archive.size(), 200) : archive.size();
            // Counts back from the last byte. For a 500-byte archive with a span of 200, at lies
            // between 300 and 499.
            std::size_t at = archive.size() - 1 - next() % span;
            // Half the time the byte becomes a fresh random value; otherwise it becomes 0xFF,
            // which inflates sizes, counts and offsets read from that byte.
            archive[at] = next() % 2 ? static_cast<std::uint8_t>(next()) : 0xFF;
        }
        SCOPED_TRACE(round);
        writeBytes(directory / "mutated.zip", archive);
        auto file = CatalogFileAccess::openRegularFile((directory / "mutated.zip").string());
        auto zip = ZipDirectory::read(file);
        if (!zip) {
            EXPECT_EQ(zip.error().kind, CatalogPreviewError::Case::archiveDamaged);
            continue;
        }
        // Contents may be refused with nullopt, but whatever comes back, and every head of lines,
        // must stay within the caps.
        for (const auto& [name, entry] : zip->entries()) {
            auto contents = zip->contents(entry);
            if (contents) EXPECT_LE(contents->size(), ZipDirectory::entryLimit);
            auto lines = zip->lines(entry, 24);
            std::size_t total = 0;
            for (const auto& line : lines) total += line.size();
            EXPECT_LE(total, ZipDirectory::headLimit);
        }
    }
}
