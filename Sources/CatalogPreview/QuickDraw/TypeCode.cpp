/*
 * Turns text into four-character Mac type codes and describes codes and their failures. fromString
 * encodes the text as Mac OS Roman, adds a terminating zero and reads the first four bytes
 * big-endian, so "abc" becomes 0x61626300 and "abcde" keeps only "abcd".
 */
#include "CatalogPreview/QuickDraw/TypeCode.hpp"

#include "Support/FourCharCode.hpp"
#include "Support/MacRoman.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"
#include "Support/ByteReader.hpp"

namespace QuickDraw {

std::string MacTypeError::description() const {
    switch (kind) {
    case Kind::notMacRoman: return CaseText::render("notMacRoman", {{"str", CaseText::quoted(str)}});
    case Kind::invalidLength: return CaseText::render("invalidLength", {{"length", std::to_string(length)}});
    }
    // Reached only for a kind value outside the two cases.
    return {};
}

Result<MacTypeCode, MacTypeError> MacTypeCode::fromString(std::string_view text) {
    auto bytes = MacRoman::encode(text);
    if (!bytes) return fail(MacTypeError{MacTypeError::Kind::notMacRoman, std::string(text)});
    bytes->push_back(0);  // the terminating zero counts towards the four bytes
    // "ab" gives 3 bytes with its zero and fails with length 3.
    if (bytes->size() < 4) {
        return fail(MacTypeError{MacTypeError::Kind::invalidLength, {}, static_cast<std::int64_t>(bytes->size())});
    }
    MacTypeCode code;
    code.rawValue = loadUInt32(std::span<const std::uint8_t, 4>(bytes->data(), 4), ByteOrder::big);
    return code;
}

std::string MacTypeCode::description() const {
    return fourCharText(rawValue);
}

}  // namespace QuickDraw
