/*
 * Unpacks PackBits data. Each signed header byte is followed either by header + 1 literal units or
 * by one unit repeated 1 - header times, a unit being byteNum bytes. decompressPackBit measures
 * first, then allocates exactly that length and lets unpackPackBit fill it without bounds checks.
 * unpackPackBit must therefore only be given bytes that measured cleanly.
 */
#include "CatalogPreview/QuickDraw/PackBit.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"

#include <cstring>
#include <optional>

namespace QuickDraw {

std::string PackbitError::description() const {
    using CaseText::render;
    // Each kind shows first and second under its own labels, while outOfBoundRunEnd shows the
    // leftover bytes in place of second.
    switch (kind) {
    case Kind::mismatchedLength:
        return render("mismatchedLength",
                      {{"expectedLength", std::to_string(first)}, {"actualLength", std::to_string(second)}});
    case Kind::outOfBoundRunStart:
        return render("outOfBoundRunStart", {{"start", std::to_string(first)}, {"dataSize", std::to_string(second)}});
    case Kind::outOfBoundRunEnd:
        return render("outOfBoundRunEnd", {{"end", std::to_string(first)}, {"data", CaseText::byteList(data)}});
    case Kind::emptySlice: return render("emptySlice", {});
    }
    return {};
}

namespace {

// The unpacked length of well-formed bytes, or nothing when a run passes their end (the exact
// failure is then found by the checked walk). Picture rows are long and nearly always whole, so the
// common walk carries no checks but the last.
std::optional<std::size_t> measureWhole(std::span<const std::uint8_t> bytes, std::size_t byteNum) {
    const std::uint8_t* at = bytes.data();
    const std::uint8_t* const end = at + bytes.size();
    std::size_t length = 0;
    while (at < end) {
        const int header = static_cast<std::int8_t>(*at);
        // A literal consumes header + 1 units, while a repeat consumes one unit.
        const std::size_t units = header >= 0 ? static_cast<std::size_t>(header) + 1 : 1;
        // With byteNum 2, header 2 yields 6 bytes out from a 7-byte step. With byteNum 1, header
        // -3 yields 4 bytes from a 2-byte step, and -128 yields 129.
        length += (header >= 0 ? units : static_cast<std::size_t>(1 - header)) * byteNum;
        const std::size_t step = 1 + units * byteNum;
        // This is the walk's only bounds check. A run passing the end gives nothing instead of a
        // partial length.
        if (static_cast<std::size_t>(end - at) < step) return std::nullopt;
        at += step;
    }
    return length;
}

}  // namespace

Result<std::size_t, PackbitError> measurePackBit(ByteSlice data, std::size_t byteNum) {
    // Well-formed data is walked once; only broken data takes the checked walk, which locates the
    // fault.
    if (auto whole = measureWhole(data.bytes, byteNum)) return *whole;
    const auto& bytes = data.bytes;
    // Positions are reported relative to the whole data, offset by the slice's startIndex.
    auto index = [&](std::size_t at) { return static_cast<std::int64_t>(data.startIndex + at); };
    auto runEnd = [&](std::size_t from, std::size_t end) {
        return PackbitError{PackbitError::Kind::outOfBoundRunEnd, index(end), 0,
                            std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end())};
    };
    std::size_t length = 0;
    std::size_t at = 0;
    // Each step consumes at least two bytes, so the walk ends; the output grows at most 129 units
    // for every two bytes of input.
    while (at < bytes.size()) {
        auto header = static_cast<std::int8_t>(bytes[at]);
        ++at;
        // A header as the last byte has no run. For the single byte 0x02 at startIndex 10, this
        // reports start 11 and dataSize 11.
        if (at >= bytes.size()) {
            return fail(PackbitError{PackbitError::Kind::outOfBoundRunStart, index(at), index(bytes.size())});
        }
        if (header >= 0) {
            std::size_t literal = (static_cast<std::size_t>(header) + 1) * byteNum;
            // The error carries where the run would end and the bytes from its start onward.
            if (literal > bytes.size() - at) return fail(runEnd(at, at + literal));
            length += literal;
            at += literal;
        } else {
            if (byteNum > bytes.size() - at) return fail(runEnd(at, at + byteNum));
            length += static_cast<std::size_t>(1 - header) * byteNum;
            at += byteNum;
        }
    }
    return length;
}

// Writes exactly the length that measurePackBit returned for these bytes; out must hold at least
// that many.
void unpackPackBit(std::span<const std::uint8_t> bytes, std::size_t byteNum, std::uint8_t* out) {
    const std::uint8_t* in = bytes.data();
    const std::uint8_t* end = in + bytes.size();
    while (in < end) {
        auto header = static_cast<std::int8_t>(*in++);
        if (header >= 0) {
            std::size_t literal = (static_cast<std::size_t>(header) + 1) * byteNum;
            std::memcpy(out, in, literal);
            out += literal;
            in += literal;
        } else {
            std::size_t copies = static_cast<std::size_t>(1 - header);
            // Single-byte units repeat with one memset, and wider units are copied one unit at a
            // time.
            if (byteNum == 1) {
                std::memset(out, *in, copies);
                out += copies;
            } else {
                for (std::size_t i = 0; i < copies; ++i, out += byteNum) std::memcpy(out, in, byteNum);
            }
            in += byteNum;
        }
    }
}

Result<std::vector<std::uint8_t>, PackbitError> decompressPackBit(ByteSlice data, std::size_t unpackedSize,
                                                                  std::size_t byteNum, bool checkSize) {
    auto length = measurePackBit(data, byteNum);
    if (!length) return fail(length.error());
    // Without checkSize, any measured length is accepted, and callers judge it. Empty data
    // measures 0 and yields an empty vector.
    if (checkSize && *length != unpackedSize) {
        return fail(PackbitError{PackbitError::Kind::mismatchedLength, static_cast<std::int64_t>(unpackedSize),
                                 static_cast<std::int64_t>(*length)});
    }
    std::vector<std::uint8_t> out(*length);
    unpackPackBit(data.bytes, byteNum, out.data());
    return out;
}

}  // namespace QuickDraw
