#include "CatalogPreview/CatalogFile.hpp"
#include "TestSupport/CatalogPreviewFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

using namespace CatalogPreviewFixtures;

TEST(CatalogFile, SniffsTheHeaderAndApplicationId) {
    TemporaryDirectory directory;
    CatalogFixture::write(directory / "catalog.bin", {});
    CatalogFixture::write(directory / "other.db", {.applicationId = 0x41424344});
    Bytes header(100, 0);
    std::string magic = "SQLite format 3";
    std::copy(magic.begin(), magic.end(), header.begin());
    std::copy_n("QLRY", 4, header.begin() + 68);
    writeBytes(directory / "exactly100", header);
    writeBytes(directory / "only99", Bytes(header.begin(), header.begin() + 99));
    std::filesystem::create_symlink(directory / "catalog.bin", directory / "link.db");

    struct Row {
        const char* name;
        bool sniffed;
    } rows[] = {
        {"catalog.bin", true}, {"exactly100", true}, {"other.db", false}, {"only99", false}, {"link.db", false}, {"missing", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CatalogFile::sniff((directory / row.name).string()), row.sniffed);
    }
    EXPECT_FALSE(CatalogFile::sniff(directory.path().string()));
}

TEST(CatalogFile, SummarisesTheEarliestTwentyFourThumbnails) {
    // An image without a thumbnail row takes no place, whether it comes first (the thumbnails of
    // the whole catalog are looked up) or last (those of the first images are enough).
    for (double missingAdded : {-1.0, 100.0}) {
        SCOPED_TRACE(missingAdded);
        TemporaryDirectory directory;
        CatalogFixture::Catalog catalog;
        for (int i = 0; i < 30; ++i) {
            std::string id = "t" + std::to_string(i);
            // Added in reverse order, with ties between neighbours broken by insertion order.
            catalog.images.push_back({id, static_cast<double>((30 - i) / 2)});
            catalog.thumbnails.push_back({id, bytes("bytes of " + id)});
        }
        catalog.images.push_back({"no-such-thumbnail", missingAdded});
        catalog.sectionKinds = {"all-media", "album", "smart"};
        CatalogFixture::write(directory / "Family Photos.qlrydb", catalog);

        auto preview = CatalogFile::read((directory / "Family Photos.qlrydb").string());
        ASSERT_TRUE(preview.ok()) << preview.error().description();
        EXPECT_EQ(preview->name, "Family Photos");
        EXPECT_EQ(preview->imageCount, 31);
        EXPECT_EQ(preview->sectionCount, 2);
        ASSERT_EQ(preview->thumbIds.size(), 24u);
        EXPECT_EQ(preview->thumbIds[0], "t29");
        // t27 and t28 were added at the same moment; t27's row came first.
        EXPECT_EQ(preview->thumbIds[1], "t27");
        EXPECT_EQ(preview->thumbIds[2], "t28");
        EXPECT_EQ(preview->thumbIds[23], "t5");
        EXPECT_EQ(preview->thumbnails[0], bytes("bytes of t29"));
    }
}

TEST(CatalogFile, FailuresBecomePreviewErrors) {
    TemporaryDirectory directory;
    CatalogFixture::write(directory / "noimages.db", {.withImagesTable = false});
    CatalogFixture::write(directory / "other.db", {.applicationId = 5});
    struct Row {
        const char* name;
        const char* message;
    } rows[] = {
        {"noimages.db", "the catalog couldn't be read; it may be open and changing, or damaged"},
        {"other.db", "that isn't a Quillory catalog"},
        {"missing.db", "the catalog couldn't be read; it may be open and changing, or damaged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto preview = CatalogFile::read((directory / row.name).string());
        ASSERT_FALSE(preview.ok());
        EXPECT_EQ(preview.error().description(), row.message);
    }
}

// A rollback journal that holds a transaction and is no newer than the catalog says the host is
// writing the catalog's pages (or stopped part way): the reading is not kept, and after its
// readings the catalog is unreadable. A journal newer than the catalog (a transaction still being
// prepared, the file whole), one whose head is zeroed (a journal kept between transactions) or an
// empty one leaves the reading as it was.
TEST(CatalogFile, ACatalogWhosePagesAreBeingWrittenIsNotRead) {
    const Bytes magic = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7};
    using namespace std::chrono_literals;
    const struct Row {
        const char* name;
        Bytes journal;
        std::filesystem::file_time_type::duration age;  // of the journal, against the catalog
        bool read;
    } rows[] = {
        {"journal older than the catalog", magic, 1s, false},
        {"journal newer than the catalog", magic, -1s, true},
        {"zeroed journal", Bytes(8, 0), 1s, true},
        {"empty journal", {}, 1s, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory directory;
        CatalogFixture::Catalog catalog;
        catalog.images.push_back({"t1", 1});
        catalog.thumbnails.push_back({"t1", bytes("bytes of t1")});
        const auto file = directory / "Written.qlry";
        CatalogFixture::write(file, catalog);
        const auto journal = directory / "Written.qlry-journal";
        Bytes content = row.journal;
        content.resize(std::max<std::size_t>(content.size(), content.empty() ? 0 : 512), 0);
        writeBytes(journal, content);
        std::filesystem::last_write_time(journal, std::filesystem::last_write_time(file) - row.age);

        auto preview = CatalogFile::read(file.string());
        EXPECT_EQ(preview.ok(), row.read);
        if (preview.ok())
            EXPECT_EQ(preview->thumbIds, std::vector<std::string>{"t1"});
        else
            EXPECT_EQ(preview.error().kind, CatalogPreviewError::Case::fileUnreadable);
    }
}
