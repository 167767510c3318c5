// Base64 text of byte strings: the standard alphabet with padding, and the texts that are refused.
#include "Support/Base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each character of the text as one byte, so the readable plain texts below become the byte
// vectors that the coder takes.
Bytes bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Each row is checked in both directions: encoding must give exactly the text, and decoding the
// text must give the bytes back. The rows cover every length modulo three. For example, "f" is
// 0x66; its top six bits 011001 give 'Z', its last two bits followed by four zero bits give
// 100000, which is 'g', and "==" fills the group of four.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Row {
        const char* name;
        Bytes plain;
        std::string text;
    } rows[] = {
        {"nothing", {}, ""},
        {"one byte: two padding signs", bytes("f"), "Zg=="},
        {"two bytes: one padding sign", bytes("fo"), "Zm8="},
        {"three bytes: no padding", bytes("foo"), "Zm9v"},
        {"four bytes", bytes("foob"), "Zm9vYg=="},
        {"five bytes", bytes("fooba"), "Zm9vYmE="},
        {"six bytes", bytes("foobar"), "Zm9vYmFy"},
        {"the last two letters of the alphabet", {0xFB, 0xFF, 0xBF}, "+/+/"},
        {"all bits set", {0xFF, 0xFF, 0xFF, 0xFF}, "/////w=="},
        {"zero bytes are data", {0, 0, 0, 0, 0}, "AAAAAAA="},
    };
    for (const auto& row : rows) {
        // Names the row in any failure message from this pass of the loop.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Base64::encode(row.plain), row.text);
        auto decoded = Base64::decode(row.text);
        // Stops the test before dereferencing if a valid text is refused.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, row.plain);
    }
    // The string_view form must encode the characters the same way as the byte form does.
    EXPECT_EQ(Base64::encode(std::string_view("foobar")), "Zm9vYmFy");
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
    Bytes all;
    // Builds the 256 byte values in order.
    for (int value = 0; value < 256; ++value) all.push_back(static_cast<std::uint8_t>(value));
    // Every length modulo three, so every padding case carries every value.
    for (std::size_t cut : {256u, 255u, 254u}) {
        SCOPED_TRACE(cut);
        Bytes plain(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
        std::string text = Base64::encode(plain);
        // Each started group of three bytes becomes four signs: 256 gives 86 groups (344 signs),
        // while 255 and 254 both give 85 groups (340 signs).
        EXPECT_EQ(text.size(), (cut + 2) / 3 * 4);
        EXPECT_EQ(Base64::decode(text), plain);
    }
}

// Decoding is strict. Whitespace, the URL-safe signs, a NUL and non-ASCII bytes are all refused.
// Padding is accepted only at the very end and only as much as makes the length a multiple of
// four.
TEST(Base64, RefusesEveryOtherText) {
    const struct Row {
        const char* name;
        std::string text;
    } rows[] = {
        {"a length that is not a multiple of four", "Zm9vY"},
        {"padding missing", "Zg"},
        {"one padding sign short", "Zg="},
        {"three padding signs", "Z==="},
        {"only padding", "===="},
        {"data after padding", "Zg=a"},
        {"padding before the last group", "Zg==Zm9v"},
        {"a line break", "Zm9v\nYmFy"},
        {"a trailing line break", "Zm9vYmF\n"},
        {"a space", "Zm9 "},
        {"the URL-safe alphabet", "-_-_"},
        {"a byte outside ASCII", "Zm9\xC3"},
        {"a NUL", std::string("Zm9\0", 4)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A refused text decodes to a result that tests false.
        EXPECT_FALSE(Base64::decode(row.text));
    }
}

// Appended text with "/" escaped (as JSON writes it) follows what was there, at its exact length,
// wherever the "/" falls: in a whole group or in the padded last one.
TEST(Base64, AppendsWithSlashesEscaped) {
    const struct Row {
        const char* name;
        Bytes plain;
        std::string text;
    } rows[] = {
        {"no slash", bytes("foobar"), "Zm9vYmFy"},
        {"slashes in whole groups", {0xFB, 0xFF, 0xBF, 0xFF, 0xFF, 0xFF}, "+\\/+\\/\\/\\/\\/\\/"},
        {"slashes in a last group of one byte", {0xFF}, "\\/w=="},
        {"slashes in a last group of two bytes", {0xFF, 0xFF}, "\\/\\/8="},
        {"nothing", {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The output already holds text, so append must add after it rather than replace it.
        std::string out = "\"pngBase64\":\"";
        // Escaped mode writes each "/" as the two characters "\/". For example, {0xFF} encodes as
        // "/w==" and is written as "\/w==".
        Base64::append(row.plain, out, Base64::Slash::escaped);
        EXPECT_EQ(out, "\"pngBase64\":\"" + row.text);
        std::string plain;
        // Plain mode appended to an empty string must match encode exactly.
        Base64::append(row.plain, plain, Base64::Slash::plain);
        EXPECT_EQ(plain, Base64::encode(row.plain));
    }
}

}  // namespace
