/*
 * Builds PNG files by hand: the signature, then chunks framed by appendChunk with big-endian
 * lengths and zlib CRCs. headerOnly and gradient share rgbHeader, and declaredSize reads the width
 * and height back from the IHDR data.
 */
#include "TestSupport/PNGBytes.hpp"

#include <zlib.h>

namespace PNGBytes {

namespace {

const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void put32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The IHDR data of an 8-bit RGB picture without interlace.
Bytes rgbHeader(std::uint32_t width, std::uint32_t height) {
    Bytes header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    return header;
}

}  // namespace

void appendChunk(Bytes& png, const char* type, const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and data but not the length, so type and data are joined into body
    // first.
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes headerOnly(std::uint32_t width, std::uint32_t height) {
    Bytes png = signature;
    appendChunk(png, "IHDR", rgbHeader(width, height));
    appendChunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});  // an empty zlib stream
    appendChunk(png, "IEND", {});
    return png;
}

Bytes gradient(std::uint32_t width, std::uint32_t height, const std::vector<std::pair<std::string, std::string>>& texts) {
    Bytes png = signature;
    appendChunk(png, "IHDR", rgbHeader(width, height));
    for (const auto& [key, value] : texts) {
        Bytes text(key.begin(), key.end());
        text.push_back(0);
        text.insert(text.end(), value.begin(), value.end());
        appendChunk(png, "tEXt", text);
    }
    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each scanline opens with filter byte 0 (none), so raw holds height × (1 + 3 × width)
        // bytes.
        raw.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x)
            raw.insert(raw.end(), {static_cast<std::uint8_t>(x * 255 / width), static_cast<std::uint8_t>(y), 128});
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

std::pair<std::uint32_t, std::uint32_t> declaredSize(const Bytes& png) {
    auto at = [&](std::size_t offset) {
        return (std::uint32_t{png.at(offset)} << 24) | (std::uint32_t{png.at(offset + 1)} << 16) |
               (std::uint32_t{png.at(offset + 2)} << 8) | png.at(offset + 3);
    };
    // IHDR's width and height sit at offsets 16 and 20, after 8 signature bytes, 4 length bytes
    // and 4 type bytes; at() throws on a shorter buffer.
    return {at(16), at(20)};
}

}  // namespace PNGBytes
