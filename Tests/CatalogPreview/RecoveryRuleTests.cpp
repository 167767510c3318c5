// The thumbnail rule of a bundle, read from the recovery block of its README.
#include "CatalogPreview/RecoveryRule.hpp"

#include "TestSupport/CatalogPreviewFixtures.hpp"

#include <gtest/gtest.h>

using namespace CatalogPreviewFixtures;

// Without a usable recovery block, the path is Contents/Thumbnails, a shard folder of the id's
// first two characters, and id.webp.
TEST(ThumbnailRule, ReadsTheRecoveryBlockOrFallsBackToTheDefault) {
    const std::string defaultPath = "Contents/Thumbnails/ab/abc123.webp";
    // By these rows, shardLen 0 and 3 are honoured while 9, -1 and a text value fall back to two;
    // only the quillory and quillory-recovery formats are read; an empty thumbnail folder, or a
    // rule with nothing after its dot or no dot at all, leaves the default. A marker line ending
    // in a carriage return, or a fence outside the markers, finds no block. An id no longer than
    // the shard gets no shard folder.
    struct Row {
        const char* name;
        std::optional<std::string> readme;
        std::string id;
        std::string path;
    } rows[] = {
        {"no README", std::nullopt, "abc123", defaultPath},
        {"no block", "# Catalog\n", "abc123", defaultPath},
        {"id as long as the shard", std::nullopt, "ab", "Contents/Thumbnails/ab.webp"},
        {"shardLen 0", readme(R"({"format":"quillory","bundle":{"shardLen":0}})"), "abc123", "Contents/Thumbnails//abc123.webp"},
        {"shardLen 3", readme(R"({"format":"quillory-recovery","bundle":{"shardLen":3}})"), "abc123", "Contents/Thumbnails/abc/abc123.webp"},
        {"shardLen 9", readme(R"({"format":"quillory","bundle":{"shardLen":9}})"), "abc123", defaultPath},
        {"shardLen -1", readme(R"({"format":"quillory","bundle":{"shardLen":-1}})"), "abc123", defaultPath},
        {"shardLen as text", readme(R"({"format":"quillory","bundle":{"shardLen":"3"}})"), "abc123", defaultPath},
        {"folder and rule", readme(R"({"format":"quillory","bundle":{"paths":{"thumbnails":"Thumbs"},"thumbnailRule":"{id}.jpg"}})"), "abc123",
         "Thumbs/ab/abc123.jpg"},
        {"empty folder", readme(R"({"format":"quillory","bundle":{"paths":{"thumbnails":""}}})"), "abc123", defaultPath},
        {"rule ending in a dot", readme(R"({"format":"quillory","bundle":{"thumbnailRule":"{id}."}})"), "abc123", defaultPath},
        {"rule without a dot", readme(R"({"format":"quillory","bundle":{"thumbnailRule":"{id}"}})"), "abc123", defaultPath},
        {"another format", readme(R"({"format":"quillory-backup","bundle":{"shardLen":3}})"), "abc123", defaultPath},
        {"bundle not an object", readme(R"({"format":"quillory","bundle":3})"), "abc123", defaultPath},
        {"block not JSON", readme("shardLen: 3"), "abc123", defaultPath},
        {"marker with a carriage return",
         "<!-- quillory:recovery -->\r\n```json\n{\"format\":\"quillory\",\"bundle\":{\"shardLen\":3}}\n```\n<!-- /quillory:recovery -->\n", "abc123",
         defaultPath},
        {"fence outside the markers", "```json\n{}\n```\n<!-- quillory:recovery -->\n<!-- /quillory:recovery -->\n", "abc123", defaultPath},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // read takes the README text or nothing, and relativePath builds the id's path from
        // whatever rule it yields.
        EXPECT_EQ(ThumbnailRule::read(row.readme).relativePath(row.id), row.path);
    }
}
