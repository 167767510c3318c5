// Recognising QuickDraw pictures: the header test, and the choice by extension, type and bytes.
#include "CatalogPreview/PICTDecoder.hpp"

#include "TestSupport/PICTHeader.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using PICTHeader::Bytes;

Bytes header(int version, int size, int top, int left, int bottom, int right) {
    return PICTHeader::bytes(version, size, {top, left, bottom, right});
}

Bytes fileWith(const Bytes& head, std::size_t offset, std::size_t length) {
    return PICTHeader::inFile(head, offset, length);
}

TEST(PICTDecoder, testsThePictureHeader) {
    Bytes version2 = header(2, 0, 0, 0, 100, 200);
    Bytes version2Last = version2;
    version2Last[17] = 0xFF;
    Bytes version2Wrong = version2;
    version2Wrong[15] = 0x01;
    struct Row {
        const char* name;
        Bytes bytes;
        std::uint64_t length;
        bool passes;
    } rows[] = {
        {"version 1 at 512", fileWith(header(1, 100, 0, 0, 10, 10), 512, 612), 612, true},
        {"version 1 at 0", fileWith(header(1, 12, 0, 0, 10, 10), 0, 12), 12, true},
        {"version 1, size word 11", fileWith(header(1, 11, 0, 0, 10, 10), 0, 12), 12, false},
        {"version 1, size word past the file", fileWith(header(1, 101, 0, 0, 10, 10), 512, 612), 612, false},
        {"version 1, size word counted from its own offset", fileWith(header(1, 100, 0, 0, 10, 10), 0, 100), 100, true},
        {"version 2 at 512, size word ignored", fileWith(version2, 512, 530), 530, true},
        {"version 2, last byte FF", fileWith(version2Last, 0, 18), 18, true},
        {"version 2, wrong opcode", fileWith(version2Wrong, 0, 18), 18, false},
        {"version 2 cut short", fileWith(version2, 0, 18), 17, true},  // the length only matters to version 1
        {"version 2 bytes missing", Bytes(version2.begin(), version2.begin() + 17), 17, false},
        {"negative frame origin", fileWith(header(2, 0, -50, -50, 50, 50), 0, 18), 18, true},
        {"zero height", fileWith(header(2, 0, 10, 0, 10, 200), 0, 18), 18, false},
        {"negative width", fileWith(header(2, 0, 0, 200, 10, 100), 0, 18), 18, false},
        {"width 32767", fileWith(header(2, 0, 0, -16384, 10, 16383), 0, 18), 18, true},
        {"width 32768", fileWith(header(2, 0, 0, -16384, 10, 16384), 0, 18), 18, false},
        {"nothing", Bytes{}, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PICTDecoder::signature(row.bytes, row.length), row.passes);
    }
}

class PICTFiles : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const Bytes& bytes) { return directory_.write(name, bytes); }
    TestSupport::TemporaryDirectory directory_;
    const std::filesystem::path folder_ = directory_.path();
};

TEST_F(PICTFiles, recognisesByExtensionTypeAndBytes) {
    Bytes picture = fileWith(header(2, 0, 0, 0, 100, 200), 512, 600);
    Bytes resource = fileWith(header(1, 40, 0, 0, 10, 10), 0, 40);
    Bytes garbage(600, 0x5A);
    Bytes jpegNamedPicture = picture;
    jpegNamedPicture[0] = 0xFF, jpegNamedPicture[1] = 0xD8, jpegNamedPicture[2] = 0xFF;
    std::filesystem::create_directory(folder_ / "folder.pic");
    struct Row {
        std::string name;
        Bytes bytes;
        bool handled;
    } rows[] = {
        {"with-header.pic", picture, true},
        {"resource.PIC", resource, true},
        {"garbage.pic", garbage, false},
        {"another-format.pic", jpegNamedPicture, false},
        {"garbage.pict", garbage, true},  // the extension alone decides
        {"garbage.pct", garbage, true},
        {"no-extension", picture, true},
        {"no-extension-garbage", garbage, false},
        {"unknown.qqz", picture, true},  // a type the system does not know says nothing
        {"unknown-garbage.qqz", garbage, false},
        {"picture.jpg", picture, false},
        {"picture.mov", picture, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PICTDecoder::handles(write(row.name, row.bytes)), row.handled);
    }
    EXPECT_FALSE(PICTDecoder::handles(folder_ / "folder.pic"));
    EXPECT_FALSE(PICTDecoder::handles((folder_ / "with-header.pic").string() + std::string("\0.pic", 5)));
    EXPECT_FALSE(PICTDecoder::handles(folder_ / "missing.pic"));
    EXPECT_TRUE(PICTDecoder::handles(folder_ / "missing.pict"));
}

TEST_F(PICTFiles, decodingAnswersItsFailureUntilPicturesAreRendered) {
    auto path = write("picture.pict", fileWith(header(2, 0, 0, 0, 100, 200), 512, 600));
    auto decoded = PICTDecoder::decode(path, 512, PICTDecoder::Enlarge::toMaxPixel);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(description(decoded.error()), "no image data found");
}

}  // namespace
