// Pictures written as files: a CMYK or float picture to PNG is written from its sRGB rows, made a
// band at a time as the saver takes them; a TIFF file a strip at a time from the picture's rows.
#include "Platform/Image/PictureDestination.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "TestSupport/ProcessMemory.hpp"
#include "TestSupport/Sanitizers.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace PlatformImage;

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture of grain: samples that differ from pixel to pixel over their whole range (floats from
// -0.2 to 1.2, past both ends of the normal range), in a pattern no row repeats.
Picture grain(int width, int height, PixelFormat format, std::vector<std::uint8_t> icc = {}) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * format.bytesPerPixel();
    std::vector<std::uint8_t> bytes(rowBytes * static_cast<std::size_t>(height));
    std::uint32_t state = 2463534242u;
    const auto next = [&] { return state ^= state << 13, state ^= state >> 17, state ^= state << 5; };
    if (format.sample == Sample::float32) {
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            const float value = static_cast<float>(next() % 1400) / 1000.0f - 0.2f;
            std::memcpy(bytes.data() + i, &value, 4);
        }
    } else {
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(next());
    }
    return Picture::make(width, height, format, rowBytes, std::move(bytes), std::move(icc)).value();
}

// The sanitizer's quarantine keeps what was freed resident, so peaks there say nothing of what is
// held at once.
constexpr bool sanitized = TestSupport::addressSanitized;

}  // namespace

// The bytes of the PNG of the picture's sRGB copy (toSRGB8: profile applied, alpha straight, no
// profile written), in memory and into a file.
TEST(PictureDestination, CmykAndFloatToPNGAreTheirSRGBCopyWritten) {
    const auto cmykProfile = fileBytes("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    ASSERT_FALSE(cmykProfile.empty());
    struct Row {
        const char* name;
        int width, height;
        PixelFormat format;
        bool profiled;
        std::string xmp;
    };
    const std::string xmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>)";
    const Row rows[] = {
        {"8-bit CMYK", 301, 203, {ColorModel::cmyk, Sample::uint8, Alpha::none}, false, {}},
        {"8-bit CMYK through its profile", 257, 130, {ColorModel::cmyk, Sample::uint8, Alpha::none}, true, {}},
        {"16-bit CMYK, many strips", 97, 1201, {ColorModel::cmyk, Sample::uint16, Alpha::none}, false, {}},
        {"16-bit CMYK through its profile, with XMP", 1001, 67, {ColorModel::cmyk, Sample::uint16, Alpha::none}, true, xmp},
        {"16-bit CMYK with alpha through its profile", 129, 77, {ColorModel::cmyk, Sample::uint16, Alpha::straight}, true, {}},
        {"8-bit CMYK with premultiplied alpha", 64, 33, {ColorModel::cmyk, Sample::uint8, Alpha::premultiplied}, false, {}},
        {"one CMYK pixel", 1, 1, {ColorModel::cmyk, Sample::uint16, Alpha::none}, true, {}},
        {"float linear RGB with alpha", 211, 150, {ColorModel::rgb, Sample::float32, Alpha::straight, true}, false, {}},
        {"float gray", 150, 211, {ColorModel::gray, Sample::float32, Alpha::none}, false, {}},
    };
    TestSupport::TemporaryDirectory folder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Picture picture = grain(row.width, row.height, row.format, row.profiled ? cmykProfile : std::vector<std::uint8_t>{});
        const DestinationOptions options{.xmp = row.xmp};
        const auto expected = encodePicture(toSRGB8(picture, picture.hasAlpha() ? Alpha::straight : Alpha::none),
                                            DestinationFormat::png, options);
        ASSERT_TRUE(expected.ok());
        const auto encoded = encodePicture(picture, DestinationFormat::png, options);
        ASSERT_TRUE(encoded.ok());
        EXPECT_TRUE(encoded.value() == expected.value());

        const auto path = folder / "written.png";
        const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(writePicture(picture, DestinationFormat::png, descriptor, options).ok());
        ::close(descriptor);
        EXPECT_TRUE(fileBytes(path) == expected.value());
    }
}

// Nothing counts an sRGB copy of a CMYK picture written as PNG, so none may be held: what the
// saver holds beside the picture stays far below the copy's size.
TEST(PictureDestination, CmykToPNGHoldsNoWholeSRGBCopy) {
    if (sanitized) GTEST_SKIP() << "the sanitizer keeps freed memory resident";
    // 16-bit CMYK of 12 megapixels, smooth to be quick to compress: 96 MB of rows, whose sRGB copy
    // would be 36 MB. Narrow, so that what each of the saver's workers holds for a band of rows (as
    // many workers as the machine has cores) stays small beside it.
    constexpr int width = 1000, height = 12000;
    constexpr std::size_t copyBytes = std::size_t{width} * height * 3;
    const PixelFormat format{ColorModel::cmyk, Sample::uint16, Alpha::none};
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 8 / width / 64 + i % 8 * 29);
    const Picture picture = Picture::make(width, height, format, std::size_t{width} * 8, std::move(bytes)).value();
    const int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    // The saver's libraries and workers are started first: what they keep is no copy.
    EXPECT_TRUE(writePicture(grain(width, 64, format), DestinationFormat::png, descriptor).ok());
    bool written = false;
    const std::size_t growth =
        TestSupport::peakGrowth([&] { written = writePicture(picture, DestinationFormat::png, descriptor).ok(); });
    ::close(descriptor);
    EXPECT_TRUE(written);
    EXPECT_LT(growth, copyBytes / 4) << "bytes held at the peak";
}

// A TIFF file is written a strip at a time from the picture's rows, and is the very file vips'
// saver writes of the picture: every depth and colour model, with alpha, a profile, XMP, rows
// longer than their pixels, and heights about a strip's.
TEST(PictureDestination, TiffWrittenInStripsIsTheSaversFile) {
    const auto cmykProfile = fileBytes("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    const auto rgbProfile = fileBytes("/usr/share/color/icc/ghostscript/srgb.icc");
    ASSERT_FALSE(cmykProfile.empty());
    ASSERT_FALSE(rgbProfile.empty());
    const std::string xmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>)";
    struct Row {
        const char* name;
        int width, height;
        PixelFormat format;
        std::vector<std::uint8_t> icc;
        std::string xmp;
        std::size_t padding = 0;  // bytes past each row's pixels
    };
    const Row rows[] = {
        {"8-bit gray", 33, 17, {ColorModel::gray, Sample::uint8, Alpha::none}, {}, {}},
        {"8-bit gray with alpha", 40, 129, {ColorModel::gray, Sample::uint8, Alpha::straight}, {}, {}},
        {"16-bit gray", 61, 128, {ColorModel::gray, Sample::uint16, Alpha::none}, {}, xmp},
        {"8-bit RGB", 301, 203, {ColorModel::rgb, Sample::uint8, Alpha::none}, rgbProfile, {}},
        {"8-bit RGB with alpha", 97, 300, {ColorModel::rgb, Sample::uint8, Alpha::straight}, {}, xmp},
        {"16-bit RGB through its profile, with XMP", 257, 130, {ColorModel::rgb, Sample::uint16, Alpha::none}, rgbProfile, xmp},
        {"16-bit RGB with alpha", 129, 77, {ColorModel::rgb, Sample::uint16, Alpha::straight}, {}, {}},
        {"8-bit CMYK", 64, 33, {ColorModel::cmyk, Sample::uint8, Alpha::none}, cmykProfile, {}},
        {"16-bit CMYK, many strips", 97, 1201, {ColorModel::cmyk, Sample::uint16, Alpha::none}, {}, {}},
        {"16-bit CMYK through its profile, with XMP", 1001, 67, {ColorModel::cmyk, Sample::uint16, Alpha::none}, cmykProfile, xmp},
        {"16-bit CMYK with alpha", 129, 256, {ColorModel::cmyk, Sample::uint16, Alpha::straight}, cmykProfile, {}},
        {"float linear RGB with alpha", 211, 150, {ColorModel::rgb, Sample::float32, Alpha::straight, true}, {}, {}},
        {"float RGB", 90, 140, {ColorModel::rgb, Sample::float32, Alpha::none}, {}, {}},
        {"float gray", 150, 211, {ColorModel::gray, Sample::float32, Alpha::none}, {}, {}},
        {"8-bit RGB, rows longer than their pixels", 75, 260, {ColorModel::rgb, Sample::uint8, Alpha::none}, {}, {}, 13},
        {"16-bit CMYK, rows longer than their pixels", 31, 131, {ColorModel::cmyk, Sample::uint16, Alpha::none}, {}, {}, 16},
        {"one pixel", 1, 1, {ColorModel::rgb, Sample::uint16, Alpha::none}, {}, {}},
    };
    TestSupport::TemporaryDirectory folder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Picture picture = grain(row.width, row.height, row.format, row.icc);
        if (row.padding > 0) {
            const std::size_t packed = picture.rowBytes(), rowBytes = packed + row.padding;
            std::vector<std::uint8_t> bytes(rowBytes * static_cast<std::size_t>(row.height), 0xA5);
            for (int y = 0; y < row.height; ++y) std::memcpy(bytes.data() + rowBytes * y, picture.row(y), packed);
            picture = Picture::make(row.width, row.height, row.format, rowBytes, std::move(bytes), row.icc).value();
        }
        const DestinationOptions options{.xmp = row.xmp};
        // The saver's own file, made in memory.
        const auto expected = encodePicture(picture, DestinationFormat::tiff, options);
        ASSERT_TRUE(expected.ok());
        const auto path = folder / "written.tif";
        const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(writePicture(picture, DestinationFormat::tiff, descriptor, options).ok());
        ::close(descriptor);
        EXPECT_TRUE(fileBytes(path) == expected.value());
    }
}

// Nothing counts rows the TIFF writer holds beside the picture it writes (a deep picture of the
// largest size an export admits leaves no room for them under the request's gigabyte), so it holds
// none of its own: what it holds at the peak stays below one strip of the file's rows.
TEST(PictureDestination, TiffHoldsNoRowsBesideThePicture) {
    if (sanitized) GTEST_SKIP() << "the sanitizer keeps freed memory resident";
    // A wide 16-bit CMYK picture, whose strips of 128 rows take 12 MB each: 58 MB of rows.
    constexpr int width = 12000, height = 600;
    constexpr std::size_t stripBytes = std::size_t{width} * 8 * 128;
    const PixelFormat format{ColorModel::cmyk, Sample::uint16, Alpha::none};
    const Picture picture = grain(width, height, format);
    TestSupport::TemporaryDirectory folder;
    const auto path = folder / "wide.tif";
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    // The writer's libraries are started first: what they keep is no row.
    EXPECT_TRUE(writePicture(grain(width, 8, format), DestinationFormat::tiff, descriptor).ok());
    ASSERT_EQ(::ftruncate(descriptor, 0), 0);
    ASSERT_EQ(::lseek(descriptor, 0, SEEK_SET), 0);
    bool written = false;
    const std::size_t growth =
        TestSupport::peakGrowth([&] { written = writePicture(picture, DestinationFormat::tiff, descriptor).ok(); });
    ::close(descriptor);
    EXPECT_TRUE(written);
    EXPECT_LT(growth, stripBytes) << "bytes held at the peak";
}
