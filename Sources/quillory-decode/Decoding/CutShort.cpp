/*
 * Decides, from a picture file's own structure, whether the file stops before its picture data
 * does. endsEarly picks a test from the exact type identifier and checks the file's leading
 * signature where it is fixed. For the box-structured types it then walks box headers straight
 * from the file; otherwise it runs the JPEG, PNG or JPEG 2000 walk over a FileWindow. The walks
 * are templates, so the same code runs over an in-memory span for the public per-format functions.
 * Each walk answers true only where a length, a missing end marker or an unfinished stream shows
 * that the data runs past the end.
 */
#include "Decoding/CutShort.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"
#include "Support/Endian.hpp"
#include "Support/PNGSignature.hpp"

#include "Platform/Compression/Compression.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace CutShort {
namespace {

// Only the container form of JPEG XL, which opens with this 12-byte box, passes the head check; a
// file without it counts as whole.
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

// Matching is on exact identifiers only: a type that merely conforms to one of these gets
// Test::none and is never read.
Test testFor(const std::string& identifier) {
    if (identifier == "public.jpeg") return Test::jpeg;
    if (identifier == "public.png") return Test::png;
    if (identifier == "public.jpeg-2000") return Test::jpeg2000;
    if (identifier == "public.heic" || identifier == "public.heif" || identifier == "public.avif") return Test::boxes;
    if (identifier == "public.jpeg-xl") return Test::jpegXL;
    return Test::none;
}

}  // namespace

namespace {

// A file's bytes seen through a window that moves with the reads: any byte may be asked for, and
// only one window is held however large the file is. Bytes past what can be read are 0.
class FileWindow {
public:
    explicit FileWindow(const Files::BoundedFile& file) : file_(file), size_(static_cast<std::size_t>(file.size())) {}
    std::size_t size() const { return size_; }
    std::uint8_t operator[](std::size_t at) const {
        // A miss loads a fresh window that starts at the byte asked for. A forward walk therefore
        // reads the file in 64 KiB steps, while any step backwards costs a whole reload.
        if (at < start_ || at - start_ >= held_) load(at);
        // Past the readable end, or after a failed read that left held_ at 0, the byte reads as 0,
        // and every later access retries the read.
        return at - start_ < held_ ? window_[at - start_] : 0;
    }
    // Up to `length` bytes at `offset`, read straight from the file.
    std::vector<std::uint8_t> range(std::size_t offset, std::size_t length) const {
        // A failed read gives an empty vector, which pngWalk takes as the end of a chunk's data.
        auto bytes = file_.readRange(offset, length);
        return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
    }

private:
    static constexpr std::size_t windowBytes = 1 << 16;
    void load(std::size_t at) const {
        // Resizing allocates only on the first load; later loads reuse the same buffer.
        window_.resize(windowBytes);
        auto count = file_.readInto(at, window_.data(), windowBytes);
        start_ = at;
        held_ = count ? *count : 0;
    }
    const Files::BoundedFile& file_;
    std::size_t size_;
    mutable std::vector<std::uint8_t> window_;
    mutable std::size_t start_ = 0;
    mutable std::size_t held_ = 0;
};

// The range is clipped at the end of the data; offset must not exceed d.size().
std::vector<std::uint8_t> rangeOf(std::span<const std::uint8_t> d, std::size_t offset, std::size_t length) {
    const auto piece = d.subspan(offset, std::min(length, d.size() - offset));
    return {piece.begin(), piece.end()};
}
std::vector<std::uint8_t> rangeOf(const FileWindow& d, std::size_t offset, std::size_t length) {
    return d.range(offset, length);
}

// Gives the big-endian value of count bytes (at most 8), right-aligned in an 8-byte buffer. For
// example, count 2 over bytes 01 02 fills bytes[6] and bytes[7] and gives 258.
template <class Data>
std::uint64_t bigEndianAt(const Data& d, std::size_t at, int count) {
    // Gathered first because a window over a file has bytes to index, not a pointer to load from.
    std::uint8_t bytes[8] = {};
    for (int i = 0; i < count; ++i) bytes[8 - count + i] = d[at + static_cast<std::size_t>(i)];
    return Endian::loadBE64(bytes);
}

template <class Data>
bool startsWithBytes(const Data& d, std::span<const std::uint8_t> signature) {
    if (d.size() < signature.size()) return false;
    for (std::size_t i = 0; i < signature.size(); ++i)
        if (d[i] != signature[i]) return false;
    return true;
}

// True when the marker walk from SOI runs off the end inside a fill run, a length field or a
// segment. The walk answers false on EOI, on a non-0xFF byte where a marker should be, and on a
// length under 2.
template <class Data>
bool jpegWalk(const Data& d) {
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
        // TEM, the restart markers and SOI stand alone with no length field. Every other marker
        // carries a 2-byte length that counts itself, so FF E0 00 10 at offset 2 gives e = 3 + 1 +
        // 16 = 20.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            next = q + 1;
        } else {
            if (q + 3 > n) return true;
            const std::size_t length = static_cast<std::size_t>(bigEndianAt(d, q + 1, 2));
            if (length < 2) return false;
            const std::size_t e = q + 1 + length;
            if (e > n) return true;
            if (m != 0xDA) {
                next = e;
            } else {
                // After SOS, the entropy-coded data runs to the next 0xFF that is neither a
                // stuffed 00 nor a restart marker, and that byte becomes the next marker position.
                std::size_t f = e;
                bool found = false;
                for (; f + 1 < n; ++f) {
                    if (d[f] == 0xFF && d[f + 1] != 0x00 && !(d[f + 1] >= 0xD0 && d[f + 1] <= 0xD7)) {
                        found = true;
                        break;
                    }
                }
                // When no marker follows the scan, the file counts as cut only if no earlier scan
                // held data and fewer than 2 bytes follow this SOS header; otherwise it counts as
                // whole.
                if (!found) return scanData ? false : n - e < 2;
                // scanData records that some scan held at least one byte of coded data.
                if (f > e) scanData = true;
                next = f;
            }
        }
        // Ending exactly after a segment counts as cut only while no scan data has been seen.
        if (next >= n) return !scanData;
        p = next;
    }
}

// Watches a zlib stream given piece by piece (its 2-byte header first) for its end, holding no
// more than the piece at hand. With `enough`, a stream that inflates to that many bytes counts as
// ended there.
class ZlibEnd {
public:
    ZlibEnd() = default;
    explicit ZlibEnd(std::optional<std::uint64_t> enough) : enough_(enough) {}
    void feed(std::span<const std::uint8_t> piece) {
        if (ended_ || failed_) return;
        total_ += piece.size();
        // The 2-byte zlib header is skipped across pieces, so the raw inflater only ever sees
        // deflate data. A first piece of 1 byte leaves header_ at 1 for the next piece.
        const std::size_t skip = std::min(piece.size(), header_);
        header_ -= skip;
        piece = piece.subspan(skip);
        if (piece.empty()) return;
        if (!inflater_) {
            // The inflater is built from the first deflate bytes, and later pieces are supplied to
            // it; if creation fails, the stream settles as failed.
            inflater_ = PlatformCompression::RawInflater::create(piece);
            if (!inflater_) {
                failed_ = true;
                return;
            }
        } else {
            inflater_->supply(piece);
        }
        std::vector<std::uint8_t> output;
        output.reserve(64 * 1024);
        // Output is drained 64 KiB at a time and discarded: only its running count matters, and
        // only for enough_.
        for (;;) {
            output.clear();
            switch (inflater_->step(output, 64 * 1024)) {
            case PlatformCompression::RawInflater::State::ended: ended_ = true; return;
            case PlatformCompression::RawInflater::State::failed:
                // Out of input is not a fault of the stream: the next piece may carry it on.
                if (!inflater_->inputUsed()) failed_ = true;
                return;
            case PlatformCompression::RawInflater::State::more:
                inflated_ += output.size();
                // Reaching enough_ settles the stream as ended even though more data may remain.
                if (enough_ && inflated_ >= *enough_) {
                    ended_ = true;
                    return;
                }
                // No output with all input consumed means the inflater is waiting for the next
                // piece.
                if (output.empty() && inflater_->inputUsed()) return;
                break;
            }
        }
    }
    // A stream shorter than 3 bytes never ends.
    bool ended() const { return ended_ && total_ >= 3; }
    // Whether more pieces can change nothing.
    bool settled() const { return ended_ || failed_; }

private:
    std::unique_ptr<PlatformCompression::RawInflater> inflater_;
    std::optional<std::uint64_t> enough_;
    std::uint64_t inflated_ = 0;
    // header_ counts the header bytes still to skip; total_ counts every byte fed, header
    // included, for the 3-byte minimum in ended().
    std::size_t header_ = 2;
    std::size_t total_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

template <class Data>
bool pngWalk(const Data& d, std::optional<std::uint64_t> enough) {
    const std::size_t n = d.size();
    if (!startsWithBytes(d, pngSignature)) return false;
    // A signature with fewer than 8 bytes after it cannot hold even one chunk header, so the file
    // is cut.
    if (n < 16) return true;
    ZlibEnd imageData(enough);
    std::size_t position = 8;
    for (;;) {
        const std::size_t length = static_cast<std::size_t>(bigEndianAt(d, position, 4));
        // A type byte above 127 clears the type, so that chunk matches neither IEND nor IDAT and
        // is simply skipped by its length.
        std::string type;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint8_t c = d[position + 4 + i];
            if (c > 127) {
                type.clear();
                break;
            }
            type += static_cast<char>(c);
        }
        // IEND is tested before its bounds, so a file that stops inside IEND's length or CRC still
        // counts as whole.
        if (type == "IEND") return false;
        // Each chunk takes length + 12 bytes (length, type and CRC); a chunk that does not fit
        // shows the file is cut.
        if (n - position < 12 || length > n - 12 - position) return true;
        if (type == "IDAT") {
            // IDAT data goes to the decompressor in pieces of at most 1 MiB, and feeding stops
            // once the stream settles. One decompressor carries its state across all IDAT chunks.
            for (std::size_t done = 0; done < length && !imageData.settled();) {
                const auto piece = rangeOf(d, position + 8 + done, std::min<std::size_t>(length - done, 1 << 20));
                if (piece.empty()) break;
                imageData.feed(piece);
                done += piece.size();
            }
        }
        // For example, an IHDR chunk of length 13 at position 8 moves the walk to 8 + 13 + 12 =
        // 33.
        position += length + 12;
        // With no room left for another chunk header and no IEND seen, the file is cut unless the
        // image data stream ended or reached enough.
        if (n - position < 8) return !imageData.ended();
    }
}

template <class Data>
bool hasEOC(const Data& d, std::size_t start) {
    // Searches for FF D9 anywhere from start, including inside coded data.
    for (std::size_t i = start; i + 1 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xD9) return true;
    return false;
}

template <class Data>
bool jpeg2000Walk(const Data& d) {
    const std::size_t n = d.size();
    // A bare codestream opens with SOC and SIZ, and it is cut when no EOC follows.
    if (n >= 4 && d[0] == 0xFF && d[1] == 0x4F && d[2] == 0xFF && d[3] == 0x51) return !hasEOC(d, 2);
    if (!startsWithBytes(d, jp2Signature) || n < 8) return false;
    std::size_t position = 0;
    for (;;) {
        // Each JP2 box starts with a 4-byte length and a 4-byte type; the loop keeps at least 8
        // bytes ahead of position, so both are readable.
        std::uint64_t length = bigEndianAt(d, position, 4);
        const bool codestream = d[position + 4] == 'j' && d[position + 5] == 'p' && d[position + 6] == '2' && d[position + 7] == 'c';
        // Length 1 means a 64-bit length follows the type. Fewer than 16 bytes left for that
        // header means the file is cut, and a value under 16 is malformed.
        if (length == 1) {
            if (n - position < 16) return true;
            length = bigEndianAt(d, position + 8, 8);
            if (length < 16) return false;
        } else if (length == 0) {
            return codestream ? !hasEOC(d, position + 8) : false;
        } else if (length < 8) {
            return false;
        }
        // A box longer than what remains shows the file is cut. A codestream box with an explicit
        // length that fits is not searched for EOC.
        if (length > n - position) return true;
        position += static_cast<std::size_t>(length);
        // Boxes that end within 8 bytes of the end leave the file whole.
        if (n - position < 8) return false;
    }
}

}  // namespace

bool jpegEndsEarly(std::span<const std::uint8_t> d) { return jpegWalk(d); }
bool pngEndsEarly(std::span<const std::uint8_t> d, std::optional<std::uint64_t> imageData) { return pngWalk(d, imageData); }
bool jpeg2000EndsEarly(std::span<const std::uint8_t> d) { return jpeg2000Walk(d); }
bool containsEOC(std::span<const std::uint8_t> d, std::size_t start) { return hasEOC(d, start); }

// The whole stream is fed as one piece, with no enough limit.
bool zlibStreamEnds(std::span<const std::uint8_t> data) {
    ZlibEnd stream;
    stream.feed(data);
    return stream.ended();
}

namespace {

// The walk over boxes, each header (up to 16 bytes, fewer at the end) fetched at its position.
template <class Header>
std::optional<bool> walkBoxes(std::uint64_t n, std::uint64_t start, const Header& header) {
    std::uint64_t position = start;
    for (;;) {
        // Fewer than 8 bytes left after the last box count as fitting, as does a header read that
        // comes back short.
        if (position > n || n - position < 8) return false;
        const std::vector<std::uint8_t> d = header(position);
        if (d.size() < 8) return false;  // a file cut since it was measured
        for (std::size_t i = 4; i < 8; ++i)
            if (d[i] < 32 || d[i] > 126) return std::nullopt;
        std::uint64_t size = be32(d, 0);
        // Size 1 means a 64-bit size follows. A value with the top bit set counts as an overrun at
        // once, and a value under 16 means the data are not boxes.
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
        // For example, a 24-byte box at position 0 fits a 100-byte file and moves the walk to 24.
        if (size > n - position) return true;
        position += size;
    }
}

}  // namespace

std::optional<bool> boxesOverrun(std::span<const std::uint8_t> d, std::size_t start) {
    // Each header is the up-to-16 bytes at the position; position stays within d.size() because
    // the walk first checks that at least 8 bytes remain.
    return walkBoxes(d.size(), start, [d](std::uint64_t position) {
        const auto at = static_cast<std::size_t>(position);
        const auto header = d.subspan(at, std::min<std::size_t>(16, d.size() - at));
        return std::vector<std::uint8_t>(header.begin(), header.end());
    });
}

std::optional<bool> boxesOverrun(const Files::BoundedFile& file, std::uint64_t start) {
    // Only 16 bytes are read per box, so even a huge file costs one small read per box. A failed
    // read yields an empty header, which the walk takes as fitting.
    return walkBoxes(file.size(), start, [&file](std::uint64_t position) {
        auto header = file.readRange(position, 16);
        return header ? std::move(*header) : std::vector<std::uint8_t>{};
    });
}

bool endsEarly(const std::filesystem::path& path, const std::string& identifier, std::optional<std::uint64_t> imageData) {
    // Unknown types return before the file is opened, and a file that cannot be opened within
    // maxFileBytes counts as whole.
    if (testFor(identifier) == Test::none) return false;
    auto file = Files::BoundedFile::open(path.string(), maxFileBytes);
    return file && endsEarly(*file, identifier, imageData);
}

bool endsEarly(const Files::BoundedFile& file, const std::string& identifier, std::optional<std::uint64_t> imageData) {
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
    // JPEG 2000 checks its own two signatures inside its walk, and the box formats rely on the
    // walk's type-byte check instead.
    if (!signature.empty()) {
        auto head = file.readHead(signature.size());
        if (!head || head->size() != signature.size() || !startsWith(*head, signature)) return false;
    }
    // Box walks run before the size limit below and read only headers; an answer of nothing (not
    // boxes) counts as whole.
    if (test == Test::boxes || test == Test::jpegXL) return boxesOverrun(file, 0).value_or(false);
    // Empty files and files over maxFileBytes are not walked and count as whole.
    if (file.size() == 0 || file.size() > maxFileBytes) return false;
    const FileWindow data(file);
    switch (test) {
    case Test::jpeg: return jpegWalk(data);
    case Test::png: return pngWalk(data, imageData);
    case Test::jpeg2000: return jpeg2000Walk(data);
    default: return false;
    }
}

}  // namespace CutShort
