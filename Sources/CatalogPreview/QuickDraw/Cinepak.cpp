#include "CatalogPreview/QuickDraw/Cinepak.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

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

// One codebook entry as it is drawn in pixels of P bytes: its four samples (top-left, top-right,
// bottom-left, bottom-right) laid out per line of the block it covers.
template <std::size_t P>
struct Entry {
    // V4: the two pixels of patch line 0 and of patch line 1.
    std::array<std::uint8_t, 2 * P> v4Line[2]{};
    // V1: block lines 0–1 and 2–3 (samples 0, 0, 1, 1 and 2, 2, 3, 3).
    std::array<std::uint8_t, 4 * P> v1Line[2]{};
};

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// The decoding state of one frame, for pixels of P bytes: 1 (indexes) or 3 (red, green, blue).
template <std::size_t P>
class Decoder {
public:
    explicit Decoder(BlockPixMap& map) : map_(map) {
        // A fresh codebook draws magenta, or index 0 in indexed output, until it is loaded.
        std::array<RGB8, 4> magenta;
        magenta.fill(RGB8{255, 0, 255});
        const Entry<P> fill = makeEntry({}, magenta);
        v1_.fill(fill);
        v4_.fill(fill);
    }

    Result<Unit, PictureError> strip(ByteReader reader, std::int64_t firstBlock, std::int64_t blocks, std::string& chunks);

private:
    static Entry<P> makeEntry(const std::array<std::uint8_t, 4>& y, const std::array<RGB8, 4>& rgb) {
        Entry<P> entry;
        auto put = [&](std::uint8_t* at, std::size_t sample) {
            if constexpr (P == 1) {
                *at = y[sample];
            } else {
                at[0] = rgb[sample].r, at[1] = rgb[sample].g, at[2] = rgb[sample].b;
            }
        };
        for (std::size_t half = 0; half < 2; ++half) {
            put(entry.v4Line[half].data(), 2 * half);
            put(entry.v4Line[half].data() + P, 2 * half + 1);
            for (std::size_t x = 0; x < 4; ++x) put(entry.v1Line[half].data() + x * P, 2 * half + x / 2);
        }
        return entry;
    }

    // One entry from 4 luma bytes, and with 12-bit entries the signed U and V the patch shares.
    static Entry<P> entryFrom(const std::uint8_t* b, bool eightBit) {
        const std::array<std::uint8_t, 4> y{b[0], b[1], b[2], b[3]};
        std::array<RGB8, 4> rgb;
        if constexpr (P == 3) {
            if (eightBit) {
                for (std::size_t i = 0; i < 4; ++i) rgb[i] = RGB8{y[i], y[i], y[i]};
            } else {
                const int u = static_cast<std::int8_t>(b[4]), v = static_cast<std::int8_t>(b[5]);
                std::array<std::uint8_t, 4> r, g, bl;
                for (std::size_t i = 0; i < 4; ++i) {
                    r[i] = clampByte(y[i] + 2 * v);
                    g[i] = clampByte(y[i] - (v + (u >> 1)));
                    bl[i] = clampByte(y[i] + 2 * u);
                }
                rgb = toRGB8(r, g, bl);
            }
        }
        return makeEntry(y, rgb);
    }

    Result<Unit, PictureError> codebook(ByteReader reader, std::uint16_t type) {
        auto& book = (type & v1Bit) ? v1_ : v4_;
        const bool eightBit = (type & eightBitEntriesBit) != 0;
        const std::size_t entryBytes = eightBit ? 4 : 6;
        if (type & selectiveBit) {
            // A flag word per 32 entries, most significant bit first; a set bit replaces its entry.
            for (std::size_t base = 0; reader.remaining() >= 5; base += 32) {
                const std::uint32_t flags = reader.readUInt32().value();
                for (std::size_t k = 0; k < 32; ++k) {
                    if (!(flags & (0x80000000u >> k))) continue;
                    if (base + k >= codebookSize) {
                        return fail(CinepakError{CinepakError::Kind::tooManyCodebookEntries,
                                                 static_cast<std::int64_t>(base + k + 1), {}});
                    }
                    auto bytes = reader.readBytes(entryBytes);
                    if (!bytes) return fail(codecReadFailure(bytes.error()));
                    book[base + k] = entryFrom(bytes.value().data(), eightBit);
                }
            }
            return Unit{};
        }
        const std::size_t count = reader.remaining() / entryBytes;
        if (count > codebookSize) {
            return fail(CinepakError{CinepakError::Kind::tooManyCodebookEntries, static_cast<std::int64_t>(count), {}});
        }
        const std::uint8_t* bytes = reader.rest().data();
        for (std::size_t i = 0; i < count; ++i) book[i] = entryFrom(bytes + i * entryBytes, eightBit);
        return Unit{};
    }

    // Draws the 4 lines of a block from `at`: V4 from four entries, V1 from one spread over it.
    void drawV4(std::uint8_t* at, std::size_t rowBytes, const std::uint8_t* indexes) const {
        for (std::size_t line = 0; line < 4; ++line, at += rowBytes) {
            std::memcpy(at, v4_[indexes[line / 2 * 2]].v4Line[line % 2].data(), 2 * P);
            std::memcpy(at + 2 * P, v4_[indexes[line / 2 * 2 + 1]].v4Line[line % 2].data(), 2 * P);
        }
    }
    void drawV1(std::uint8_t* at, std::size_t rowBytes, std::uint8_t index) const {
        const Entry<P>& entry = v1_[index];
        for (std::size_t line = 0; line < 4; ++line, at += rowBytes) std::memcpy(at, entry.v1Line[line / 2].data(), 4 * P);
    }

    Result<Unit, PictureError> vectors(std::span<const std::uint8_t> data, std::uint16_t type, std::int64_t& block,
                                       std::int64_t end);

    BlockPixMap& map_;
    std::array<Entry<P>, codebookSize> v1_, v4_;
};

// Vector data: per block, with inter-coded data a bit saying whether the block is coded at all, then
// (unless the chunk is V1 only) a bit choosing four V4 indexes over one V1 index. The bits come from
// 32-bit flag words, most significant bit first, each read when the one before is used up. Data that
// ends before the strip's blocks do stops the drawing there.
template <std::size_t P>
Result<Unit, PictureError> Decoder<P>::vectors(std::span<const std::uint8_t> data, std::uint16_t type,
                                               std::int64_t& block, std::int64_t end) {
    const bool inter = (type & selectiveBit) != 0, v1Only = (type & v1Bit) != 0;
    const std::uint8_t* in = data.data();
    const std::size_t size = data.size();
    std::size_t at = 0;
    std::uint32_t flags = 0, mask = 0;
    auto nextBit = [&](bool& bit) {
        if (mask == 0) {
            if (size - at < 4) return false;
            flags = std::uint32_t{in[at]} << 24 | std::uint32_t{in[at + 1]} << 16 | std::uint32_t{in[at + 2]} << 8 | in[at + 3];
            at += 4;
            mask = 0x80000000u;
        }
        bit = (flags & mask) != 0;
        mask >>= 1;
        return true;
    };
    // Blocks are placed from the strip's first one on; each step moves 4 pixels right, or to the
    // next row of blocks. The offset is checked once here: the walk stays inside the map's blocks.
    const std::int64_t total = map_.totalBlocks(), perLine = map_.blocksPerLine();
    const auto rowBytes = static_cast<std::size_t>(map_.rowBytes());
    std::uint8_t* pixels = map_.pixmap().data();
    std::size_t offset = 0;
    std::int64_t column = 0;
    if (block < total) {
        offset = static_cast<std::size_t>(QD_TRY(map_.getOffset(block, 0)));
        column = block % perLine;
    }
    for (; block < end; ++block) {
        bool coded = true, v4 = false;
        if (inter && !nextBit(coded)) return Unit{};
        if (coded && !v1Only && !nextBit(v4)) return Unit{};
        const bool drawn = coded && block < total;
        if (drawn) assert(offset + 3 * rowBytes + 4 * P <= map_.pixmap().size() && "Cinepak block inside the map");
        if (!coded) {
        } else if (v4) {
            if (size - at < 4) return Unit{};
            if (drawn) drawV4(pixels + offset, rowBytes, in + at);
            at += 4;
        } else {
            if (size - at < 1) return Unit{};
            if (drawn) drawV1(pixels + offset, rowBytes, in[at]);
            at += 1;
        }
        offset += 4 * P;
        if (++column == perLine) column = 0, offset += 3 * rowBytes;
    }
    return Unit{};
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
            return fail(CinepakError{CinepakError::Kind::unsupportChunkType, type, {}});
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
            return fail(CinepakError{CinepakError::Kind::invalidStripId, type, {}});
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
        return fail(CinepakError{CinepakError::Kind::inconsistentWidth, width, buffer.description()});
    }
    const std::uint16_t height = QD_TRY(read16());
    if (height != wholePixels(buffer.dv)) {
        return fail(CinepakError{CinepakError::Kind::inconsistentHeight, height, buffer.description()});
    }
    const std::uint16_t strips = QD_TRY(read16());
    if (strips > maxStrips) return fail(CinepakError{CinepakError::Kind::tooManyStrips, strips, {}});

    const std::string texts = indexed ? QD_TRY(decodeStrips<1>(reader, strips, map)) : QD_TRY(decodeStrips<3>(reader, strips, map));
    return std::move(map).release("Cinepack ", ", [" + texts + "] flags: " + std::to_string(flags.value()));
}
