// Catalog bundles, zip archives and thumbnails made by the tests.
#pragma once
#include "TestSupport/CatalogFixture.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CatalogPreviewFixtures {

using TestSupport::Bytes;
using TestSupport::bytes;
using TestSupport::TemporaryDirectory;
using TestSupport::writeBytes;
using TestSupport::writeText;

// A PNG of one opaque colour.
Bytes solidPNG(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// A WebP of one colour, lossless so the colour comes back exactly.
Bytes solidWebP(int width, int height, std::array<std::uint8_t, 4> rgba);

// A lossy WebP, as catalogs store thumbnails: of one colour, or of noise in every pixel, which
// takes bytes in every row. An alpha below 255 gives it an alpha plane.
Bytes lossyWebP(int width, int height, std::array<std::uint8_t, 4> rgba, bool noisy = false);

// A GIF of two colours (red, blue) whose one frame is red: a few bytes of LZW (clear, one pixel,
// end) stand for every pixel of the frame. A frame far larger than its screen is what a fuzzer
// made: the whole frame is built before anything is scaled.
Bytes gif(int screenWidth, int screenHeight, int frameWidth, int frameHeight);

struct ZipItem {
    std::string name;
    Bytes data;
    bool deflated = false;
    std::optional<std::uint32_t> declaredSize{};  // an uncompressed size that lies
    bool damagedCentralRecord = false;
};

struct ZipOptions {
    bool zip64 = false;
    bool zip64Locator = true;
    std::string comment{};
};

// Zip archives written entry by entry, with the damage a test asks for.
struct ZipBuilder {
    static Bytes build(const std::vector<ZipItem>& items, const ZipOptions& options = {});
};

// The files of a bundle, relative to its root, as one test wants them.
void writeBundle(const std::filesystem::path& root, const std::vector<std::pair<std::string, Bytes>>& files);

// A README whose recovery block holds `block`.
std::string readme(const std::string& block);

// A record stream of one image record for each id.
std::string records(const std::vector<std::string>& ids);

}  // namespace CatalogPreviewFixtures
