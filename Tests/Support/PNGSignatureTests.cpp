// The PNG signature check at the edges of its eight bytes.
#include "Support/PNGSignature.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The check needs all eight signature bytes at the start and accepts any bytes after them.
TEST(PNGSignature, OnlyTheWholeSignatureAtTheStartCounts) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes exact(pngSignature.begin(), pngSignature.end());
    Bytes longer = exact;
    // Appends a chunk's length of 13 and its type, so the signature is followed by more data.
    longer.insert(longer.end(), {0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    Bytes lastByteWrong = exact;
    // Only the final byte differs, so the check must compare all eight bytes.
    lastByteWrong.back() = '\r';
    struct Row {
        const char* name;
        Bytes bytes;
        bool expected;
    };
    const Row rows[] = {
        {"empty", {}, false},
        {"one byte short", Bytes(exact.begin(), exact.end() - 1), false},
        {"exactly the signature", exact, true},
        {"followed by a chunk", longer, true},
        {"last byte changed", lastByteWrong, false},
        {"a text that names the format", {'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0}, false},
    };
    // The last row is eight bytes that spell the format's name but do not match the signature.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(startsWithPNGSignature(row.bytes), row.expected);
    }
}

}  // namespace
