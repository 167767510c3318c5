/*
 * Produces inputs for catalog preview tests: one-colour PNG and WebP images, a tiny GIF,
 * hand-assembled zip archives, bundle folders, and the README and record text placed in them. The
 * image helpers fill an RGBA buffer and pass it to an encoder, while ZipBuilder writes every
 * header byte itself so that each field can be bent on request.
 */
#include "TestSupport/CatalogPreviewFixtures.hpp"

#include "Platform/Graphics/BitmapContext.hpp"
#include "TestSupport/Deflate.hpp"

#include <webp/encode.h>
#include <zlib.h>

namespace CatalogPreviewFixtures {

namespace {

// Little-endian writers for zip fields: put32 and put64 are each built from two halves of the next
// smaller width, low half first.
void put16(Bytes& out, std::uint16_t value) { out.insert(out.end(), {std::uint8_t(value), std::uint8_t(value >> 8)}); }
void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}
void put64(Bytes& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace

Bytes solidPNG(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    PlatformGraphics::Bitmap bitmap{width, height, {}};
    // Appends red, green, blue and 255 per pixel, so a 3 × 2 image holds 24 bytes of opaque RGBA.
    for (int i = 0; i < width * height; ++i) bitmap.pixels.insert(bitmap.pixels.end(), {red, green, blue, 255});
    return *PlatformGraphics::encodePNG(bitmap);
}

Bytes gif(int screenWidth, int screenHeight, int frameWidth, int frameHeight) {
    auto little = [](Bytes& out, int value) {
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    Bytes out = bytes("GIF89a");
    little(out, screenWidth);
    little(out, screenHeight);
    out.insert(out.end(), {0x80, 0, 0, 255, 0, 0, 0, 0, 255, 0x2C});
    // The frame sits at left 0, top 0 and takes its own width and height, which may be far larger
    // than the screen.
    for (int value : {0, 0, frameWidth, frameHeight}) little(out, value);
    out.insert(out.end(), {0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return out;
}

Bytes solidWebP(int width, int height, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    std::uint8_t* output = nullptr;
    // Stride is width × 4 for RGBA; libwebp allocates output, which is copied into the returned
    // vector before WebPFree releases it.
    std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output);
    Bytes webp(output, output + size);
    WebPFree(output);
    return webp;
}

Bytes lossyWebP(int width, int height, std::array<std::uint8_t, 4> rgba, bool noisy) {
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // A fixed seed gives the same noise on every run, so encoded sizes and decoded pixels repeat.
    std::uint32_t seed = 7;
    for (int i = 0; i < width * height; ++i)
        for (std::size_t c = 0; c < 4; ++c) {
            seed = seed * 1664525 + 1013904223;  // a linear congruential generator
            // Only the three colour channels take noise; alpha always keeps rgba[3]. The generator
            // still steps on alpha samples, so each pixel uses four draws.
            pixels.push_back(noisy && c < 3 ? static_cast<std::uint8_t>(seed >> 24) : rgba[c]);
        }
    std::uint8_t* output = nullptr;
    std::size_t size = WebPEncodeRGBA(pixels.data(), width, height, width * 4, 75, &output);
    Bytes webp(output, output + size);
    WebPFree(output);
    return webp;
}

Bytes ZipBuilder::build(const std::vector<ZipItem>& items, const ZipOptions& options) {
    Bytes out;
    Bytes central;
    for (const ZipItem& item : items) {
        Bytes stored = item.deflated ? TestSupport::deflateRaw(item.data) : item.data;
        // The CRC is taken over the uncompressed data, whichever form is stored.
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, item.data.data(), static_cast<uInt>(item.data.size())));
        std::uint64_t offset = out.size();
        // declaredSize changes only the recorded uncompressed size; the stored bytes and the CRC
        // still come from the real data, so the header disagrees with what decompression yields.
        std::uint32_t uncompressed = item.declaredSize.value_or(static_cast<std::uint32_t>(item.data.size()));
        std::uint16_t method = item.deflated ? 8 : 0;

        put32(out, 0x04034B50);
        put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
        put32(out, crc), put32(out, static_cast<std::uint32_t>(stored.size())), put32(out, uncompressed);
        put16(out, static_cast<std::uint16_t>(item.name.size())), put16(out, 0);
        out.insert(out.end(), item.name.begin(), item.name.end());
        out.insert(out.end(), stored.begin(), stored.end());

        Bytes extra;
        // The zip64 extra field carries the real sizes and offset in 64 bits, while the central
        // record's 32-bit size and offset fields below are written as 0xFFFFFFFF.
        if (options.zip64) {
            put16(extra, 0x0001), put16(extra, 24);
            put64(extra, uncompressed), put64(extra, stored.size()), put64(extra, offset);
        }
        // A damaged record loses only its signature and keeps its length, so the records after it
        // and the end records stay where expected.
        put32(central, item.damagedCentralRecord ? 0xDEADBEEF : 0x02014B50);
        put16(central, 45), put16(central, 45), put16(central, 0), put16(central, method), put16(central, 0), put16(central, 0);
        put32(central, crc);
        put32(central, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored.size()));
        put32(central, options.zip64 ? 0xFFFFFFFF : uncompressed);
        put16(central, static_cast<std::uint16_t>(item.name.size())), put16(central, static_cast<std::uint16_t>(extra.size())), put16(central, 0);
        put16(central, 0), put16(central, 0), put32(central, 0);
        put32(central, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        central.insert(central.end(), item.name.begin(), item.name.end());
        central.insert(central.end(), extra.begin(), extra.end());
    }
    std::uint64_t centralOffset = out.size();
    out.insert(out.end(), central.begin(), central.end());
    // Under zip64, a 64-bit end record holding the counts, the directory size and the directory
    // offset follows the directory; the locator pointing back at it is written only when
    // zip64Locator is set.
    if (options.zip64) {
        std::uint64_t recordOffset = out.size();
        put32(out, 0x06064B50), put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
        put64(out, items.size()), put64(out, items.size()), put64(out, central.size()), put64(out, centralOffset);
        if (options.zip64Locator) put32(out, 0x07064B50), put32(out, 0), put64(out, recordOffset), put32(out, 1);
    }
    put32(out, 0x06054B50), put16(out, 0), put16(out, 0);
    put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint16_t>(items.size()));
    put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint16_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(centralOffset));
    put16(out, static_cast<std::uint16_t>(options.comment.size()));
    out.insert(out.end(), options.comment.begin(), options.comment.end());
    return out;
}

void writeBundle(const std::filesystem::path& root, const std::vector<std::pair<std::string, Bytes>>& files) {
    std::filesystem::create_directories(root);
    for (const auto& [name, data] : files) writeBytes(root / name, data);
}

std::string readme(const std::string& block) {
    return "# Catalog\n\nSome words.\n\n<!-- quillory:recovery -->\nHow to recover:\n```json\n" + block + "\n```\n<!-- /quillory:recovery -->\n";
}

std::string records(const std::vector<std::string>& ids) {
    std::string text;
    // Each id becomes one line holding one JSON object, e.g. {"kind":"image","thumbId":"a"} for id
    // a.
    for (const std::string& id : ids) text += "{\"kind\":\"image\",\"thumbId\":\"" + id + "\"}\n";
    return text;
}

}  // namespace CatalogPreviewFixtures
