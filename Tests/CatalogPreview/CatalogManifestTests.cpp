// The name and counts of a catalog's manifest.json.
#include "CatalogPreview/CatalogManifest.hpp"

#include "TestSupport/CatalogPreviewFixtures.hpp"

#include <gtest/gtest.h>

using namespace CatalogPreviewFixtures;

TEST(CatalogManifest, NameAndCounts) {
    struct Row {
        const char* json;
        std::string name;
        std::int64_t images;
        std::int64_t sections;
    } rows[] = {
        {R"({"name":"Trip","imageCount":12,"sections":[{},{},{}]})", "Trip", 12, 3},
        {R"({"imageCount":12.0})", "Fallback", 12, 0},
        {R"({"name":"","imageCount":12.5,"sections":{}})", "", 0, 0},
        {R"({"name":7,"imageCount":"12","sections":"three"})", "Fallback", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        auto manifest = CatalogManifest::parse(bytes(row.json), "Fallback");
        ASSERT_TRUE(manifest.ok());
        EXPECT_EQ(manifest->name, row.name);
        EXPECT_EQ(manifest->imageCount, row.images);
        EXPECT_EQ(manifest->sectionCount, row.sections);
    }
    // Any input that is not a JSON object fails with the same manifest message: an array, text cut
    // inside a value, empty bytes, or a bare string.
    for (const char* broken : {"[1,2]", "{\"name\":", "", "\"Trip\""}) {
        SCOPED_TRACE(broken);
        auto manifest = CatalogManifest::parse(bytes(broken), "Fallback");
        ASSERT_FALSE(manifest.ok());
        EXPECT_EQ(manifest.error().description(), "the catalog's manifest.json couldn't be read");
    }
}
