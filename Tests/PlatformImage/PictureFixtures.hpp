// Pictures made by the tests with peer tools (ImageMagick, exiv2, vips) in a temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace PictureFixtures {

// A fresh folder removed again when the test ends.
class Folder {
public:
    Folder() {
        std::random_device device;
        path_ = std::filesystem::temp_directory_path() / ("quillory-pictures-" + std::to_string(device()));
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a peer tool through the shell; the test fails when it does.
inline void run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(status, 0) << command;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG whose header claims width x height but whose pixel data is empty: the shape of a hostile
// file that asks for more memory than it has pixels.
inline std::vector<std::uint8_t> pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto put32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        put32(static_cast<std::uint32_t>(data.size()));
        const std::size_t start = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = start; i < bytes.size(); ++i) {
            crc ^= bytes[i];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        put32(crc ^ 0xFFFFFFFFu);
    };
    std::vector<std::uint8_t> header;
    for (std::uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(value >> shift));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    chunk("IHDR", header);
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return bytes;
}

// A 64 x 48 camera raw in the DNG layout: 16-bit RGGB mosaic data, uncompressed, orientation 6.
// No peer tool writes one, so it is built here, tag by tag.
inline std::vector<std::uint8_t> tinyDNG() {
    constexpr std::uint32_t width = 64, height = 48;
    std::vector<std::uint8_t> out;
    auto put16 = [&](std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(std::uint16_t(v)), put16(std::uint16_t(v >> 16)); };
    struct Tag {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint16_t byte = 1, ascii = 2, shortType = 3, longType = 4, rational = 5, srational = 10;
    const std::uint32_t tagCount = 17;
    const std::uint32_t extra = 8 + 2 + tagCount * 12 + 4;
    const std::uint32_t model = extra, matrix = model + 14, neutral = matrix + 72, pixels = neutral + 24;
    const std::uint32_t pixelBytes = width * height * 2;
    const Tag tags[tagCount] = {
        {254, longType, 1, 0},         {256, longType, 1, width},     {257, longType, 1, height},
        {258, shortType, 1, 16},       {259, shortType, 1, 1},        {262, shortType, 1, 32803},
        {273, longType, 1, pixels},    {274, shortType, 1, 6},        {277, shortType, 1, 1},
        {278, longType, 1, height},    {279, longType, 1, pixelBytes}, {33421, shortType, 2, 2 | (2u << 16)},
        {33422, byte, 4, 0x02010100},  {50706, byte, 4, 0x00000401},  {50708, ascii, 14, model},
        {50721, srational, 9, matrix}, {50728, rational, 3, neutral},
    };
    out.insert(out.end(), {'I', 'I', 42, 0});
    put32(8);
    put16(tagCount);
    for (const auto& t : tags) put16(t.tag), put16(t.type), put32(t.count), put32(t.value);
    put32(0);
    for (char c : std::string_view("Quillory Test\0", 14)) out.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 9; ++i) put32(i % 4 == 0 ? 10000 : 0), put32(10000);  // identity colour matrix
    for (int i = 0; i < 3; ++i) put32(1), put32(1);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t site = (y % 2) * 2 + x % 2;  // red, green, green, blue
            put16(static_cast<std::uint16_t>(site == 0 ? x * 900 : site == 3 ? y * 1200 : 20000));
        }
    return out;
}

}  // namespace PictureFixtures
