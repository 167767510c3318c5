// The thumbnail ids of a catalog's record stream.
#include "CatalogPreview/RecordStream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(RecordStream, TakesUsableThumbIdsUpToTheLimit) {
    std::vector<std::string> lines{
        R"({"thumbId":"a"})", "not json", R"({"thumbId":""})", R"({"thumbId":5})", R"(["thumbId"])", R"({"other":"x"})",
        "{\"thumbId\":\"b\"}\r", R"({"thumbId":"a"})", R"({"thumbId":"c"})",
    };
    // Only object lines whose thumbId is a non-empty string count; duplicates and order are kept,
    // and a trailing carriage return still parses, so four ids come back under a limit of 24.
    EXPECT_EQ(RecordStream::thumbIds(lines, 24), (std::vector<std::string>{"a", "b", "a", "c"}));
    // The limit cuts the list after the first two usable ids.
    EXPECT_EQ(RecordStream::thumbIds(lines, 2), (std::vector<std::string>{"a", "b"}));
}
