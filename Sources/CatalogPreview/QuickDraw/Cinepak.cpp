#include "CatalogPreview/QuickDraw/Cinepak.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"

#include <algorithm>
#include <array>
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

// One codebook entry as it is drawn: its four samples (top-left, top-right, bottom-left,
// bottom-right) as pixels of `p` bytes, laid out per line of the block it covers.
struct Entry {
    // V4: the two samples of patch line 0 and of patch line 1 (2 pixels each).
    std::array<std::uint8_t, 6> v4Line[2]{};
    // V1: block lines 0–1 and 2–3 (4 pixels each: samples 0, 0, 1, 1 and 2, 2, 3, 3).
    std::array<std::uint8_t, 12> v1Line[2]{};
};

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

class Decoder {
public:
    Decoder(BlockPixMap& map, std::size_t components) : map_(map), p_(components) {
        // A fresh codebook draws magenta, or index 0 in indexed output, until it is loaded.
        std::array<std::uint8_t, 4> none{};
        std::array<RGB8, 4> magenta;
        magenta.fill(RGB8{255, 0, 255});
        Entry fill = makeEntry(none, magenta);
        v1_.fill(fill);
        v4_.fill(fill);
    }

    Result<Unit, PictureError> strip(ByteReader reader, std::int64_t firstBlock, std::int64_t blocks, std::string& chunks);

private:
    Entry makeEntry(const std::array<std::uint8_t, 4>& y, const std::array<RGB8, 4>& rgb) const {
        Entry entry;
        auto put = [&](std::uint8_t* at, int sample) {
            if (p_ == 1) *at = y[sample];
            else at[0] = rgb[sample].r, at[1] = rgb[sample].g, at[2] = rgb[sample].b;
        };
        for (int half = 0; half < 2; ++half) {
            put(entry.v4Line[half].data(), 2 * half);
            put(entry.v4Line[half].data() + p_, 2 * half + 1);
            for (int x = 0; x < 4; ++x) put(entry.v1Line[half].data() + x * p_, 2 * half + x / 2);
        }
        return entry;
    }

    // One entry of 4 luma bytes, and with 12-bit entries the signed U and V the patch shares.
    Result<Entry, PictureError> readEntry(ByteReader& reader, bool eightBit) const {
        auto luma = reader.readBytes(eightBit ? 4 : 6);
        if (!luma) return fail(codecReadFailure(luma.error()));
        const auto* b = luma.value().data();
        std::array<std::uint8_t, 4> y{b[0], b[1], b[2], b[3]};
        std::array<RGB8, 4> rgb;
        if (eightBit) {
            for (int i = 0; i < 4; ++i) rgb[static_cast<std::size_t>(i)] = RGB8{y[i], y[i], y[i]};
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
        return makeEntry(y, rgb);
    }

    Result<Unit, PictureError> codebook(ByteReader reader, std::uint16_t type) {
        auto& book = (type & v1Bit) ? v1_ : v4_;
        const bool eightBit = (type & eightBitEntriesBit) != 0;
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
                    book[base + k] = QD_TRY(readEntry(reader, eightBit));
                }
            }
            return Unit{};
        }
        const std::size_t count = reader.remaining() / (eightBit ? 4 : 6);
        if (count > codebookSize) {
            return fail(CinepakError{CinepakError::Kind::tooManyCodebookEntries, static_cast<std::int64_t>(count), {}});
        }
        for (std::size_t i = 0; i < count; ++i) book[i] = QD_TRY(readEntry(reader, eightBit));
        return Unit{};
    }

    // Draws 4 lines of 4 pixels at `offset`: V4 from four entries, V1 from one spread over the block.
    void drawV4(std::size_t offset, const std::uint8_t* indexes) {
        const std::size_t row = static_cast<std::size_t>(map_.rowBytes()), half = 2 * p_;
        std::uint8_t* at = map_.pixmap().data() + offset;
        for (std::size_t line = 0; line < 4; ++line, at += row) {
            const Entry& left = v4_[indexes[(line / 2) * 2]];
            const Entry& right = v4_[indexes[(line / 2) * 2 + 1]];
            std::memcpy(at, left.v4Line[line % 2].data(), half);
            std::memcpy(at + half, right.v4Line[line % 2].data(), half);
        }
    }
    void drawV1(std::size_t offset, std::uint8_t index) {
        const std::size_t row = static_cast<std::size_t>(map_.rowBytes()), width = 4 * p_;
        std::uint8_t* at = map_.pixmap().data() + offset;
        const Entry& entry = v1_[index];
        for (std::size_t line = 0; line < 4; ++line, at += row) std::memcpy(at, entry.v1Line[line / 2].data(), width);
    }

    Result<Unit, PictureError> vectors(ByteReader reader, std::uint16_t type, std::int64_t& block, std::int64_t end);

    BlockPixMap& map_;
    std::size_t p_;
    std::array<Entry, codebookSize> v1_, v4_;
};

// Vector data: per block, with inter-coded data a bit saying whether the block is coded at all, then
// (unless the chunk is V1 only) a bit choosing four V4 indexes over one V1 index. The bits come from
// 32-bit flag words, most significant bit first, each read when the one before is used up. Data that
// ends before the strip's blocks do stops the drawing there.
Result<Unit, PictureError> Decoder::vectors(ByteReader reader, std::uint16_t type, std::int64_t& block,
                                            std::int64_t end) {
    const bool inter = (type & selectiveBit) != 0, v1Only = (type & v1Bit) != 0;
    std::uint32_t flags = 0, mask = 0;
    auto nextBit = [&](bool& bit) {
        if (mask == 0) {
            auto word = reader.readUInt32();
            if (!word) return false;
            flags = word.value();
            mask = 0x80000000u;
        }
        bit = (flags & mask) != 0;
        mask >>= 1;
        return true;
    };
    const std::int64_t total = map_.totalBlocks();
    for (; block < end; ++block) {
        bool bit = true;
        if (inter) {
            if (!nextBit(bit)) return Unit{};
            if (!bit) continue;
        }
        bool v4 = false;
        if (!v1Only && !nextBit(v4)) return Unit{};
        if (v4) {
            auto indexes = reader.readBytes(4);
            if (!indexes) return Unit{};
            if (block < total) drawV4(static_cast<std::size_t>(QD_TRY(map_.getOffset(block, 0))), indexes.value().data());
        } else {
            auto index = reader.readUInt8();
            if (!index) return Unit{};
            if (block < total) drawV1(static_cast<std::size_t>(QD_TRY(map_.getOffset(block, 0))), index.value());
        }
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
Result<Unit, PictureError> Decoder::strip(ByteReader reader, std::int64_t firstBlock, std::int64_t blocks,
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
            QD_TRY(vectors(data.value(), type, block, end));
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

}  // namespace

Result<CodecImage, PictureError> decodeCinepak(const CodecInput& input) {
    const bool indexed = input.clut != nullptr;
    const std::size_t components = indexed ? 1 : 3;
    // The cheapest data: an inter-coded flag byte passes over 8 blocks of 16 pixels.
    auto map = QD_TRY(BlockPixMap::create(input.dimensions, indexed ? 8 : 24, 8, input.clut,
                                          {"Cinepak", input.data.size(), 8 * 16 * components}));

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

    Decoder decoder(map, components);
    std::string stripTexts;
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

        const std::int64_t rows = std::int64_t{frame[2]} - frame[0];
        const std::int64_t firstBlock = y >= 0 ? y / 4 * map.blocksPerLine() : 0;
        const std::int64_t blocks = rows > 0 ? (rows + 3) / 4 * map.blocksPerLine() : 0;
        std::string chunks;
        QD_TRY(decoder.strip(data.value(), y >= 0 ? firstBlock : 0, y >= 0 ? blocks : 0, chunks));
        const QDRect placed = QDRect::whole(frame[0] + y, frame[1], frame[2] + y, frame[3]);
        stripTexts += std::string(stripTexts.empty() ? "" : ", ") + "Strip[type: " +
                      stripeTypeName(static_cast<StripeType>(type)) + ", size: " +
                      std::to_string(size.value() - stripHeaderBytes) + ", frame: " + placed.description() +
                      ", chunks: [" + chunks + "]]";
        y += rows;
    }
    return std::move(map).release("Cinepack ", ", [" + stripTexts + "] flags: " + std::to_string(flags.value()));
}
