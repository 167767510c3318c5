// The count of a JPEG file's auxiliary images: read from its multi-picture index, with every
// offset and count of the index checked against the file.
#include "Platform/Metadata/AuxiliaryImages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Index {
    std::uint32_t listLength = 32;        // bytes of the image list: 16 an image
    std::int64_t secondaryShift = 0;      // added to the true offset of the second image
    std::uint32_t listOffset = 50;        // where the list starts, from the index header
    std::uint16_t entries = 1;
    bool bigEndian = false;
};

void put16(Bytes& bytes, std::uint16_t value, bool big) {
    bytes.push_back(static_cast<std::uint8_t>(big ? value >> 8 : value));
    bytes.push_back(static_cast<std::uint8_t>(big ? value : value >> 8));
}
void put32(Bytes& bytes, std::uint32_t value, bool big) {
    put16(bytes, static_cast<std::uint16_t>(big ? value >> 16 : value), big);
    put16(bytes, static_cast<std::uint16_t>(big ? value : value >> 16), big);
}

// SOI, an APP2 index, an empty scan, EOI, then a second picture's start marker.
Bytes fileWith(const Index& index) {
    const bool big = index.bigEndian;
    Bytes tiff;
    for (char c : std::string(big ? "MM\0*" : "II*\0", 4)) tiff.push_back(static_cast<std::uint8_t>(c));
    put32(tiff, 8, big);
    put16(tiff, index.entries, big);
    for (std::uint16_t i = 0; i < index.entries; ++i) {
        put16(tiff, i + 1 == index.entries ? 0xB002 : 0xB000, big);
        put16(tiff, 7, big);
        put32(tiff, index.listLength, big);
        put32(tiff, index.listOffset, big);
    }
    put32(tiff, 0, big);
    while (tiff.size() < 50) tiff.push_back(0);
    const std::size_t listAt = tiff.size();
    tiff.resize(listAt + 32, 0);
    const std::size_t header = 2 + 2 + 2 + 4;
    const std::size_t secondaryAt = header + tiff.size() + 2;  // after the index and the end marker
    Bytes list;
    put32(list, 0x20030000, big);
    put32(list, 0, big);
    put32(list, 0, big);
    put32(list, 0, big);
    put32(list, 0x00020002, big);
    put32(list, 2, big);
    put32(list, static_cast<std::uint32_t>(static_cast<std::int64_t>(secondaryAt - header) + index.secondaryShift), big);
    put32(list, 0, big);
    std::copy(list.begin(), list.end(), tiff.begin() + static_cast<std::ptrdiff_t>(listAt));

    Bytes file = {0xFF, 0xD8, 0xFF, 0xE2};
    put16(file, static_cast<std::uint16_t>(2 + 4 + tiff.size()), true);
    for (char c : std::string("MPF\0", 4)) file.push_back(static_cast<std::uint8_t>(c));
    file.insert(file.end(), tiff.begin(), tiff.end());
    file.insert(file.end(), {0xFF, 0xD9});
    file.insert(file.end(), {0xFF, 0xD8});
    return file;
}

TEST(AuxiliaryImages, CountsOnlyImagesTheIndexReallyPointsAt) {
    struct Row {
        const char* name;
        Index index;
        std::size_t count;
    } rows[] = {
        {"one auxiliary image", {}, 1},
        {"big-endian index", {.bigEndian = true}, 1},
        {"offset one short", {.secondaryShift = -1}, 0},
        {"offset past the end", {.secondaryShift = 1000}, 0},
        {"offset wrapping around", {.secondaryShift = -100000}, 0},
        {"primary only", {.listLength = 16}, 0},
        {"list length not a multiple of 16", {.listLength = 33}, 0},
        {"list past the index", {.listOffset = 5000}, 0},
        {"more images than the cap", {.listLength = 65 * 16}, 0},
        {"more directory entries than the cap", {.entries = 65}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AuxiliaryImages::count(fileWith(row.index)), row.count);
    }
}

TEST(AuxiliaryImages, FilesWithoutAnIndexHaveNone) {
    const Bytes rows[] = {
        {},
        {0xFF, 0xD8},
        {0x89, 'P', 'N', 'G'},
        {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40},        // a segment longer than the file
        {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xE2},  // the scan comes first
        {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x06, 'M', 'P', 'F', 0},  // an index with no header
    };
    for (const auto& bytes : rows) EXPECT_EQ(AuxiliaryImages::count(bytes), 0u);
}

}  // namespace
