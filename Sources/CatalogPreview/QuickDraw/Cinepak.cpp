#include "CatalogPreview/QuickDraw/Cinepak.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"
#include "Support/Endian.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>

namespace QuickDraw {

CinepakError CinepakError::unsupportChunkType(std::int64_t type) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(type));
    return {{"unsupportChunkType", {{"", hex}}}};
}

namespace {

// More strips than this is not a Cinepak frame; the count bounds the walk over them.
constexpr std::uint16_t maxStrips = 32;
constexpr std::size_t codebookSize = 256;
constexpr std::size_t stripHeaderBytes = 12;
constexpr std::size_t chunkHeaderBytes = 4;

// Chunk type bits, the chunk id in the high byte as the 16-bit chunk header once read it.
constexpr std::uint16_t vectorsBit = 0x1000;
constexpr std::uint16_t codebookBit = 0x2000;
constexpr std::uint16_t eightBitEntriesBit = 0x0400;
constexpr std::uint16_t v1Bit = 0x0200;        // codebooks: the V1 book; vectors: V1 blocks only, no flag bits
constexpr std::uint16_t selectiveBit = 0x0100;  // codebooks: selective update; vectors: inter-coded, skip bits

enum class StripeType : std::uint16_t { intraCodedStrip = 0x1000, interCodedStrip = 0x1100 };

// A codebook entry as it is drawn: its four samples (top-left, top-right, bottom-left, bottom-right)
// laid out per line of the block it covers, each line in a slot padded with zeros to a whole number of
// 8 bytes, so a line is read in whole words. A V4 entry holds the two pixels of patch line 0 and of
// patch line 1; a V1 entry block lines 0–1 and 2–3 (samples 0, 0, 1, 1 and 2, 2, 3, 3).
struct V4Entry {
    std::array<std::uint8_t, 8> line[2]{};
};
struct V1Entry {
    std::array<std::uint8_t, 16> line[2]{};
};

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// The decoding state of one frame, for pixels of P bytes: 1 (indexes) or 3 (red, green, blue).
template <std::size_t P>
class Decoder {
public:
    explicit Decoder(BlockPixMap& map) : map_(map) {
        // A fresh codebook draws magenta, or index 0 in indexed output, until it is loaded.
        const std::uint32_t magenta = P == 3 ? 0xFF00FFu : 0;
        V1Entry v1;
        V4Entry v4;
        set(v1, {magenta, magenta, magenta, magenta});
        set(v4, {magenta, magenta, magenta, magenta});
        v1_.fill(v1);
        v4_.fill(v4);
    }

    Result<Unit, PictureError> strip(ByteReader reader, std::int64_t firstBlock, std::int64_t blocks, std::string& chunks);

private:
    // Pixels of an entry: P bytes each in the low bytes of a word, the first byte lowest.
    using Pixels = std::array<std::uint32_t, 4>;
    static constexpr bool wordStores = P == 3 && std::endian::native == std::endian::little;

    static void put(std::uint8_t* at, std::uint32_t pixel) {
        for (std::size_t c = 0; c < P; ++c) at[c] = static_cast<std::uint8_t>(pixel >> (8 * c));
    }
    // The lines of an entry from its pixels.
    static void set(V4Entry& entry, const Pixels& pixels) {
        for (std::size_t half = 0; half < 2; ++half) {
            if constexpr (wordStores) {
                const std::uint64_t line = pixels[2 * half] | std::uint64_t{pixels[2 * half + 1]} << 24;
                std::memcpy(entry.line[half].data(), &line, 8);
            } else {
                put(entry.line[half].data(), pixels[2 * half]);
                put(entry.line[half].data() + P, pixels[2 * half + 1]);
            }
        }
    }
    static void set(V1Entry& entry, const Pixels& pixels) {
        for (std::size_t half = 0; half < 2; ++half) {
            const std::uint32_t left = pixels[2 * half], right = pixels[2 * half + 1];
            if constexpr (wordStores) {
                const std::uint64_t first = left | (std::uint64_t{left} << 24) | (std::uint64_t{right} << 48);
                const std::uint32_t second = right >> 16 | right << 8;
                std::memcpy(entry.line[half].data(), &first, 8);
                std::memcpy(entry.line[half].data() + 8, &second, 4);
            } else {
                for (std::size_t x = 0; x < 4; ++x) put(entry.line[half].data() + x * P, x < 2 ? left : right);
            }
        }
    }

    // The pixels of one entry from 4 luma bytes, and with 12-bit entries the signed U and V the patch
    // shares.
    static Pixels pixelsFrom(const std::uint8_t* b, bool eightBit) {
        Pixels pixels;
        for (std::size_t i = 0; i < 4; ++i) {
            const int luma = b[i];
            if constexpr (P == 1) {
                pixels[i] = b[i];
            } else if (eightBit) {
                pixels[i] = b[i] * 0x010101u;
            } else {
                const int u = static_cast<std::int8_t>(b[4]), v = static_cast<std::int8_t>(b[5]);
                pixels[i] = std::uint32_t{clampByte(luma + 2 * v)} | std::uint32_t{clampByte(luma - (v + (u >> 1)))} << 8 |
                            std::uint32_t{clampByte(luma + 2 * u)} << 16;
            }
        }
        return pixels;
    }

    Result<Unit, PictureError> codebook(ByteReader reader, std::uint16_t type) {
        return (type & v1Bit) ? load(v1_, reader, type) : load(v4_, reader, type);
    }
    template <class Book>
    static Result<Unit, PictureError> load(Book& book, ByteReader& reader, std::uint16_t type) {
        const bool eightBit = (type & eightBitEntriesBit) != 0;
        const std::size_t entryBytes = eightBit ? 4 : 6;
        if (type & selectiveBit) {
            // A flag word per 32 entries, most significant bit first; a set bit replaces its entry.
            for (std::size_t base = 0; reader.remaining() >= 5; base += 32) {
                const std::uint32_t flags = reader.readUInt32().value();
                for (std::size_t k = 0; k < 32; ++k) {
                    if (!(flags & (0x80000000u >> k))) continue;
                    if (base + k >= codebookSize) {
                        return fail(CinepakError::tooManyCodebookEntries(static_cast<std::int64_t>(base + k + 1)));
                    }
                    auto bytes = reader.readBytes(entryBytes);
                    if (!bytes) return fail(codecReadFailure(bytes.error()));
                    set(book[base + k], pixelsFrom(bytes.value().data(), eightBit));
                }
            }
            return Unit{};
        }
        const std::size_t count = reader.remaining() / entryBytes;
        if (count > codebookSize) {
            return fail(CinepakError::tooManyCodebookEntries(static_cast<std::int64_t>(count)));
        }
        const std::uint8_t* bytes = reader.rest().data();
        for (std::size_t i = 0; i < count; ++i) set(book[i], pixelsFrom(bytes + i * entryBytes, eightBit));
        return Unit{};
    }

    // One line of a V4 block: the patch line of the left entry, then that of the right one. Three-byte
    // pixels go out as one 8-byte and one 4-byte store (a line's padding bytes are zero).
    static void putV4Line(std::uint8_t* at, const std::array<std::uint8_t, 8>& left, const std::array<std::uint8_t, 8>& right) {
        if constexpr (P == 3 && std::endian::native == std::endian::little) {
            std::uint64_t a = 0, b = 0;
            std::memcpy(&a, left.data(), 8);
            std::memcpy(&b, right.data(), 8);
            const std::uint64_t first = a | b << 48;
            const auto second = static_cast<std::uint32_t>(b >> 16);
            std::memcpy(at, &first, 8);
            std::memcpy(at + 8, &second, 4);
        } else {
            std::memcpy(at, left.data(), 2 * P);
            std::memcpy(at + 2 * P, right.data(), 2 * P);
        }
    }
    // Draws the 4 lines of a block from `at`: V4 from four entries, V1 from one spread over it.
    void drawV4(std::uint8_t* at, std::size_t rowBytes, const std::uint8_t* indexes) const {
        for (std::size_t half = 0; half < 2; ++half) {
            const V4Entry& left = v4_[indexes[2 * half]];
            const V4Entry& right = v4_[indexes[2 * half + 1]];
            putV4Line(at, left.line[0], right.line[0]);
            putV4Line(at + rowBytes, left.line[1], right.line[1]);
            at += 2 * rowBytes;
        }
    }
    void drawV1(std::uint8_t* at, std::size_t rowBytes, std::uint8_t index) const {
        const V1Entry& entry = v1_[index];
        for (std::size_t line = 0; line < 4; ++line, at += rowBytes) std::memcpy(at, entry.line[line / 2].data(), 4 * P);
    }

    template <bool Inter, bool V1Only>
    void walk(std::span<const std::uint8_t> data, std::int64_t& block, std::int64_t end, std::size_t offset,
              std::int64_t column);

    Result<Unit, PictureError> vectors(std::span<const std::uint8_t> data, std::uint16_t type, std::int64_t& block,
                                       std::int64_t end);

    BlockPixMap& map_;
    std::array<V1Entry, codebookSize> v1_;
    std::array<V4Entry, codebookSize> v4_;
};

// Vector data: per block, with inter-coded data a bit saying whether the block is coded at all, then
// (unless the chunk is V1 only) a bit choosing four V4 indexes over one V1 index. The bits come from
// 32-bit flag words, most significant bit first, each read when the one before is used up. Data that
// ends before the strip's blocks do stops the drawing there.
template <std::size_t P>
Result<Unit, PictureError> Decoder<P>::vectors(std::span<const std::uint8_t> data, std::uint16_t type,
                                               std::int64_t& block, std::int64_t end) {
    // Blocks are placed from the strip's first one on; each step moves 4 pixels right, or to the
    // next row of blocks. The offset is checked once here, and the walk's last drawn block against
    // the map's end: every block between lies inside the map.
    const std::int64_t total = map_.totalBlocks();
    std::size_t offset = 0;
    std::int64_t column = 0;
    if (block < total) {
        offset = static_cast<std::size_t>(QD_TRY(map_.getOffset(block, 0)));
        column = block % map_.blocksPerLine();
        if (block < end) {
            [[maybe_unused]] const auto last = map_.getOffset(std::min(end, total) - 1, 3);
            assert(last && static_cast<std::size_t>(last.value()) + 4 * P <= map_.pixmap().size() &&
                   "Cinepak blocks inside the map");
        }
    }
    const bool inter = (type & selectiveBit) != 0, v1Only = (type & v1Bit) != 0;
    if (inter) {
        v1Only ? walk<true, true>(data, block, end, offset, column) : walk<true, false>(data, block, end, offset, column);
    } else {
        v1Only ? walk<false, true>(data, block, end, offset, column) : walk<false, false>(data, block, end, offset, column);
    }
    return Unit{};
}

// The walk over blocks `block` to `end` of one kind of vector data, drawing those inside the map from
// `offset` (at `column` of its row of blocks); stops where the data ends.
template <std::size_t P>
template <bool Inter, bool V1Only>
void Decoder<P>::walk(std::span<const std::uint8_t> data, std::int64_t& block, std::int64_t end, std::size_t offset,
                      std::int64_t column) {
    const std::uint8_t* in = data.data();
    const std::size_t size = data.size();
    std::size_t at = 0;
    std::uint32_t flags = 0;
    int bitsLeft = 0;
    auto nextBit = [&](bool& bit) {
        if (bitsLeft == 0) {
            if (size - at < 4) return false;
            flags = Endian::loadBE32(in + at);
            at += 4;
            bitsLeft = 32;
        }
        bit = (flags & 0x80000000u) != 0;
        flags <<= 1;
        --bitsLeft;
        return true;
    };
    const std::int64_t total = map_.totalBlocks(), perLine = map_.blocksPerLine();
    const auto rowBytes = static_cast<std::size_t>(map_.rowBytes());
    std::uint8_t* pixels = map_.pixmap().data();
    for (; block < end; ++block) {
        bool coded = true, v4 = false;
        if constexpr (Inter) {
            if (!nextBit(coded)) return;
        }
        if constexpr (!V1Only) {
            if (coded && !nextBit(v4)) return;
        }
        const bool drawn = coded && block < total;
        if (!coded) {
        } else if (v4) {
            if (size - at < 4) return;
            if (drawn) drawV4(pixels + offset, rowBytes, in + at);
            at += 4;
        } else {
            if (size - at < 1) return;
            if (drawn) drawV1(pixels + offset, rowBytes, in[at]);
            at += 1;
        }
        offset += 4 * P;
        if (++column == perLine) column = 0, offset += 3 * rowBytes;
    }
}

std::string chunkText(std::uint16_t type) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(type));
    std::string text = hex;
    if (type & vectorsBit) return text + " Vectors";
    if (type & codebookBit) {
        text += (type & eightBitEntriesBit) ? " Codebook 8bpp" : " Codebook 12bpp";
        text += (type & v1Bit) ? " v1" : " v4";
    }
    if (type & selectiveBit) text += " Update";
    return text;
}

bool isVectors(std::uint16_t type) {
    // 0x3000 and 0x3100 are intra- and inter-coded vectors, 0x3200 intra-coded V1-only vectors.
    return (type & (vectorsBit | v1Bit)) == vectorsBit || type == 0x3200;
}

// The chunks of one strip, each a 1-byte id and a 24-bit size (header included), read while a whole
// chunk header remains; a shorter rest is padding.
template <std::size_t P>
Result<Unit, PictureError> Decoder<P>::strip(ByteReader reader, std::int64_t firstBlock, std::int64_t blocks,
                                             std::string& chunks) {
    std::int64_t block = firstBlock;
    const std::int64_t end = firstBlock + blocks;
    while (reader.remaining() >= chunkHeaderBytes) {
        const auto type = static_cast<std::uint16_t>(reader.readUInt8().value() << 8);
        const std::uint32_t size = reader.readUInt24().value();
        if (size < chunkHeaderBytes) {
            return fail(QuickDrawError::ioError("Cinepak chunk size " + std::to_string(size) + " is under 4"));
        }
        auto data = reader.readSubReader(size - chunkHeaderBytes);
        if (!data) return fail(codecReadFailure(data.error()));
        chunks += (chunks.empty() ? "" : ", ") + chunkText(type);
        if (isVectors(type)) {
            QD_TRY(vectors(data.value().rest(), type, block, end));
        } else if (!(type & codebookBit)) {
            return fail(CinepakError::unsupportChunkType(type));
        } else {
            QD_TRY(codebook(data.value(), type));
        }
    }
    return Unit{};
}

const char* stripeTypeName(StripeType type) {
    switch (type) {
    case StripeType::intraCodedStrip: return "intraCodedStrip";
    case StripeType::interCodedStrip: return "interCodedStrip";
    }
    return "";
}

// The strips after the frame header, drawn into `map`; answers their texts for the description.
template <std::size_t P>
Result<std::string, PictureError> decodeStrips(ByteReader& reader, std::uint16_t strips, BlockPixMap& map) {
    auto read16 = [&]() -> Result<std::uint16_t, PictureError> {
        auto value = reader.readUInt16();
        if (!value) return fail(codecReadFailure(value.error()));
        return value.value();
    };
    Decoder<P> decoder(map);
    std::string texts;
    // Strips are stacked by their heights; their own top, left and right do not place them.
    std::int64_t y = 0;
    for (std::uint16_t i = 0; i < strips; ++i) {
        // A 1-byte strip id and a 24-bit size, header included.
        auto id = reader.readUInt8();
        if (!id) return fail(codecReadFailure(id.error()));
        const auto type = static_cast<std::uint16_t>(id.value() << 8);
        if (type != static_cast<std::uint16_t>(StripeType::intraCodedStrip) &&
            type != static_cast<std::uint16_t>(StripeType::interCodedStrip)) {
            return fail(CinepakError::invalidStripId(type));
        }
        auto size = reader.readUInt24();
        if (!size) return fail(codecReadFailure(size.error()));
        if (size.value() < stripHeaderBytes) {
            return fail(QuickDrawError::ioError("Cinepak strip size " + std::to_string(size.value()) + " is under 12"));
        }
        std::int16_t frame[4];  // top, left, bottom, right
        for (auto& side : frame) side = static_cast<std::int16_t>(QD_TRY(read16()));
        auto data = reader.readSubReader(size.value() - stripHeaderBytes);
        if (!data) return fail(codecReadFailure(data.error()));

        // A strip above the picture's top (after strips of negative height) draws nothing.
        const std::int64_t rows = std::int64_t{frame[2]} - frame[0];
        const std::int64_t firstBlock = y >= 0 ? y / 4 * map.blocksPerLine() : 0;
        const std::int64_t blocks = y >= 0 && rows > 0 ? (rows + 3) / 4 * map.blocksPerLine() : 0;
        std::string chunks;
        QD_TRY(decoder.strip(data.value(), firstBlock, blocks, chunks));
        const QDRect placed = QDRect::whole(frame[0] + y, frame[1], frame[2] + y, frame[3]);
        texts += std::string(texts.empty() ? "" : ", ") + "Strip[type: " + stripeTypeName(static_cast<StripeType>(type)) +
                 ", size: " + std::to_string(size.value() - stripHeaderBytes) + ", frame: " + placed.description() +
                 ", chunks: [" + chunks + "]]";
        y += rows;
    }
    return texts;
}

}  // namespace

Result<CodecImage, PictureError> decodeCinepak(const CodecInput& input) {
    const bool indexed = input.clut != nullptr;
    // The cheapest data: an inter-coded flag byte passes over 8 blocks of 16 pixels.
    auto map = QD_TRY(BlockPixMap::create(input.dimensions, indexed ? 8 : 24, 8, input.clut,
                                          {"Cinepak", input.data.size(), 8 * 16 * (indexed ? 1u : 3u)}));

    ByteReader reader(input.data);
    auto read16 = [&]() -> Result<std::uint16_t, PictureError> {
        auto value = reader.readUInt16();
        if (!value) return fail(codecReadFailure(value.error()));
        return value.value();
    };
    auto flags = reader.readUInt8();
    if (!flags) return fail(codecReadFailure(flags.error()));
    // The frame's 24-bit length is not needed: the description gives the data's size.
    if (auto length = reader.skip(3); !length) return fail(codecReadFailure(length.error()));
    const QDDelta buffer = map.bufferDimensions();
    const std::uint16_t width = QD_TRY(read16());
    if (width != wholePixels(buffer.dh)) {
        return fail(CinepakError::inconsistentWidth(buffer.description(), width));
    }
    const std::uint16_t height = QD_TRY(read16());
    if (height != wholePixels(buffer.dv)) {
        return fail(CinepakError::inconsistentHeight(buffer.description(), height));
    }
    const std::uint16_t strips = QD_TRY(read16());
    if (strips > maxStrips) return fail(CinepakError::tooManyStrips(strips));

    const std::string texts = indexed ? QD_TRY(decodeStrips<1>(reader, strips, map)) : QD_TRY(decodeStrips<3>(reader, strips, map));
    return std::move(map).release("Cinepack ", ", [" + texts + "] flags: " + std::to_string(flags.value()));
}

}  // namespace QuickDraw
