#include "Decoding/CutShort.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"
#include "Support/PNGSignature.hpp"

#include "Platform/Compression/Compression.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace CutShort {
namespace {

constexpr std::array<std::uint8_t, 2> jpegSignature = {0xFF, 0xD8};
constexpr std::array<std::uint8_t, 12> jxlSignature = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', '\r', '\n', 0x87, '\n'};
constexpr std::array<std::uint8_t, 12> jp2Signature = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};

std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return loadUInt32(d.subspan(at).first<4>(), ByteOrder::big);
}

std::uint64_t be64(std::span<const std::uint8_t> d, std::size_t at) {
    return loadUInt64(d.subspan(at).first<8>(), ByteOrder::big);
}

bool startsWith(std::span<const std::uint8_t> d, std::span<const std::uint8_t> signature) {
    return d.size() >= signature.size() && std::memcmp(d.data(), signature.data(), signature.size()) == 0;
}

enum class Test { none, jpeg, png, jpeg2000, boxes, jpegXL };

Test testFor(const std::string& identifier) {
    if (identifier == "public.jpeg") return Test::jpeg;
    if (identifier == "public.png") return Test::png;
    if (identifier == "public.jpeg-2000") return Test::jpeg2000;
    if (identifier == "public.heic" || identifier == "public.heif" || identifier == "public.avif") return Test::boxes;
    if (identifier == "public.jpeg-xl") return Test::jpegXL;
    return Test::none;
}

}  // namespace

bool endsEarly(const std::filesystem::path& path, const std::string& identifier) {
    if (testFor(identifier) == Test::none) return false;
    auto file = Files::BoundedFile::open(path.string(), maxFileBytes);
    return file && endsEarly(*file, identifier);
}

bool endsEarly(const Files::BoundedFile& file, const std::string& identifier) {
    const Test test = testFor(identifier);
    std::span<const std::uint8_t> signature;
    switch (test) {
    case Test::none: return false;
    case Test::jpeg: signature = jpegSignature; break;
    case Test::png: signature = pngSignature; break;
    case Test::jpegXL: signature = jxlSignature; break;
    case Test::jpeg2000:
    case Test::boxes: break;
    }
    if (!signature.empty()) {
        auto head = file.readHead(signature.size());
        if (!head || head->size() != signature.size() || !startsWith(*head, signature)) return false;
    }
    if (test == Test::boxes || test == Test::jpegXL) return boxesOverrun(file, 0).value_or(false);
    if (file.size() == 0 || file.size() > maxFileBytes) return false;
    auto read = file.readAll();
    if (!read || read->empty()) return false;
    const std::vector<std::uint8_t>& data = *read;
    switch (test) {
    case Test::jpeg: return jpegEndsEarly(data);
    case Test::png: return pngEndsEarly(data);
    case Test::jpeg2000: return jpeg2000EndsEarly(data);
    default: return false;
    }
}

bool jpegEndsEarly(std::span<const std::uint8_t> d) {
    const std::size_t n = d.size();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    std::size_t p = 2;
    bool scanData = false;
    // Every step moves forward by at least one byte, so the walk ends.
    for (;;) {
        if (d[p] != 0xFF) return false;
        while (p < n && d[p] == 0xFF) ++p;
        if (p >= n) return true;
        const std::uint8_t m = d[p];
        const std::size_t q = p;
        if (m == 0xD9) return false;
        std::size_t next = 0;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            next = q + 1;
        } else {
            if (q + 3 > n) return true;
            const std::size_t length = loadUInt16(d.subspan(q + 1).first<2>(), ByteOrder::big);
            if (length < 2) return false;
            const std::size_t e = q + 1 + length;
            if (e > n) return true;
            if (m != 0xDA) {
                next = e;
            } else {
                std::size_t f = e;
                bool found = false;
                for (; f + 1 < n; ++f) {
                    if (d[f] == 0xFF && d[f + 1] != 0x00 && !(d[f + 1] >= 0xD0 && d[f + 1] <= 0xD7)) {
                        found = true;
                        break;
                    }
                }
                if (!found) return scanData ? false : n - e < 2;
                if (f > e) scanData = true;
                next = f;
            }
        }
        if (next >= n) return !scanData;
        p = next;
    }
}

bool zlibStreamEnds(std::span<const std::uint8_t> data) {
    if (data.size() < 3) return false;
    auto inflater = PlatformCompression::RawInflater::create(data.subspan(2));
    if (!inflater) return false;
    std::vector<std::uint8_t> output;
    output.reserve(64 * 1024);
    for (;;) {
        output.clear();
        switch (inflater->step(output, 64 * 1024)) {
        case PlatformCompression::RawInflater::State::ended: return true;
        case PlatformCompression::RawInflater::State::failed: return false;
        case PlatformCompression::RawInflater::State::more:
            // Input used up without an end: nothing more can come out.
            if (output.empty()) return false;
            break;
        }
    }
}

bool pngEndsEarly(std::span<const std::uint8_t> d) {
    const std::size_t n = d.size();
    if (!startsWith(d, pngSignature)) return false;
    if (n < 16) return true;
    std::vector<std::uint8_t> imageData;
    std::size_t position = 8;
    for (;;) {
        const std::size_t length = be32(d, position);
        std::string type;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint8_t c = d[position + 4 + i];
            if (c > 127) {
                type.clear();
                break;
            }
            type += static_cast<char>(c);
        }
        if (type == "IEND") return false;
        if (n - position < 12 || length > n - 12 - position) return true;
        if (type == "IDAT") imageData.insert(imageData.end(), d.begin() + position + 8, d.begin() + position + 8 + length);
        position += length + 12;
        if (n - position < 8) return !zlibStreamEnds(imageData);
    }
}

bool containsEOC(std::span<const std::uint8_t> d, std::size_t start) {
    for (std::size_t i = start; i + 1 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xD9) return true;
    return false;
}

bool jpeg2000EndsEarly(std::span<const std::uint8_t> d) {
    const std::size_t n = d.size();
    if (n >= 4 && d[0] == 0xFF && d[1] == 0x4F && d[2] == 0xFF && d[3] == 0x51) return !containsEOC(d, 2);
    if (!startsWith(d, jp2Signature) || n < 8) return false;
    std::size_t position = 0;
    for (;;) {
        std::uint64_t length = be32(d, position);
        const bool codestream = std::memcmp(d.data() + position + 4, "jp2c", 4) == 0;
        if (length == 1) {
            if (n - position < 16) return true;
            length = be64(d, position + 8);
            if (length < 16) return false;
        } else if (length == 0) {
            return codestream ? !containsEOC(d, position + 8) : false;
        } else if (length < 8) {
            return false;
        }
        if (length > n - position) return true;
        position += static_cast<std::size_t>(length);
        if (n - position < 8) return false;
    }
}

namespace {

// The walk over boxes, each header (up to 16 bytes, fewer at the end) fetched at its position.
template <class Header>
std::optional<bool> walkBoxes(std::uint64_t n, std::uint64_t start, const Header& header) {
    std::uint64_t position = start;
    for (;;) {
        if (position > n || n - position < 8) return false;
        const std::vector<std::uint8_t> d = header(position);
        if (d.size() < 8) return false;  // a file cut since it was measured
        for (std::size_t i = 4; i < 8; ++i)
            if (d[i] < 32 || d[i] > 126) return std::nullopt;
        std::uint64_t size = be32(d, 0);
        if (size == 1) {
            if (n - position < 16) return true;
            if (d.size() < 16) return false;
            size = be64(d, 8);
            if (size >> 63) return true;
            if (size < 16) return std::nullopt;
        } else if (size == 0) {
            return false;
        } else if (size < 8) {
            return std::nullopt;
        }
        if (size > n - position) return true;
        position += size;
    }
}

}  // namespace

std::optional<bool> boxesOverrun(std::span<const std::uint8_t> d, std::size_t start) {
    return walkBoxes(d.size(), start, [d](std::uint64_t position) {
        const auto at = static_cast<std::size_t>(position);
        const auto header = d.subspan(at, std::min<std::size_t>(16, d.size() - at));
        return std::vector<std::uint8_t>(header.begin(), header.end());
    });
}

std::optional<bool> boxesOverrun(const Files::BoundedFile& file, std::uint64_t start) {
    return walkBoxes(file.size(), start, [&file](std::uint64_t position) {
        auto header = file.readRange(position, 16);
        return header ? std::move(*header) : std::vector<std::uint8_t>{};
    });
}

}  // namespace CutShort
