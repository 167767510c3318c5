/*
 * Tests CatalogDatabase, which opens a catalog file in immutable or read-only mode through a
 * percent-escaped SQLite URI and refuses files whose application id or table kinds don't fit a
 * catalog. Once open, blobs fetches thumbnail bytes by id, while count and textAndBlobRows run
 * given queries. Each read keeps to a blob size cap and a processor-time limit, and a failed read
 * leaves the connection usable. Failures carry fixed descriptions, some ending with SQLite's own
 * error text.
 */
#include "TestSupport/CatalogFixture.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "CatalogSQLite/CatalogDatabase.hpp"
#include "Support/ProcessorTime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using TestSupport::bytes;
using Mode = CatalogDatabase::Mode;

// Each path byte outside letters, digits and - _ . ~ / is percent-escaped, including each UTF-8
// byte of ü, which becomes %C3%BC. Escaping ? = & # keeps a path from adding URI parameters or a
// fragment, and immutable=1 is always the only parameter.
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

// Both modes give the same description for each failure: a missing file, a wrong or zero
// application id, and a text file, for which SQLite's "file is not a database" is passed through.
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

// Only ids with non-empty bytes come back: "b" (empty), "c" (null) and "zzz" (unknown) are left
// out, and repeated ids yield one map entry. An empty id list returns an empty map rather than an
// error. After close, reads fail with a fixed description.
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

// Rows come in the query's date_added order, but t2, whose bytes are empty, is left out, so
// textAndBlobRows drops empty blobs just as blobs does.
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

// A relative name that begins with file: is treated as a file in the current directory, not as a
// URI. The working directory is restored right after the open so that later tests are unaffected.
TEST(CatalogDatabase, APlainNameStartingWithFileIsAFileName) {
    TestSupport::TemporaryDirectory directory;
    CatalogFixture::write(directory / "file:catalog.db", {});
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    auto opened = CatalogDatabase::open("file:catalog.db", Mode::readOnly);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(opened.ok()) << opened.error().description();
}

namespace {

// Something else put in a catalog table's place: code that runs each time the table is read.
const char* const endlessImages =
    "CREATE VIEW images(thumb_id, date_added) AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
    "SELECT 't' || i, i FROM n";
// A view that makes a 200,000,000-byte random blob for every images row it reads.
const char* const hugeThumbnails = "CREATE VIEW thumbnails(id, bytes) AS SELECT thumb_id, randomblob(200000000) FROM images";

}  // namespace

// A view or a virtual table under the name images, thumbnails or sections makes the file no
// catalog in either mode, whatever the letter case of the name. Other views, triggers and even a
// missing sections table leave the file open-able.
TEST(CatalogDatabase, ACatalogTableThatIsNoTableIsNoCatalog) {
    TestSupport::TemporaryDirectory directory;
    struct Row {
        std::string name;
        std::vector<std::string> statements;
        bool opens;
    } rows[] = {
        {"endless images view", {"DROP TABLE images", endlessImages}, false},
        {"huge thumbnails view", {"DROP TABLE thumbnails", hugeThumbnails}, false},
        {"sections view", {"DROP TABLE sections", "CREATE VIEW sections(kind) AS SELECT 'album'"}, false},
        // Table names know no letter case.
        {"upper-case view", {"DROP TABLE images", "CREATE VIEW IMAGES(thumb_id, date_added) AS SELECT 'a', 1"}, false},
        {"virtual table", {"DROP TABLE thumbnails", "CREATE VIRTUAL TABLE thumbnails USING fts5(id, bytes)"}, false},
        // What the readers never name is left alone, and so is a trigger, which no read runs.
        {"view of another name", {"CREATE VIEW recent AS SELECT * FROM images"}, true},
        {"trigger", {"CREATE TRIGGER touch AFTER INSERT ON images BEGIN DELETE FROM sections; END"}, true},
        {"missing table", {"DROP TABLE sections"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto path = (directory / (row.name + ".db")).string();
        CatalogFixture::write(path, {.images = {{"t1", 1}}, .thumbnails = {{"t1", bytes("T")}}, .statements = row.statements});
        for (Mode mode : {Mode::immutable, Mode::readOnly}) {
            auto opened = CatalogDatabase::open(path, mode);
            if (row.opens) {
                EXPECT_TRUE(opened.ok()) << opened.error().description();
            } else {
                ASSERT_FALSE(opened.ok());
                EXPECT_EQ(opened.error().description(), "the file is not a Quillory catalog");
            }
        }
    }
}

// Reading has three bounds. A generated 200,000,000-byte value fails the read with SQLite's "too
// big" error, a stored thumbnail over maxThumbnailBytes is left out while one of exactly that size
// is kept, and a slow query is interrupted once readingLimit of processor time has been spent.
TEST(CatalogDatabase, ReadingIsBoundedInSizeAndTime) {
    TestSupport::TemporaryDirectory directory;

    // Real tables whose columns are made as they are read: one huge value fails the read at
    // once, without being made.
    auto generated = (directory / "generated.db").string();
    CatalogFixture::write(generated, {.statements = {"DROP TABLE thumbnails",
                                                     "CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB GENERATED ALWAYS AS "
                                                     "(zeroblob(200000000)) VIRTUAL)",
                                                     "INSERT INTO thumbnails (id) VALUES ('t1')"}});
    auto opened = CatalogDatabase::open(generated, Mode::readOnly);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    auto huge = (*opened)->blobs({"t1"});
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().description(), "the catalog could not be read: string or blob too big");

    // A thumbnail stored larger than the cap is read as absent; the others come back.
    auto stored = (directory / "stored.db").string();
    CatalogFixture::write(stored, {.thumbnails = {{"big", std::vector<std::uint8_t>(CatalogDatabase::maxThumbnailBytes + 1, 7)},
                                                  {"cap", std::vector<std::uint8_t>(CatalogDatabase::maxThumbnailBytes, 8)},
                                                  {"small", bytes("S")}}});
    opened = CatalogDatabase::open(stored, Mode::readOnly);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    auto found = (*opened)->blobs({"big", "cap", "small"});
    ASSERT_TRUE(found.ok()) << found.error().description();
    EXPECT_FALSE(found->contains("big"));
    EXPECT_EQ(found->at("cap").size(), CatalogDatabase::maxThumbnailBytes);
    EXPECT_EQ(found->at("small"), bytes("S"));
    // cappedBlob wraps the column so that the over-cap row falls out of textAndBlobRows too,
    // leaving only cap and small in id order.
    auto rows = (*opened)->textAndBlobRows("SELECT id, " + CatalogDatabase::cappedBlob("bytes") + " FROM thumbnails ORDER BY id");
    ASSERT_TRUE(rows.ok()) << rows.error().description();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].first, "cap");
    EXPECT_EQ((*rows)[1].first, "small");

    // A query that would run for hours is interrupted at the reading's limit, which is the
    // processor time the reading spends: all of it, however long the clock ran meanwhile.
    auto slow = (directory / "slow.db").string();
    // 2000 images rows make the triple self-join consider 8,000,000,000 combinations, far more
    // than the limit allows.
    CatalogFixture::write(slow, {.statements = {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 2000) "
                                                "INSERT INTO images (thumb_id, date_added) SELECT 't' || i, i FROM n"}});
    // Processor time for this thread is measured across the open and the count, so the
    // interruption must come after at least readingLimit but within one second beyond it.
    const auto start = ProcessorTime::thisThread();
    opened = CatalogDatabase::open(slow, Mode::immutable);
    ASSERT_TRUE(opened.ok()) << opened.error().description();
    auto count = (*opened)->count("SELECT count(*) FROM images a, images b, images c WHERE a.date_added + b.date_added > c.date_added");
    const auto spent = ProcessorTime::thisThread() - start;
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().description(), "the catalog could not be read: interrupted");
    EXPECT_GE(spent, CatalogDatabase::readingLimit);
    EXPECT_LT(spent, CatalogDatabase::readingLimit + std::chrono::seconds(1));
}
