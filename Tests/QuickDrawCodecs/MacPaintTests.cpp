// MacPaint data from pbmtomacp gives back its bitmap.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/MacPaint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

using namespace QuickDraw;
using namespace CodecTesting;

namespace {

TEST(MacPaintCodec, DecodesPbmtomacpOutputToItsBitmap) {
    // 576 × 720 is the MacPaint page, 72 bytes a row, whatever size the picture states (100 × 100
    // below).
    const int width = 576, height = 720;
    Bytes bits;
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width / 8; ++x) {
            // Bands of 10 white rows (bit 0) and 10 black rows give long runs; below them, a
            // gradient in the first 20 bytes and generator noise give literals.
            bits.push_back(y % 50 < 10 ? 0x00 : y % 50 < 20 ? 0xFF : x < 20 ? std::uint8_t(x * 11 + y) : std::uint8_t(random()));
        }
    }
    auto dir = testing::TempDir();
    std::string source = dir + "/macpaint-source.pbm", output = dir + "/macpaint.mac";
    {
        std::ofstream pbm(source, std::ios::binary);
        pbm << "P4\n" << width << " " << height << "\n";
        pbm.write(reinterpret_cast<const char*>(bits.data()), static_cast<std::streamsize>(bits.size()));
    }
    // Runs pbmtomacp through the shell; the test stops unless it exits with 0.
    ASSERT_EQ(std::system(("pbmtomacp '" + source + "' > '" + output + "' 2>/dev/null").c_str()), 0);
    std::ifstream in(output, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 512u);
    Bytes packed(file.begin() + 512, file.end());  // after the file's 512-byte header of patterns

    auto routed = route("PNTG", 100, 100, 1, packed);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.dimensions, (QDDelta{FixedPoint::whole(576), FixedPoint::whole(720)}));
    EXPECT_EQ(meta.rowBytes, 72);
    // A 1-bit picture gets the two-colour table.
    EXPECT_EQ(meta.clut, QDColorTable::palette1());
    EXPECT_EQ(*routed.idsc->data, bits);

    Bytes pairs;
    // Each pair is a PackBits run: 0xB9 is -71, so 72 copies of 0x00, one full row; 719 rows give
    // 51768 of the 51840 bytes.
    for (int i = 0; i < 719; ++i) pairs.insert(pairs.end(), {0xB9, 0x00});
    EXPECT_EQ(route("PNTG", 1, 1, 1, pairs).error, "mismatchedLength(expectedLength: 51840, actualLength: 51768)");
}

}  // namespace
