#include "TestSupport/CatalogFixture.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "CatalogSQLite/CatalogDatabase.hpp"

#include <gtest/gtest.h>

#include <fstream>

using TestSupport::bytes;
using Mode = CatalogDatabase::Mode;

TEST(CatalogDatabase, ImmutableURIEscapesEverythingButPlainPathCharacters) {
    struct Row {
        const char* path;
        const char* uri;
    } rows[] = {
        {"/a b/ü", "file:/a%20b/%C3%BC?immutable=1"},
        {"", "file:?immutable=1"},
        {"/Lib/Cat-1_2.~db", "file:/Lib/Cat-1_2.~db?immutable=1"},
        // Parameters and fragments in a path stay part of the name.
        {"/x?mode=rwc&vfs=unix#y", "file:/x%3Fmode%3Drwc%26vfs%3Dunix%23y?immutable=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(CatalogDatabase::immutableURI(row.path), row.uri);
    }
}

TEST(CatalogDatabase, OpeningFailuresNameTheirReason) {
    TestSupport::TemporaryDirectory directory;
    CatalogFixture::write(directory / "other.db", {.applicationId = 0x12345678});
    CatalogFixture::write(directory / "unset.db", {.applicationId = 0});
    std::ofstream(directory / "notes.txt") << "not a database at all, but long enough to look like one maybe\n";

    struct Row {
        std::string name;
        std::string message;
    } rows[] = {
        {"missing.db", "the catalog could not be opened: no file at that path"},
        {"other.db", "the file is not a Quillory catalog"},
        {"unset.db", "the file is not a Quillory catalog"},
        {"notes.txt", "the catalog could not be read: file is not a database"},
    };
    for (Mode mode : {Mode::immutable, Mode::readOnly}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + (mode == Mode::immutable ? " immutable" : " read-only"));
            auto opened = CatalogDatabase::open((directory / row.name).string(), mode);
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().description(), row.message);
        }
    }
}

TEST(CatalogDatabase, BlobsReturnsOnlyNonEmptyBytesOfKnownIds) {
    TestSupport::TemporaryDirectory directory;
    auto path = (directory / "catalog.db").string();
    CatalogFixture::write(path, {.thumbnails = {{"a", bytes("AAA")}, {"b", bytes("")}, {"c", std::nullopt}, {"d", bytes("D")}}});
    auto opened = CatalogDatabase::open(path, Mode::readOnly);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    CatalogDatabase& database = **opened;

    auto empty = database.blobs({});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto found = database.blobs({"a", "b", "c", "zzz", "a", "d", "b"});
    ASSERT_TRUE(found.ok()) << found.error().description();
    std::map<std::string, CatalogBytes> expected{{"a", bytes("AAA")}, {"d", bytes("D")}};
    EXPECT_EQ(*found, expected);

    // The transaction was closed: a second read in a row works.
    EXPECT_TRUE(database.blobs({"a"}).ok());

    database.close();
    auto closed = database.blobs({"a"});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().description(), "the catalog could not be read: the connection is closed");
}

TEST(CatalogDatabase, RowsAndCountsFollowTheQuery) {
    TestSupport::TemporaryDirectory directory;
    auto path = (directory / "catalog.db").string();
    CatalogFixture::write(path, {.images = {{"t2", 2}, {"t1", 1}, {"t3", 3}},
                                 .thumbnails = {{"t1", bytes("one")}, {"t2", bytes("")}, {"t3", bytes("three")}},
                                 .sectionKinds = {"all-media", "album"}});
    auto opened = CatalogDatabase::open(path, Mode::immutable);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    CatalogDatabase& database = **opened;

    auto images = database.count("SELECT count(*) FROM images");
    ASSERT_TRUE(images.ok());
    EXPECT_EQ(*images, 3);

    auto rows = database.textAndBlobRows(
        "SELECT t.id, t.bytes FROM images i CROSS JOIN thumbnails t ON t.id = i.thumb_id ORDER BY i.date_added");
    ASSERT_TRUE(rows.ok()) << rows.error().description();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (std::pair<std::string, CatalogBytes>{"t1", bytes("one")}));
    EXPECT_EQ((*rows)[1], (std::pair<std::string, CatalogBytes>{"t3", bytes("three")}));

    auto missingTable = database.textAndBlobRows("SELECT id, bytes FROM nowhere");
    ASSERT_FALSE(missingTable.ok());
    EXPECT_EQ(missingTable.error().description(), "the catalog could not be read: no such table: nowhere");
    // The failed read rolled its transaction back, so the connection still reads.
    EXPECT_TRUE(database.count("SELECT count(*) FROM thumbnails").ok());
}

TEST(CatalogDatabase, APlainNameStartingWithFileIsAFileName) {
    TestSupport::TemporaryDirectory directory;
    CatalogFixture::write(directory / "file:catalog.db", {});
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    auto opened = CatalogDatabase::open("file:catalog.db", Mode::readOnly);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(opened.ok()) << opened.error().description();
}
