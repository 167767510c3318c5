// The text description read from ICC profiles built byte by byte, and the profiles it refuses.
#include "Decoding/ICCProfile.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// A profile of one tag entry, a "desc" tag pointing at `element`.
std::vector<std::uint8_t> profile(const std::vector<std::uint8_t>& element) {
    std::vector<std::uint8_t> icc(132 + 12, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) icc[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put32(128, 1);
    std::memcpy(&icc[132], "desc", 4);
    put32(136, static_cast<std::uint32_t>(icc.size()));
    put32(140, static_cast<std::uint32_t>(element.size()));
    icc.insert(icc.end(), element.begin(), element.end());
    return icc;
}

std::vector<std::uint8_t> descElement(std::string_view type, std::string_view text) {
    std::vector<std::uint8_t> element(type.begin(), type.end());
    element.insert(element.end(), {0, 0, 0, 0});
    const auto length = static_cast<std::uint32_t>(text.size());
    element.insert(element.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                   std::uint8_t(length)});
    element.insert(element.end(), text.begin(), text.end());
    return element;
}

TEST(ICCProfile, ReadsTheVersion2TextDescription) {
    using namespace std::string_literals;
    EXPECT_EQ(ICCProfile::description(profile(descElement("desc", "Display P3\0\0\0"s))), "Display P3");
    EXPECT_EQ(ICCProfile::description(profile(descElement("desc", "Caf\x80\0"s))), std::nullopt);
    EXPECT_EQ(ICCProfile::description(profile(descElement("mluc", "Display P3\0"s))), std::nullopt);
    EXPECT_EQ(ICCProfile::description(std::vector<std::uint8_t>(131, 0)), std::nullopt);
    auto tooManyTags = profile(descElement("desc", "x\0"s));
    tooManyTags[128] = 0x7F;  // a tag table far longer than the profile
    EXPECT_EQ(ICCProfile::description(tooManyTags), std::nullopt);
}

}  // namespace
