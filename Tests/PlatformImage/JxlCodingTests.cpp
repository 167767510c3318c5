// How a JPEG XL file's picture is coded, read from its head: the fact that decides what libjxl
// holds to decode it whole.
#include "Platform/Image/JxlCoding.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace PlatformImage;
using namespace TestSupport;

TEST(JxlCoding, LossyAndLosslessFilesOfVipsAtEitherDepth) {
    TemporaryDirectory folder;
    const struct {
        const char* name;
        const char* make;  // what vips makes the picture of, before it is saved
        const char* options;
        JxlCoding::Coding expected;
    } rows[] = {
        {"lossy8.jxl", "black", "Q=90", JxlCoding::Coding::transformed},
        {"lossless8.jxl", "black", "lossless", JxlCoding::Coding::modular},
        {"lossy16.jxl", "grey16", "Q=90", JxlCoding::Coding::transformed},
        {"lossless16.jxl", "grey16", "lossless", JxlCoding::Coding::modular},
    };
    run("vips black " + quoted(folder / "black.v") + " 64 48 --bands 3");
    run("vips colourspace " + quoted(folder / "black.v") + " " + quoted(folder / "grey16.v") + " rgb16");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / row.name;
        run("vips copy " + quoted(folder / (std::string(row.make) + ".v")) + " " + quoted(std::filesystem::path(path.string() + "[" + row.options + "]")));
        const Bytes file = readBytes(path);
        auto facts = JxlCoding::read(Files::ByteSource(std::span<const std::uint8_t>(file)));
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->coding, row.expected);
        EXPECT_FALSE(facts->jpegReconstruction);
        // The signature alone, and bytes of another format, tell nothing.
        const Bytes head(file.begin(), file.begin() + 2);
        EXPECT_FALSE(JxlCoding::read(Files::ByteSource(std::span<const std::uint8_t>(head))));
    }
    const Bytes png = bytes("\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(JxlCoding::read(Files::ByteSource(std::span<const std::uint8_t>(png))));
}
