/*
 * Checks how a stereo picture is narrowed to one eye: frame-packed layouts, HEIF stereo groups,
 * JPS descriptors and multi-picture files each yield an optional Stereo::Eye. The eye carries an
 * image index, a window of that image, a stretch and a map of facts. Fixtures are made with
 * ImageMagick's convert run through the shell and with StereoFixtures, which adds descriptor or
 * MPF segments to JPEG bytes. The JPS and MPO tests then decode the written file through
 * ImageDecoder and sample one pixel to see which eye was shown. They also check that the decoded
 * properties hold a {Stereo} map exactly when an eye was found.
 */
#include "Decoding/Stereo.hpp"

#include "Decoding/ImageDecoder.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/StereoFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

namespace {

using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::readBytes;
using TestSupport::run;
using TestSupport::writeBytes;
using Bytes = std::vector<std::uint8_t>;

using StereoFixtures::jpsDescriptor;
using StereoFixtures::mpfSegment;
using StereoFixtures::withSegment;

// Two disparity images (left red, right blue) whose individual numbers are given; 0 leaves a
// number out.
Bytes stereoMPO(const TemporaryDirectory& folder, std::uint32_t firstNumber, std::uint32_t secondNumber) {
    // Each eye is one flat colour, so any single pixel of the decoded result tells which of the
    // two images was chosen.
    run("convert -size 64x48 xc:red " + quoted(folder / "left.jpg"));
    run("convert -size 64x48 xc:blue " + quoted(folder / "right.jpg"));
    return StereoFixtures::stereoPair(readBytes(folder / "left.jpg"), readBytes(folder / "right.jpg"), firstNumber, secondNumber);
}

// The pixel a quarter of the way across, half way down: inside the left half of a whole frame.
const std::uint8_t* leftQuarter(const PlatformImage::Picture& picture) {
    // The offset is the row start plus x times the bytes per pixel; at 3 bytes per pixel, x = 50
    // is byte 150. Callers compare only the first byte of that pixel.
    return picture.row(picture.height() / 2) + static_cast<std::size_t>(picture.width() / 4) * picture.format().bytesPerPixel();
}

// A window is x, y, width, height as fractions of the frame. When the left eye comes second it
// lies in the right or bottom half; when it comes first it lies in the left half. A "mono" layout
// gives no eye. The Source fact is the packing's own source when it has one and "st3d" when it has
// none.
TEST(Stereo, PackedFramesShowTheLeftEye) {
    struct Row {
        const char* name;
        FramePacking packing;
        std::optional<Stereo::Window> window;
        const char* source;
    };
    const Row rows[] = {
        {"side by side, right first", {"side-by-side", false, std::nullopt}, Stereo::Window{0.5, 0, 0.5, 1}, "st3d"},
        {"side by side, left first", {"side-by-side", true, "host"}, Stereo::Window{0, 0, 0.5, 1}, "host"},
        {"top and bottom, right first", {"top-bottom", false, std::nullopt}, Stereo::Window{0, 0.5, 1, 0.5}, "st3d"},
        {"unknown layout", {"mono", true, std::nullopt}, std::nullopt, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto eye = Stereo::framePacked(row.packing);
        // An ASSERT here ends the whole test, not just this row; a row that rightly expects no eye
        // moves on to the next row.
        ASSERT_EQ(eye.has_value(), row.window.has_value());
        if (!eye) continue;
        EXPECT_EQ(eye->window, *row.window);
        // Every row expects image 0, because a frame-packed eye is a window inside the one image.
        EXPECT_EQ(eye->index, 0u);
        EXPECT_EQ(*eye->facts.at("Source").as<std::string>(), row.source);
        EXPECT_EQ(*eye->facts.at("Kind").as<std::string>(), "frame-packed");
        EXPECT_EQ(*eye->facts.at("LeftFirst").as<bool>(), row.packing.leftFirst);
    }
}

// The third and fourth Eye fields act as horizontal and vertical stretch, applied after the
// window. With the half window and a stretch of 2, 4000 x 0.5 x 2 gives 4000; without the stretch
// the width halves to 2000. A default Eye keeps the full size.
TEST(Stereo, EyeSizeAndAnnotation) {
    Stereo::Eye stretched{0, {0, 0, 0.5, 1}, 2, 1, {}};
    Stereo::Eye halved{0, {0, 0, 0.5, 1}, 1, 1, {{"Kind", "jps"}}};
    EXPECT_EQ(stretched.size(4000, 2000), (Stereo::Size{4000, 2000}));
    EXPECT_EQ(halved.size(4000, 2000), (Stereo::Size{2000, 2000}));
    EXPECT_EQ(Stereo::Eye{}.size(4000, 2000), (Stereo::Size{4000, 2000}));
    // A window of 0.0001 of 10 pixels is 0.001 pixel, which still gives 1 pixel, not 0.
    EXPECT_EQ((Stereo::Eye{0, {0, 0, 0.0001, 1}, 1, 1, {}}.size(10, 10)), (Stereo::Size{1, 10}));

    // annotate rewrites PixelWidth to the eye's width (2000) and leaves other keys as they are. It
    // stores the full size together with the eye's facts under {Stereo}.
    PropertyMap annotated = halved.annotate({{"PixelWidth", std::int64_t{4000}}, {"PixelHeight", std::int64_t{2000}}, {"Other", "kept"}});
    EXPECT_EQ(*annotated.at("PixelWidth").as<std::int64_t>(), 2000);
    EXPECT_EQ(*annotated.at("Other").as<std::string>(), "kept");
    const auto& facts = *annotated.at("{Stereo}").as<PropertyMap>();
    EXPECT_EQ(*facts.at("FullWidth").as<std::int64_t>(), 4000);
    EXPECT_EQ(*facts.at("FullHeight").as<std::int64_t>(), 2000);
    EXPECT_EQ(*facts.at("Kind").as<std::string>(), "jps");
    // A unit eye keeps the size and gets the facts alone.
    PropertyMap unit = Stereo::Eye{}.annotate({{"PixelWidth", std::int64_t{4000}}});
    EXPECT_EQ(*unit.at("PixelWidth").as<std::int64_t>(), 4000);
    EXPECT_TRUE(unit.at("{Stereo}").as<PropertyMap>()->empty());
}

// heifPair takes group entries and an image count. A StereoPair group needs a left and a right
// index that differ and are both below the count: (1, 1) and (0, 3) with a count of 3 fail. Groups
// of other types are skipped. The eye is the left index (2 here) with a unit window.
TEST(Stereo, HEIFPairsNeedTwoDistinctIndexesInRange) {
    auto group = [](double left, double right) {
        return PropertyValue(PropertyMap{{"GroupType", "StereoPair"}, {"StereoPairLeftImageIndex", left},
                                         {"StereoPairRightImageIndex", right}});
    };
    EXPECT_FALSE(Stereo::heifPair({group(1, 1)}, 3));
    EXPECT_FALSE(Stereo::heifPair({group(0, 3)}, 3));
    auto eye = Stereo::heifPair({PropertyValue(PropertyMap{{"GroupType", "Other"}}), group(2, 1)}, 3);
    ASSERT_TRUE(eye);
    EXPECT_EQ(eye->index, 2u);
    EXPECT_TRUE(eye->isUnit());
    EXPECT_EQ(*eye->facts.at("Kind").as<std::string>(), "spatial-photo");
}

// jps reads a descriptor from an APP3 (0xE3) segment, and otherwise looks at a .JPS extension.
// With the first row's descriptor, decoding gives the left half stretched 2 across: 200 x 100 and
// red. The second row gives the right half unstretched: 100 x 100 and blue. The anaglyph row keeps
// the whole frame. A descriptor that is too short, or none at all, in a .JPS file means the right
// half. A plain .jpg with no descriptor has no eye.
TEST(Stereo, JPSDescriptorsAndTheExtension) {
    TemporaryDirectory folder;
    auto plain = folder / "plain.jpg";
    // Left half red, right half blue.
    run("convert -size 100x100 xc:red -size 100x100 xc:blue +append " + quoted(plain));
    const Bytes jpeg = readBytes(plain);
    struct Row {
        const char* name;
        Bytes bytes;
        const char* file;
        std::optional<Stereo::Window> window;
        double stretchX;
        std::pair<int, int> size;
        bool red;
    };
    const Row rows[] = {
        {"half width, left first", withSegment(jpeg, 0xE3, jpsDescriptor(0x06, 2)), "a.jpg", Stereo::Window{0, 0, 0.5, 1}, 2, {200, 100}, true},
        {"right first", withSegment(jpeg, 0xE3, jpsDescriptor(0x00, 2)), "b.jpg", Stereo::Window{0.5, 0, 0.5, 1}, 1, {100, 100}, false},
        {"anaglyph shows both", withSegment(jpeg, 0xE3, jpsDescriptor(0x00, 4)), "c.jpg", Stereo::Window{}, 1, {200, 100}, true},
        {"short block is no descriptor", withSegment(jpeg, 0xE3, jpsDescriptor(0x06, 2, 3)), "d.JPS", Stereo::Window{0.5, 0, 0.5, 1}, 1, {100, 100}, false},
        {"extension alone", jpeg, "e.JPS", Stereo::Window{0.5, 0, 0.5, 1}, 1, {100, 100}, false},
        {"no stereo", jpeg, "f.jpg", std::nullopt, 1, {200, 100}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto path = folder / row.file;
        writeBytes(path, row.bytes);
        auto eye = Stereo::jps(row.bytes, path);
        ASSERT_EQ(eye.has_value(), row.window.has_value());
        if (eye) {
            EXPECT_EQ(eye->window, *row.window);
            EXPECT_EQ(eye->stretchX, row.stretchX);
        }
        auto decoded = ImageDecoder::decode(path, 512, std::nullopt, std::nullopt);
        ASSERT_TRUE(decoded);
        EXPECT_EQ((std::pair{decoded->picture.width(), decoded->picture.height()}), row.size);
        EXPECT_EQ(leftQuarter(decoded->picture)[0] > 128, row.red);
        // {Stereo} appears in the decoded properties exactly when jps found an eye.
        EXPECT_EQ(decoded->properties.count("{Stereo}"), eye ? 1u : 0u);
    }
}

// mpo shows the image whose individual number is 1. With numbers 2 and 1 that is the second image,
// which is blue; with 1 and 2 it is the first. When neither image is numbered it falls back to
// index 0. Views counts the entries mpEntries read.
TEST(Stereo, MultiPictureFilesShowTheImageNumberedOne) {
    TemporaryDirectory folder;
    struct Row {
        const char* name;
        std::uint32_t first, second;
        std::size_t index;
        bool red;
    };
    const Row rows[] = {
        {"numbered 2 and 1", 2, 1, 1, false},
        {"numbered 1 and 2", 1, 2, 0, true},
        {"numbers unreadable", 0, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto path = folder / "pair.mpo";
        writeBytes(path, stereoMPO(folder, row.first, row.second));
        auto entries = Stereo::mpEntries(readBytes(path));
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 2u);
        // The whole file is passed to mpo as its head.
        Bytes head = readBytes(path);
        auto eye = Stereo::mpo(head, path);
        ASSERT_TRUE(eye);
        EXPECT_EQ(eye->index, row.index);
        EXPECT_EQ(*eye->facts.at("Views").as<std::int64_t>(), 2);
        auto decoded = ImageDecoder::decode(path, 512, std::nullopt, std::nullopt);
        ASSERT_TRUE(decoded) << description(decoded.error());
        EXPECT_EQ(leftQuarter(decoded->picture)[0] > 128, row.red);
        EXPECT_EQ(*decoded->properties.at("{Stereo}").as<PropertyMap>()->at("Index").as<std::int64_t>(),
                  static_cast<std::int64_t>(row.index));
        // The whole frame is the first image, whatever the eye.
        auto whole = ImageDecoder::decode(path, 512, std::nullopt, std::nullopt, {.frame = ImageDecoder::Frame::whole});
        ASSERT_TRUE(whole);
        EXPECT_GT(leftQuarter(whole->picture)[0], 128);
    }
}

// reachesPicture reports whether the head bytes get as far as picture data. Bytes that are not
// JPEG, such as a PNG signature, count as reached. A JPEG counts as reached once a start-of-scan
// marker (0xFFDA) is found inside the bytes.
TEST(Stereo, MalformedHeadsHaveNoEye) {
    EXPECT_TRUE(Stereo::reachesPicture(Bytes{0x89, 'P', 'N', 'G'}));
    // A segment that claims to run past the bytes at hand has not reached the picture.
    EXPECT_FALSE(Stereo::reachesPicture(Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_TRUE(Stereo::reachesPicture(Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 4, 0, 0}));
    // An index whose entry list lies beyond the bytes, and one of too many directory entries.
    Bytes outside = withSegment({0xFF, 0xD8, 0xFF, 0xD9}, 0xE2, mpfSegment({{0xB002, 7, 32, 4000}}, 0, {}));
    EXPECT_FALSE(Stereo::mpEntries(outside));
    Bytes crowded = {0xFF, 0xD8, 0xFF, 0xE2, 0, 16, 'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 65, 0};
    EXPECT_FALSE(Stereo::mpEntries(crowded));
    // A segment that ends before its index can be read also gives no entries.
    Bytes truncated = {0xFF, 0xD8, 0xFF, 0xE2, 0, 8, 'M', 'P', 'F', 0, 'I', 'I'};
    EXPECT_FALSE(Stereo::mpEntries(truncated));
}

}  // namespace
