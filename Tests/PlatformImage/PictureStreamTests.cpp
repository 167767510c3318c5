#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureDestination.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace PlatformImage;
using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

// What writeJpeg wrote into an anonymous file, and how it answered.
struct Written {
    Result<StreamedJpeg, StreamError> answer;
    std::vector<std::uint8_t> bytes;
};

Written streamed(const PictureSource& source, int maxPixelSize) {
    const int descriptor = ::memfd_create("stream-test", MFD_CLOEXEC);
    Written written{source.writeJpeg({.maxPixelSize = maxPixelSize, .quality = 0.92}, descriptor), {}};
    const off_t size = ::lseek(descriptor, 0, SEEK_END);
    written.bytes.resize(static_cast<std::size_t>(std::max<off_t>(size, 0)));
    if (size > 0) EXPECT_EQ(::pread(descriptor, written.bytes.data(), written.bytes.size(), 0), size);
    ::close(descriptor);
    return written;
}

// The file the decoding road writes: the picture as thumbnail() gives it (upright, deep samples
// brought to 8 bits as they are decoded), encoded whole at the same quality.
std::vector<std::uint8_t> decodedThenEncoded(const PictureSource& source, int maxPixelSize) {
    auto picture = source.thumbnail(0, {.maxPixelSize = maxPixelSize, .withTransform = true, .eightBitSRGB = true});
    EXPECT_TRUE(picture);
    if (!picture) return {};
    auto bytes = encodePicture(picture.value(), DestinationFormat::jpeg, {.quality = 0.92});
    EXPECT_TRUE(bytes);
    return bytes ? std::move(bytes).value() : std::vector<std::uint8_t>{};
}

// Every kind the pipeline takes writes, byte for byte, the file that decoding the picture whole and
// encoding it writes: the same size, pixels, profile and (no) metadata.
TEST(PictureStream, WritesTheFileDecodingWholeWouldWrite) {
    TemporaryDirectory folder;
    const std::string profile = "/usr/share/color/icc/ghostscript/a98.icc";
    struct Row {
        const char* name;
        std::string make;  // the command that makes the file, "{}" standing for its path; empty: made above
        int maxPixelSize;
        bool flat;
    };
    const Row rows[] = {
        // A camera's metadata and photo-sphere tags, none of which may reach the view.
        {"photo.jpg", "convert -size 304x152 -seed 4 plasma:fractal -quality 90 {} && exiv2 -M'set Exif.Image.Make Acme' "
                      "-M'set Xmp.GPano.ProjectionType equirectangular' {}", 0, false},
        {"photo.jpg", "", 70, false},   // libjpeg's quarter scale (76 x 38), resampled to 70 x 35
        {"photo.jpg", "", 152, false},  // half scale, nothing to resample
        {"eighth.jpg", "convert -size 800x400 -seed 5 plasma:fractal {}", 90, false},  // 100 x 50, resampled
        {"gray.jpg", "convert -size 200x100 gradient:black-white -colorspace Gray {}", 0, false},
        {"tagged.jpg", "convert -size 64x32 -seed 5 plasma:fractal -profile " + profile + " {}", 0, false},
        {"cmyk.jpg", "convert -size 64x32 -seed 6 plasma:fractal -colorspace CMYK {}", 40, false},
        {"deep.png", "convert -size 300x150 -seed 7 plasma:fractal -alpha set -channel A -evaluate set 60% +channel "
                     "-depth 16 PNG64:{}", 0, false},
        {"deep.png", "", 77, false},
        {"deep-tagged.png", "convert -size 64x32 -seed 8 plasma:fractal -depth 16 -profile " + profile + " PNG48:{}", 0,
         false},
        {"eight.png", "convert -size 120x60 -seed 9 plasma:fractal -alpha set -channel A -evaluate set 50% +channel "
                      "PNG32:{}", 50, false},
        {"flat.jpg", "convert -size 64x32 xc:'rgb(200,30,60)' {}", 0, true},
        {"flat.png", "convert -size 64x32 xc:'rgb(200,30,60)' -depth 16 PNG48:{}", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(row.maxPixelSize));
        const auto path = folder / row.name;
        std::string make = row.make;
        for (std::size_t at = make.find("{}"); at != std::string::npos; at = make.find("{}"))
            make.replace(at, 2, quoted(path));
        if (!make.empty()) run(make);
        auto source = PictureSource::open(path);
        ASSERT_TRUE(source);
        const Written written = streamed(source.value(), row.maxPixelSize);
        ASSERT_TRUE(written.answer) << static_cast<int>(written.answer.error());
        const auto expected = decodedThenEncoded(source.value(), row.maxPixelSize);
        EXPECT_EQ(written.bytes, expected);
        auto shown = PictureSource::fromBytes(written.bytes);
        ASSERT_TRUE(shown);
        const PropertyMap properties = shown->properties(0);
        EXPECT_EQ(properties.at("PixelWidth").as<std::int64_t>() ? *properties.at("PixelWidth").as<std::int64_t>() : 0,
                  written.answer->width);
        EXPECT_EQ(written.answer->flat, row.flat);
        EXPECT_FALSE(written.answer->loaderWarned);
        EXPECT_TRUE(shown->xmpPacket().empty());
    }
}

// Pictures the pipeline would not give as decoding gives them are left to decoding: nothing written.
TEST(PictureStream, LeavesToDecodingWhatItDoesNotTake) {
    TemporaryDirectory folder;
    const auto turned = folder / "turned.jpg";
    run("convert -size 60x30 -seed 3 plasma:fractal " + quoted(turned) + " && exiv2 -M'set Exif.Image.Orientation Short 6' " +
        quoted(turned));
    const auto floats = folder / "float.tif";
    run("convert -size 60x30 -seed 3 plasma:fractal " + quoted(folder / "plain.png") + " && vips cast " +
        quoted(folder / "plain.png") + " " + quoted(floats) + " float");
    // Decoded at a quarter, 75 x 38: libjpeg keeps the half row of blocks that vips' loader drops.
    const auto uneven = folder / "uneven.jpg";
    run("convert -size 300x150 -seed 3 plasma:fractal " + quoted(uneven));
    const std::pair<std::filesystem::path, int> rows[] = {{turned, 0}, {floats, 0}, {uneven, 70}};
    for (const auto& [path, maxPixelSize] : rows) {
        SCOPED_TRACE(path.filename().string());
        auto source = PictureSource::open(path);
        ASSERT_TRUE(source);
        const Written written = streamed(source.value(), maxPixelSize);
        ASSERT_FALSE(written.answer);
        EXPECT_EQ(written.answer.error(), StreamError::notStreamed);
        EXPECT_TRUE(written.bytes.empty());
    }

    // A file cut short fails part way, or warns of missing data, and is never passed off as whole.
    const auto whole = folder / "whole.png";
    run("convert -size 300x150 -seed 4 plasma:fractal -depth 16 PNG48:" + quoted(whole));
    auto bytes = TestSupport::readBytes(whole);
    bytes.resize(bytes.size() / 2);
    const auto cut = folder / "cut.png";
    TestSupport::writeBytes(cut, bytes);
    auto source = PictureSource::open(cut);
    ASSERT_TRUE(source);
    const Written written = streamed(source.value(), 0);
    EXPECT_TRUE(!written.answer || written.answer->loaderWarned || written.answer->flat);
}

}  // namespace
