// Pictures written as files: a CMYK or float picture to PNG is written from its sRGB rows, made a
// band at a time as the saver takes them.
#include "Platform/Image/PictureDestination.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "TestSupport/Sanitizers.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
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

// A size field of this process's /proc status ("VmRSS", "VmHWM"), in bytes.
std::size_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// How far the process's resident size rose above where it stood while `work` ran.
std::size_t peakGrowth(const std::function<void()>& work) {
    const std::size_t before = statusBytes("VmRSS");
    // Starts the peak afresh from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    work();
    const std::size_t peak = statusBytes("VmHWM");
    return peak > before ? peak - before : 0;
}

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
    const std::size_t growth = peakGrowth([&] { written = writePicture(picture, DestinationFormat::png, descriptor).ok(); });
    ::close(descriptor);
    EXPECT_TRUE(written);
    EXPECT_LT(growth, copyBytes / 4) << "bytes held at the peak";
}
