// The texts the file operations read before touching anything: device and inode numbers of
// "path", and the image-property keys of "writeMetadata".
#include "Operations/MetadataWrite.hpp"
#include "Operations/OriginalPath.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OriginalPath, ReadsDeviceAndInodeNumbers) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> device;
        std::optional<std::uint64_t> inode;
    } rows[] = {
        {"2049", 2049, 2049},
        {"+0002049", 2049, 2049},
        {"0", 0, std::nullopt},          // inode 0 names no file
        {"-0", 0, std::nullopt},         // a minus sign is no inode's
        {"-1", std::nullopt, std::nullopt},
        {"9223372036854775807", INT64_MAX, 9223372036854775807u},
        {"9223372036854775808", std::nullopt, 9223372036854775808u},  // past a signed device
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt},
        {" 12", std::nullopt, std::nullopt},
        {"12 ", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(OriginalPath::parseDevice(row.text), row.device);
        EXPECT_EQ(OriginalPath::parseInode(row.text), row.inode);
    }
}

TEST(MetadataWrite, SplitsImagePropertyKeys) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    struct Row {
        const char* key;
        Split split;
    } rows[] = {
        {"{IPTC}.Keywords", Split({"{IPTC}", "Keywords"})},
        {"{Exif}.a", Split({"{Exif}", "a"})},
        // The group ends at the first closing brace; the name may hold full stops and braces.
        {"{GPS}.Dest.Latitude", Split({"{GPS}", "Dest.Latitude"})},
        {"{A}.b}c", Split({"{A}", "b}c"})},
        {"{}.x", Split({"{}", "x"})},
        {"IPTC.Keywords", std::nullopt},
        {"{IPTC.Keywords", std::nullopt},
        {"{IPTC}.", std::nullopt},
        {"{IPTC}", std::nullopt},
        {"{IPTC}Keywords", std::nullopt},
        {"{IPTC}:Keywords", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(MetadataWrite::property(row.key), row.split);
    }
}

}  // namespace
