// The QuickTime image opcode: placement, mask, image description, atoms and image data.
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One image description record as idscBytes writes it. The defaults give a 16 × 8 'jpeg' image
// with 4 bytes of data, a 4-byte name and a clut id of -1. Each test changes a single field to
// reach its case.
struct Description {
    std::string codec = "jpeg";
    // Every field idscBytes writes adds up to 86 bytes: 32 up to and including the quality, then
    // 18 more up to the 16-bit 1, then 1 + 31 name bytes, then depth and clut id. So the default
    // says the record holds nothing after itself, and a larger value counts atoms as part of it.
    std::uint32_t idscSize = 86;
    int width = 16, height = 8;
    // 512 is described as "50%" in the first test.
    std::uint32_t spatialQuality = 512;
    // Matches the 4 bytes of `image` that follow the description in the payload.
    std::int32_t dataSize = 4;
    // The length byte ahead of the name; idscBytes always writes 31 name bytes, so 4 reads "NNNN"
    // and 32 overruns them.
    unsigned nameLength = 4;
    // -1 leaves the description without a colour table (clut() is nullptr).
    int clutId = -1;
};

// Writes through a version 1 PictBuilder and keeps only the bytes appended after what picture()
// held at the start, so the result is the bare record with no picture framing.
Bytes idscBytes(const Description& d) {
    PictBuilder b = PictBuilder::version1();  // only its byte writers are used
    Bytes start = b.picture();
    b.u32(d.idscSize);
    for (char c : d.codec) b.u8(static_cast<unsigned char>(c));
    // The 4-byte codec string follows the size; these fields appear as "version 1.1" in the
    // description text.
    b.u32(0).u16(0).u16(1).u16(1).u16(1).bytes({'a', 'p', 'p', 'l'}).u32(0).u32(d.spatialQuality);
    b.i16(d.width).i16(d.height).fixed(72).fixed(72).u32(static_cast<std::uint32_t>(d.dataSize)).i16(1);
    b.u8(d.nameLength);
    // The name field has a fixed width, so nameLength changes only the length byte, never the
    // record size.
    for (int i = 0; i < 31; ++i) b.u8('N');
    // 24 is printed as the depth; clutId closes the record.
    b.i16(24).i16(d.clutId);
    Bytes all = b.picture();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(start.size()), all.end());
}

// Placement fields of the payload. An empty matteData gives a matte size of 0, and an empty mask
// gives a mask size of 0. The default source rectangle is 0, 0, 8, 16.
struct Placement {
    std::vector<int> matte{0, 0, 0, 0};
    Bytes matteData;
    Bytes mask;
    std::vector<int> source{0, 0, 8, 16};
};

// Builds the 0x8200 payload in the order the parser reads it. First come a 16-bit 0, a 3 × 3
// matrix, the matte size and rectangle, the mode, the source rectangle, a 32-bit 0 and the mask
// size. Then come the matte bytes, mask bytes, description, atoms and image data.
Bytes payloadBytes(const Placement& p, const Bytes& idsc, const Bytes& atoms, const Bytes& image) {
    PictBuilder b = PictBuilder::version1();
    // Unlike idscBytes, the cut point is taken from size(), so whatever version1() wrote is left
    // out.
    std::size_t start = b.size();
    b.i16(0);
    // Of the nine fixed values, i = 0, 4 and 8 are 1, the diagonal of an identity matrix.
    for (int i = 0; i < 9; ++i) b.fixed(i % 4 == 0 ? 1 : 0);
    // The matte size is taken from matteData, so a zero size is what lets payload.matte come out
    // empty.
    b.u32(static_cast<std::uint32_t>(p.matteData.size())).rect(p.matte[0], p.matte[1], p.matte[2], p.matte[3]);
    b.u16(0x40).rect(p.source[0], p.source[1], p.source[2], p.source[3]).u32(0);
    // The mask size comes from the mask bytes. The matte bytes precede the mask, so a parser must
    // pass over them by size to find it.
    b.u32(static_cast<std::uint32_t>(p.mask.size())).bytes(p.matteData).bytes(p.mask).bytes(idsc).bytes(atoms).bytes(image);
    Bytes all = b.picture();
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
}

// A big-endian 32-bit size that counts its own 8-byte header, then the type characters and body.
// For example, "free" with 12 body bytes gets size 20.
Bytes atom(const std::string& type, const Bytes& body) {
    std::uint32_t size = static_cast<std::uint32_t>(body.size() + 8);
    Bytes out{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    for (char c : type) out.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t b : body) out.push_back(b);
    return out;
}

// Wraps the payload in opcode 0x8200 with a 32-bit length in a version 2 picture, closed by end().
Bytes picture(const Bytes& payload) {
    auto b = PictBuilder::version2();
    b.op(0x8200).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload).end();
    return b.picture();
}

// The QuickTime opcode sits at index 3. The malformed cases below stop with exactly the three
// opcodes that come ahead of it.
const QuickTimePayload& payloadOf(const Parsed& parsed) {
    return *std::get<QuickTimeOpcode>(parsed.picture.opcodes.at(3)).quicktimePayload;
}

// Four bytes, agreeing with the default dataSize of 4; the description prints them as "Magic:
// ffd8ffd9".
const Bytes image{0xFF, 0xD8, 0xFF, 0xD9};

// With no mask bytes, the source rectangle still yields srcMask, as a bounding box with no rects.
// The percentage in the text is 4 data bytes over 16 × 8 × 3 = 384 bytes at depth 24.
TEST(QuickTimeOpcode, ReadsPlacementDescriptionAndData) {
    auto parsed = parsePicture(picture(payloadBytes({}, idscBytes({}), {}, image)));
    ASSERT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
    EXPECT_EQ(kindOf(parsed.picture.opcodes.back()), "EndOp");
    const auto& payload = payloadOf(parsed);
    EXPECT_EQ(payload.matte, std::nullopt);
    EXPECT_EQ(payload.mode, QuickDrawMode{0x40});
    ASSERT_TRUE(payload.srcMask.has_value());
    EXPECT_EQ(payload.srcMask->boundingBox, QDRect::whole(0, 0, 8, 16));
    EXPECT_TRUE(payload.srcMask->rects.empty());
    const auto& idsc = *payload.idsc;
    EXPECT_EQ(idsc.codecType.description(), "jpeg");
    EXPECT_EQ(idsc.compressionName, "NNNN");
    EXPECT_EQ(idsc.clut(), nullptr);
    EXPECT_EQ(idsc.data, image);
    EXPECT_EQ(idsc.description(),
              "'NNNN' codec: 'jpeg'  version 1.1 dimensions: <∂→16,∂↓8>, @ 72×72 depth: 24 quality: 50% data <size: 4 "
              "(1.0416667%) idscSize: 86 status: unchanged Magic: ffd8ffd9 (4 bytes)>");
}

TEST(QuickTimeOpcode, PassesOverTheMatteAndReadsTheMask) {
    Placement placement;
    // A matte rectangle plus 6 matte bytes that the parser must skip before it reaches the mask.
    placement.matte = {0, 0, 0, 3};
    placement.matteData = Bytes(6, 0xEE);
    // A mask over rows 2 to 4, columns 4 to 8.
    placement.mask = {0, 2, 0, 4, 0, 8, 0x7F, 0xFF, 0, 4, 0, 4, 0, 8, 0x7F, 0xFF, 0x7F, 0xFF};
    auto parsed = parsePicture(picture(payloadBytes(placement, idscBytes({}), {}, image)));
    ASSERT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
    const auto& payload = payloadOf(parsed);
    EXPECT_EQ(payload.matte, QDRect::whole(0, 0, 0, 3));
    // The 18 mask bytes come out as exactly one rectangle.
    ASSERT_EQ(payload.srcMask->rects.size(), 1u);
    EXPECT_EQ(payload.srcMask->rects[0], QDRect::whole(2, 4, 4, 8));
    // The image is still found after the matte, mask and description, so every skipped length was
    // honoured.
    EXPECT_EQ(payload.idsc->data, image);
}

// Each row puts atoms between the description and the image data and checks what they change.
TEST(QuickTimeOpcode, WalksTheAtomsAfterTheDescription) {
    Description png;
    png.codec = "png ";
    Bytes nested = idscBytes(png);
    Bytes meta{0, 0, 0, 0, 0xA9, 'c', 'p', 'y', 0, 3, 0, 0, 'o', 'n', 'e', 0xA9, 'c', 'p', 'y', 0, 3, 0, 0, 't', 'w', 'o'};
    struct Row {
        const char* name;
        Bytes atoms;
        std::string codec;
        std::string copyright;
    };
    const Row rows[] = {
        {"a nested description replaces the first", atom("idsc", nested), "png ", ""},
        {"the second copyright wins", atom("meta", meta), "jpeg", "two"},
        {"an unknown atom is passed over", atom("free", Bytes(12)), "jpeg", ""},
        {"a bad size drops the nested description", [&] {
             Bytes atoms = atom("idsc", nested);
             // An atom claiming 7 bytes, less than its own 8-byte header, followed by one more
             // byte.
             Bytes bad{0, 0, 0, 7, 'x', 'x', 'x', 'x', 0};
             atoms.insert(atoms.end(), bad.begin(), bad.end());
             return atoms;
         }(), "jpeg", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Description first;
        // The outer description's size covers the atoms, so they are read as part of it and the
        // image still follows them.
        first.idscSize = static_cast<std::uint32_t>(86 + row.atoms.size());
        auto parsed = parsePicture(picture(payloadBytes({}, idscBytes(first), row.atoms, image)));
        ASSERT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
        const auto& payload = payloadOf(parsed);
        EXPECT_EQ(payload.idsc->codecType.description(), row.codec);
        EXPECT_EQ(payload.idsc->data, image);
        EXPECT_EQ(payload.metadata.count("copyright") ? payload.metadata.at("copyright") : "", row.copyright);
    }
}

TEST(QuickTimeOpcode, ReadsTheImageRightAfterADescriptionThatUndercountsItself) {
    // An atom area of -6 bytes cannot be read: it is logged and nothing of it is consumed.
    Description small;
    // 80 is 6 less than the 86 bytes idscBytes writes, which gives the -6-byte atom area.
    small.idscSize = 80;
    auto parsed = parsePicture(picture(payloadBytes({}, idscBytes(small), {}, image)));
    // Without `<< *parsed.stop` here: an unexpected stop still fails the assertion, just without
    // its text.
    ASSERT_EQ(parsed.stop, std::nullopt);
    EXPECT_EQ(payloadOf(parsed).idsc->data, image);
}

// Each malformed record becomes parsed.stop's text. Parsing then ends with only the three opcodes
// before the QuickTime one.
TEST(QuickTimeOpcode, EndsThePictureOnAMalformedRecord) {
    Description longName;
    longName.nameLength = 32;
    Placement narrow;
    // Left and right are both 4, so the source rectangle has no width and the mask region is
    // refused.
    narrow.source = {0, 4, 8, 4};
    struct Row {
        const char* name;
        Bytes picture;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"a compression name of 32", picture(payloadBytes({}, idscBytes(longName), {}, image)), "invalidStr32(length: 32)"},
        {"a source rectangle without width", picture(payloadBytes(narrow, idscBytes({}), {}, image)),
         "corruptRegion(boundingBox: ▭ ⌜<→4,↓0>,<→4,↓8>⌟)"},
        {"a negative length", PictBuilder::version2().op(0x8200).u32(0xFFFFFFFF).end().picture(),
         "quickDrawIoError(message: \"Negative amount of bytes -1\")"},
        {"a length past the picture", PictBuilder::version2().op(0x8200).u32(100).end().picture(),
         "quickDrawIoError(message: \"Read 100:146 beyond 48\")"},
        {"a record cut inside", PictBuilder::version2().op(0x8200).u32(4).u32(0).end().picture(),
         "quickDrawIoError(message: \"ReadSlice 4:6 beyond 4\")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parsePicture(row.picture);
        EXPECT_EQ(parsed.stop, row.text);
        // Three opcodes means the QuickTime opcode itself is never added when its record fails.
        EXPECT_EQ(parsed.picture.opcodes.size(), 3u);
    }
}

TEST(QuickTimeOpcode, DescribesQualitiesTablesAndTypeHints) {
    struct Quality {
        std::uint32_t raw;
        const char* text;
    };
    // The expected texts fit the raw value read this way: the low six bits, 63 in 1087 and 1023,
    // print as a bit depth, and the rest is a share of 1024. Thus 1024 prints "Lossless", 1023 −
    // 63 = 960 prints "93%", and 512 prints "50%".
    const Quality qualities[] = {{1024, "Lossless"},
                                 {1087, "LosslessQuickTimeBitDepth(rawValue: 63)"},
                                 {1023, "93%QuickTimeBitDepth(rawValue: 63)"},
                                 {512, "50%"}};
    for (const Quality& q : qualities) EXPECT_EQ(QuickTimeQuality{q.raw}.description(), q.text);

    QuickTimeIdsc idsc;
    idsc.clutId = 127;
    // Clut id 127 yields an 8-entry table, while id 3 yields none.
    EXPECT_EQ(idsc.clut()->clut.size(), 8u);
    idsc.clutId = 3;
    EXPECT_EQ(idsc.clut(), nullptr);

    struct Hint {
        const char* codec;
        const char* type;
    };
    const Hint hints[] = {{"tga ", "com.truevision.tga-image"}, {"mjpa", "com.jpeg"}, {"png ", "public.png"},
                          {"jpeg", "public.jpeg"},              {"PNTG", "com.apple.macpaint-image"}};
    for (const Hint& hint : hints) {
        // value() throws if the string is not a valid type code; each one here is 4 characters.
        idsc.codecType = MacTypeCode::fromString(hint.codec).value();
        EXPECT_EQ(codecToContentType(idsc), hint.type);
    }
    idsc.data.reset();
    // rfind(prefix, 0) == 0 checks only that the error text starts with the prefix.
    EXPECT_EQ(patchQuickTimeImage(idsc).error().description().rfind("missingQuickTimeData(quicktimeImage: ", 0), 0u);
}

}  // namespace
