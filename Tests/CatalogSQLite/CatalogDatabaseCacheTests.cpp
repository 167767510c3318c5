/*
 * Tests CatalogDatabaseCache, which keeps open CatalogDatabase connections keyed by path and runs
 * a caller's body on the connection through withDatabase. Across these cases a connection is
 * reused until the file at that path is replaced, at most four are kept with the least recently
 * used evicted, and a failed body or a failed open leaves no entry. Entries idle past a limit are
 * closed either by closeIdle or by the cache's own timer. setLastUsed backdates an entry so that
 * eviction and idleness can be driven without waiting.
 */
#include "TestSupport/CatalogFixture.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "CatalogSQLite/CatalogDatabaseCache.hpp"

#include <gtest/gtest.h>

#include <thread>

using TestSupport::bytes;
using Clock = CatalogDatabase::Clock;

namespace {

using Rows = std::map<std::string, CatalogBytes>;

// Returns the address of the connection the cache handed to the body, so two calls can be compared
// to see whether a connection was reused.
Result<CatalogDatabase*, CatalogReadError> connectionOf(CatalogDatabaseCache& cache, const std::string& path) {
    return cache.withDatabase(path, [](CatalogDatabase& database) -> Result<CatalogDatabase*, CatalogReadError> { return &database; });
}

}  // namespace

// Two calls on an unchanged file share one connection. Replacing the file through a rename makes
// the next read return the new bytes, and deleting it makes the call fail with the open error and
// drop the entry.
TEST(CatalogDatabaseCache, ReusesAConnectionUntilTheFileChanges) {
    TestSupport::TemporaryDirectory directory;
    auto path = (directory / "catalog.db").string();
    CatalogFixture::write(path, {.thumbnails = {{"a", bytes("first")}}});
    CatalogDatabaseCache cache;

    auto first = connectionOf(cache, path);
    ASSERT_TRUE(first.ok()) << first.error().description();
    auto again = connectionOf(cache, path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*first, *again);

    // A new file under the same path (a new inode) is opened afresh and read.
    CatalogFixture::write(directory / "replacement.db", {.thumbnails = {{"a", bytes("second")}}});
    std::filesystem::rename(directory / "replacement.db", path);
    auto read = cache.withDatabase(path, [](CatalogDatabase& database) { return database.blobs({"a"}); });
    ASSERT_TRUE(read.ok()) << read.error().description();
    EXPECT_EQ(read->at("a"), bytes("second"));

    std::filesystem::remove(path);
    auto gone = connectionOf(cache, path);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().description(), "the catalog could not be opened: no file at that path");
    EXPECT_FALSE(cache.contains(path));
}

// Opening c0 to c3 and backdating them by 10, 9, 8 and 7 seconds, then moving c2 to 20 seconds
// ago, makes c2 the oldest; opening c4 evicts it. Of what remains, c0 at 10 seconds ago is then
// the oldest, so opening c5 evicts c0 and the size stays at four.
TEST(CatalogDatabaseCache, KeepsAtMostFourAndEvictsTheLeastRecentlyUsed) {
    TestSupport::TemporaryDirectory directory;
    CatalogDatabaseCache cache;
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        std::string name = "c";
        name += std::to_string(i);
        name += ".db";
        paths.push_back((directory / name).string());
        CatalogFixture::write(paths.back(), {});
    }
    auto now = Clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(connectionOf(cache, paths[i]).ok());
        cache.setLastUsed(paths[i], now - std::chrono::seconds(10 - i));
    }
    cache.setLastUsed(paths[2], now - std::chrono::seconds(20));  // now the oldest
    ASSERT_TRUE(connectionOf(cache, paths[4]).ok());
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.contains(paths[2]));
    EXPECT_TRUE(cache.contains(paths[0]));
    ASSERT_TRUE(connectionOf(cache, paths[5]).ok());
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.contains(paths[0]));
}

// A body that fails, here with a statement on a missing table, drops the connection it ran on, and
// a file refused at open is never added.
TEST(CatalogDatabaseCache, AFailedBodyOrAFailedOpenLeavesNothingCached) {
    TestSupport::TemporaryDirectory directory;
    auto catalog = (directory / "catalog.db").string();
    auto other = (directory / "other.db").string();
    CatalogFixture::write(catalog, {});
    CatalogFixture::write(other, {.applicationId = 7});
    CatalogDatabaseCache cache;

    // The thumbnails table is there but the statement is wrong: the read fails and is dropped.
    auto failed = cache.withDatabase(catalog, [](CatalogDatabase& database) { return database.count("SELECT count(*) FROM nowhere"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(cache.contains(catalog));

    auto notCatalog = connectionOf(cache, other);
    ASSERT_FALSE(notCatalog.ok());
    EXPECT_EQ(notCatalog.error().description(), "the file is not a Quillory catalog");
    EXPECT_EQ(cache.size(), 0u);
}

// Entries idle for 29 seconds survive closeIdle while those idle for 31 are closed, so the idle
// limit lies between the two. release returns true only when it actually removed an entry.
TEST(CatalogDatabaseCache, IdleClosingAndRelease) {
    TestSupport::TemporaryDirectory directory;
    auto recent = (directory / "recent.db").string();
    auto stale = (directory / "stale.db").string();
    CatalogFixture::write(recent, {});
    CatalogFixture::write(stale, {});
    CatalogDatabaseCache cache;
    ASSERT_TRUE(connectionOf(cache, recent).ok());
    ASSERT_TRUE(connectionOf(cache, stale).ok());
    auto now = Clock::now();
    cache.setLastUsed(recent, now - std::chrono::seconds(29));
    cache.setLastUsed(stale, now - std::chrono::seconds(31));
    cache.closeIdle(now);
    EXPECT_TRUE(cache.contains(recent));
    EXPECT_FALSE(cache.contains(stale));

    EXPECT_TRUE(cache.release(recent));
    EXPECT_FALSE(cache.contains(recent));
    EXPECT_FALSE(cache.release(recent));
    EXPECT_FALSE(cache.release(directory / "never.db"));
}

// Nothing calls closeIdle here, so only the cache's timer can close the entry idle for five
// minutes. The test polls every 100 ms for up to one timerPeriod plus three seconds of slack.
TEST(CatalogDatabaseCache, TheTimerClosesIdleConnectionsByItself) {
    TestSupport::TemporaryDirectory directory;
    auto path = (directory / "catalog.db").string();
    CatalogFixture::write(path, {});
    CatalogDatabaseCache cache;
    ASSERT_TRUE(connectionOf(cache, path).ok());
    cache.setLastUsed(path, Clock::now() - std::chrono::minutes(5));
    auto deadline = Clock::now() + CatalogDatabaseCache::timerPeriod + std::chrono::seconds(3);
    while (cache.contains(path) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cache.contains(path));
}
