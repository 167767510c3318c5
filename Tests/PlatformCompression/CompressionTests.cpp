// Raw DEFLATE decoding: whole streams under a capacity, and step by step.
#include "Platform/Compression/Compression.hpp"

#include "TestSupport/Deflate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using PlatformCompression::inflateRaw;
using PlatformCompression::RawInflater;

Bytes bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// One final stored block: the header bits, LEN and its complement NLEN, then the bytes as they are.
Bytes stored(std::string_view text) {
    // The length is cut to 16 bits, so text must stay under 65536 bytes; for "hello" LEN is 5,
    // written low byte first as 0x05 0x00.
    const auto length = static_cast<std::uint16_t>(text.size());
    // 0x01 sets BFINAL with block type 00 (stored); NLEN for 5 is 0xFFFA, written as 0xFA 0xFF.
    Bytes block{0x01, std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(~length), std::uint8_t(~length >> 8)};
    for (char c : text) block.push_back(static_cast<std::uint8_t>(c));
    return block;
}

// Ten bytes: five of header, then the five letters.
const Bytes hello = stored("hello");

TEST(Compression, InflatesWholeStreamsUpToTheCapacity) {
    const Bytes text = bytes(std::string(5000, 'a') + "the end");
    const Bytes zeros(1 << 20, 0);
    const Bytes bomb = TestSupport::deflateRaw(zeros);  // a thousand times smaller than what it holds
    Bytes cut = hello;
    // Dropping the last two bytes leaves a block that claims five bytes but holds only "hel".
    cut.resize(hello.size() - 2);
    const struct Row {
        const char* name;
        Bytes stream;
        std::size_t capacity;
        std::optional<Bytes> expected;
    } rows[] = {
        {"a stored block", hello, 100, bytes("hello")},
        {"capacity exactly the size", hello, 5, bytes("hello")},
        {"capacity one short", hello, 4, bytes("hell")},
        {"capacity one", hello, 1, bytes("h")},
        {"capacity 0 never looks at the data", bytes("not deflate at all"), 0, Bytes{}},
        {"compressed text", TestSupport::deflateRaw(text), text.size() + 1, text},
        {"a stream a thousand times its size is cut", bomb, 4096, Bytes(4096, 0)},
        {"a cut stream keeps what it gave", cut, 100, bytes("hel")},
        {"a stored block of nothing", stored(""), 100, std::nullopt},
        {"no data", Bytes{}, 100, std::nullopt},
        {"a reserved block type", Bytes{0x07, 0x00, 0x00}, 100, std::nullopt},
        {"NLEN that is not the complement", Bytes{0x01, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}, 100, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The stored block of nothing expects nullopt, so an empty output counts as failure here,
        // not as an empty success.
        EXPECT_EQ(inflateRaw(row.stream, row.capacity), row.expected);
    }
}

TEST(Compression, InflatesStepByStepAndStopsForGood) {
    auto inflater = RawInflater::create(hello);
    ASSERT_TRUE(inflater);
    Bytes output;
    // A step of 0 bytes appends nothing and still reports more.
    EXPECT_EQ(inflater->step(output, 0), RawInflater::State::more);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(inflater->step(output, 2), RawInflater::State::more);
    EXPECT_EQ(output, bytes("he"));
    EXPECT_EQ(inflater->step(output, 2), RawInflater::State::more);
    EXPECT_EQ(output, bytes("hell"));
    // Five bytes in steps of two: 2, 2, then the last 1 with ended.
    EXPECT_EQ(inflater->step(output, 2), RawInflater::State::ended);
    EXPECT_EQ(output, bytes("hello"));
    // Once ended, further steps append nothing and keep reporting ended.
    EXPECT_EQ(inflater->step(output, 2), RawInflater::State::ended);
    EXPECT_EQ(output, bytes("hello"));
}

TEST(Compression, AStepByStepStreamThatBreaksFails) {
    Bytes cut = hello;
    cut.resize(hello.size() - 2);
    const struct Row {
        const char* name;
        Bytes stream;
        Bytes before;  // what it gives before it fails
    } rows[] = {
        {"cut short", cut, bytes("hel")},
        {"a reserved block type", {0x07, 0x00, 0x00}, {}},
        {"no data", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto inflater = RawInflater::create(row.stream);
        // create succeeds even for empty or broken data; the failure shows up only when stepping.
        ASSERT_TRUE(inflater);
        Bytes output;
        RawInflater::State state = RawInflater::State::more;
        // Ten steps of 64 bytes are far more than these streams hold, and the cap ends the loop if
        // failed never comes.
        for (int steps = 0; steps < 10 && state == RawInflater::State::more; ++steps) state = inflater->step(output, 64);
        EXPECT_EQ(state, RawInflater::State::failed);
        EXPECT_EQ(output, row.before);
    }
}

}  // namespace
