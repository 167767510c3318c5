// The one random-access source: a file and the same bytes in memory read alike, at the end, past
// it and across it; a file cut since it was opened reads shorter, never more than it holds.
#include "Platform/Files/ByteSource.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteSource, AFileAndItsBytesReadAlike) {
    TestSupport::TemporaryDirectory directory;
    Bytes bytes(100);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    const auto path = directory.path() / "hundred";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto file = Files::BoundedFile::open(path.string(), 10);
    ASSERT_TRUE(file);

    std::vector<std::unique_ptr<Files::ByteSource>> sources;
    sources.push_back(std::make_unique<Files::ByteSource>(std::span<const std::uint8_t>(bytes)));
    sources.push_back(std::make_unique<Files::ByteSource>(Bytes(bytes)));
    // The file's cap bounds whole reads of it, not the reads of a walk through it.
    sources.push_back(std::make_unique<Files::ByteSource>(*file));
    struct Row {
        std::uint64_t offset;
        std::size_t count;
        std::size_t got;
    };
    const Row rows[] = {
        {0, 4, 4}, {96, 4, 4}, {98, 4, 2}, {100, 4, 0}, {1u << 20, 4, 0}, {~std::uint64_t{0} - 1, 4, 0}, {0, 0, 0}, {0, 200, 100},
    };
    for (const auto& source : sources) {
        EXPECT_EQ(source->size(), 100u);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "at " << row.offset << " count " << row.count);
            const Bytes read = source->read(row.offset, row.count);
            ASSERT_EQ(read.size(), row.got);
            if (row.got) {
                EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes.begin() + static_cast<std::ptrdiff_t>(row.offset)));
            }
            std::uint8_t buffer[200] = {};
            EXPECT_EQ(source->readInto(row.offset, buffer, std::min<std::size_t>(row.count, sizeof buffer)), row.got);
        }
        EXPECT_EQ(source->uint32At(0), 0x01020304u);
        EXPECT_EQ(source->uint32At(0, ByteOrder::little), 0x04030201u);
        EXPECT_FALSE(source->uint32At(97));
    }
    EXPECT_TRUE(sources[0]->inMemory());
    EXPECT_FALSE(sources[2]->inMemory());

    // Cut to 50 bytes after opening: the source keeps its size, and reads what is there.
    std::filesystem::resize_file(path, 50);
    EXPECT_EQ(sources[2]->read(40, 20).size(), 10u);
    EXPECT_TRUE(sources[2]->read(60, 10).empty());
}

TEST(ByteSource, OwnedBytesMoveWithTheSource) {
    Files::ByteSource first(Bytes{9, 8, 7});
    const Files::ByteSource moved(std::move(first));
    EXPECT_EQ(moved.read(0, 3), (Bytes{9, 8, 7}));
}

}  // namespace
