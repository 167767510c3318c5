// How a JPEG XL file's picture is coded, read from its head: the fact that decides what libjxl
// holds to decode it whole.
#include "Platform/Image/JxlCoding.hpp"
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/JpegXLTranscode.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace PlatformImage;
using namespace TestSupport;

namespace {

// The types of a container's top-level boxes, in order.
std::string boxTypes(const Bytes& file) {
    std::string types;
    for (std::size_t at = 0; at + 8 <= file.size();) {
        const std::size_t size = std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
        types += std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4), file.begin() + static_cast<std::ptrdiff_t>(at + 8)) + ",";
        if (size < 8) break;
        at += size;
    }
    return types;
}

std::optional<JxlCoding::Facts> readFacts(const Bytes& file) {
    return JxlCoding::read(Files::ByteSource(std::span<const std::uint8_t>(file)));
}

}  // namespace

TEST(JxlCoding, FilesOfVipsAndOfLibjxlsTranscodingAtEitherDepth) {
    TemporaryDirectory folder;
    const struct {
        const char* name;
        const char* make;  // what vips makes the picture of, before it is saved
        const char* options;
        JxlCoding::Coding expected;
    } rows[] = {
        {"lossy8.jxl", "noise", "Q=90", JxlCoding::Coding::xyb},
        {"lossless8.jxl", "noise", "lossless", JxlCoding::Coding::original},
        {"lossy16.jxl", "grey16", "Q=90", JxlCoding::Coding::xyb},
        {"lossless16.jxl", "grey16", "lossless", JxlCoding::Coding::original},
        {"recompressed.jxl", "noise", "", JxlCoding::Coding::recompressed},
    };
    run("vips black " + quoted(folder / "black.v") + " 64 48 --bands 3");
    run("vips gaussnoise " + quoted(folder / "grey.v") + " 64 48");
    const std::string grey = (folder / "grey.v").string();
    run("vips bandjoin " + quoted(std::filesystem::path(grey + " " + grey + " " + grey)) + " " + quoted(folder / "joined.v"));
    run("vips cast " + quoted(folder / "joined.v") + " " + quoted(folder / "noise.v") + " uchar");
    run("vips colourspace " + quoted(folder / "black.v") + " " + quoted(folder / "grey16.v") + " rgb16");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / row.name;
        Bytes file;
        if (row.expected == JxlCoding::Coding::recompressed) {
            // libjxl writes the codestream's head before the reconstruction box: the basic facts
            // come first and say the picture keeps its own colour, as a lossless one does.
            run("vips copy " + quoted(folder / "noise.v") + " " + quoted(folder / "photo.jpg[Q=85]"));
            file = recompressedJpeg(readBytes(folder / "photo.jpg"));
            ASSERT_FALSE(file.empty());
            const std::string types = boxTypes(file);
            ASSERT_LT(types.find("jxlp"), types.find("jbrd")) << types;
        } else {
            run("vips copy " + quoted(folder / (std::string(row.make) + ".v")) + " " + quoted(std::filesystem::path(path.string() + "[" + row.options + "]")));
            file = readBytes(path);
        }
        auto facts = readFacts(file);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->coding, row.expected);
        EXPECT_EQ(facts->jpegReconstruction, row.expected == JxlCoding::Coding::recompressed);
        // The signature alone, and bytes of another format, tell nothing.
        const Bytes head(file.begin(), file.begin() + 2);
        EXPECT_FALSE(readFacts(head));
    }
    const Bytes png = bytes("\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(readFacts(png));
}

// The walk for the reconstruction box stops at a box that runs past the file, and at the cap on
// boxes; a box size of 0 (to the end) and of 64 bits read as sizes.
TEST(JxlCoding, TheReconstructionBoxIsLookedForWithinTheContainersBounds) {
    TemporaryDirectory folder;
    run("vips black " + quoted(folder / "photo.jpg") + " 32 24 --bands 3");
    const Bytes file = recompressedJpeg(readBytes(folder / "photo.jpg"));
    ASSERT_FALSE(file.empty());
    // Where the codestream's last box ends and the reconstruction box starts.
    const std::string types = boxTypes(file);
    std::size_t jbrd = 0;
    for (std::size_t at = 0; at + 8 <= file.size();) {
        if (std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4), file.begin() + static_cast<std::ptrdiff_t>(at + 8)) == "jbrd") {
            jbrd = at;
            break;
        }
        at += std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
    }
    ASSERT_GT(jbrd, 0u) << types;
    const auto withBoxes = [&](const Bytes& inserted, const Bytes& reconstruction) {
        Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(jbrd));
        out.insert(out.end(), inserted.begin(), inserted.end());
        out.insert(out.end(), reconstruction.begin(), reconstruction.end());
        return out;
    };
    const Bytes box(file.begin() + static_cast<std::ptrdiff_t>(jbrd), file.end());
    Bytes toTheEnd = box;
    std::fill_n(toTheEnd.begin(), 4, 0);
    Bytes wide = {0, 0, 0, 1, 'j', 'b', 'r', 'd', 0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t wideSize = box.size() + 8;
    for (int i = 0; i < 4; ++i) wide[15 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(wideSize >> (8 * i));
    wide.insert(wide.end(), box.begin() + 8, box.end());
    Bytes pastTheEnd = {0, 0, 0x10, 0, 'f', 'r', 'e', 'e'};
    Bytes padding;
    for (std::size_t i = 0; i < JxlCoding::maxBoxes; ++i) padding.insert(padding.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    const struct {
        const char* name;
        Bytes file;
        bool reconstruction;
    } rows[] = {
        {"sized", withBoxes({}, box), true},
        {"to the end", withBoxes({}, toTheEnd), true},
        {"64-bit size", withBoxes({}, wide), true},
        {"after a box past the end", withBoxes(pastTheEnd, box), false},
        {"past the cap on boxes", withBoxes(padding, box), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto facts = readFacts(row.file);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->jpegReconstruction, row.reconstruction);
        EXPECT_EQ(facts->coding, row.reconstruction ? JxlCoding::Coding::recompressed : JxlCoding::Coding::original);
    }
}
