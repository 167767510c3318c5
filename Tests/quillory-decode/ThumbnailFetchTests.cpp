/*
 * Checks ThumbnailFetch::thumbnailBytes, which takes a list of optional catalog references and
 * returns the stored thumbnail bytes for each one in the same position. Absent references, and
 * references that are not found, stay nullopt in the result. Catalogs are opened through the
 * shared CatalogDatabaseCache and stay open after a batch until they are released.
 */
#include "TestSupport/CatalogFixture.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "CatalogSQLite/CatalogDatabaseCache.hpp"
#include "Operations/ThumbnailFetch.hpp"

#include <gtest/gtest.h>

using TestSupport::bytes;
using ThumbnailFetch::ThumbnailBytes;

namespace {

ThumbRef reference(const std::filesystem::path& catalog, const std::string& id) {
    return ThumbRef{catalog.string(), id};
}

}  // namespace

TEST(ThumbnailFetch, AbsentOrMismatchedListsGiveNothing) {
    TestSupport::TemporaryDirectory directory;
    auto catalog = directory / "a.db";
    CatalogFixture::write(catalog, {.thumbnails = {{"x", bytes("X")}}});
    EXPECT_EQ(ThumbnailFetch::thumbnailBytes(std::nullopt, 0), std::nullopt);
    std::vector<std::optional<ThumbRef>> two{reference(catalog, "x"), reference(catalog, "x")};
    // A count that differs from the list's length gives no result at all, just as a missing list
    // does, and no catalog gets opened.
    EXPECT_EQ(ThumbnailFetch::thumbnailBytes(two, 1), std::nullopt);
    EXPECT_FALSE(CatalogDatabaseCache::shared().contains(catalog.string()));

    // A list of empty references gives a result of the same length with every slot empty.
    std::vector<std::optional<ThumbRef>> none(3);
    auto absent = ThumbnailFetch::thumbnailBytes(none, 3);
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, (std::vector<std::optional<ThumbnailBytes>>(3)));
}

TEST(ThumbnailFetch, FindsEachItemInItsCatalog) {
    TestSupport::TemporaryDirectory directory;
    auto first = directory / "first.db";
    auto second = directory / "second.db";
    CatalogFixture::write(first, {.thumbnails = {{"a", bytes("A")}, {"b", bytes("")}}});
    CatalogFixture::write(second, {.thumbnails = {{"a", bytes("second A")}}});
    std::vector<std::optional<ThumbRef>> thumbs{
        reference(first, "a"),  std::nullopt,          reference(second, "a"), reference(first, "b"),
        reference(first, "a"),  reference(directory / "missing.db", "a"), reference(first, "zzz"),
    };
    auto found = ThumbnailFetch::thumbnailBytes(thumbs, thumbs.size());
    ASSERT_TRUE(found);
    // Bytes stored empty (slot 3), a catalog file that does not exist and an unknown id all come
    // back as nullopt. The same id in two catalogs gives each catalog's own bytes, and a repeated
    // reference is answered again.
    std::vector<std::optional<ThumbnailBytes>> expected{bytes("A"), std::nullopt, bytes("second A"), std::nullopt,
                                                        bytes("A"), std::nullopt, std::nullopt};
    EXPECT_EQ(*found, expected);
    // The catalogs stay open for the next batch until they are released.
    EXPECT_TRUE(CatalogDatabaseCache::shared().release(first.string()));
    EXPECT_TRUE(CatalogDatabaseCache::shared().release(second.string()));
}
