// Four-character codes: packing the text into a number and turning a number back into text.
#include "Support/FourCharCode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

static_assert(fourCharCode("avc1") == 0x61766331u);

TEST(FourCharCode, PacksTextAndReadsItBack) {
    struct Row {
        const char* name;
        std::uint32_t code;
        std::string text;
    };
    const Row rows[] = {
        {"letters and a digit", fourCharCode("avc1"), "avc1"},
        {"a trailing space is kept", fourCharCode("raw "), "raw "},
        // Mac OS Roman 0xA9 is the copyright sign, two bytes in UTF-8; a byte past 0x7F must not
        // spread into the higher bytes as a sign.
        {"a high byte", fourCharCode("\xA9" "day"), "\xC2\xA9" "day"},
        {"a high last byte", 0x616263A9u, "abc\xC2\xA9"},
        {"zero bytes stay characters", 0x00000041u, std::string("\0\0\0A", 4)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fourCharText(row.code), row.text);
    }
    EXPECT_EQ(fourCharCode("\xA9" "day"), 0xA9646179u);
}

}  // namespace
