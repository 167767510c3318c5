#include "CatalogPreview/QuickDraw/QuickTimeGraphics.hpp"

#include "Support/Endian.hpp"

#include <array>
#include <cstring>

namespace QuickDraw {

namespace {

// The most blocks one data byte can stand for: a repeat of a pair of blocks 256 times in two bytes.
constexpr std::uint64_t maxBlocksPerByte = 256;

// The colour sets that opcodes 0x80, 0xA0 and 0xC0 store, in a ring of 256: the 257th overwrites the first.
template <std::size_t N>
class ColorCache {
public:
    void add(const std::array<std::uint8_t, N>& entry) {
        entries_[position_] = entry;
        position_ = (position_ + 1) % entries_.size();
    }
    const std::array<std::uint8_t, N>& lookup(std::uint8_t index) const { return entries_[index]; }

private:
    std::array<std::array<std::uint8_t, N>, 256> entries_{};
    std::size_t position_ = 0;
};

using Block = std::array<std::uint8_t, 16>;

class Decoder {
public:
    Decoder(BlockPixMap& map, std::span<const std::uint8_t> data)
        : map_(map), data_(data), at_(std::min<std::size_t>(4, data.size())), total_(map.totalBlocks()),
          perLine_(map.blocksPerLine()), rowBytes_(static_cast<std::size_t>(map.rowBytes())) {}

    Result<Unit, PictureError> run();

private:
    // Operands: each read checks what remains and fails as the reader does.
    [[gnu::noinline, gnu::cold]] PictureError shortData(std::size_t count) const {
        return codecReadFailure(ByteReadError{at_, count, data_.size()});
    }
    Result<std::uint8_t, PictureError> byte() {
        if (at_ >= data_.size()) return fail(shortData(1));
        return data_[at_++];
    }
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>, PictureError> bytes() {
        if (data_.size() - at_ < N) return fail(shortData(N));
        std::array<std::uint8_t, N> out;
        std::memcpy(out.data(), data_.data() + at_, N);
        at_ += N;
        return out;
    }

    std::uint8_t* blockAt(std::int64_t block) const {
        const auto row = static_cast<std::size_t>(block / perLine_), column = static_cast<std::size_t>(block % perLine_);
        return map_.pixmap().data() + row * 4 * rowBytes_ + column * 4;
    }
    // Writes the block at the counter, unless the counter is past the last block, and moves on.
    void put(const std::uint8_t* pixels) {
        if (block_ < total_) {
            std::uint8_t* at = blockAt(block_);
            for (int line = 0; line < 4; ++line, at += rowBytes_) std::memcpy(at, pixels + 4 * line, 4);
        }
        ++block_;
    }
    // The 16 pixels of a block already drawn; fails as the block map's offsets do before block 0.
    Result<Block, PictureError> drawn(std::int64_t block) const {
        QD_TRY(map_.getOffset(block, 0));
        Block pixels;
        const std::uint8_t* at = blockAt(block);
        for (int line = 0; line < 4; ++line, at += rowBytes_) std::memcpy(pixels.data() + 4 * line, at, 4);
        return pixels;
    }

    Result<Unit, PictureError> twoColors(std::size_t blocks, const std::array<std::uint8_t, 2>& colors);
    Result<Unit, PictureError> fourColors(std::size_t blocks, const std::array<std::uint8_t, 4>& colors);
    Result<Unit, PictureError> eightColors(std::size_t blocks, const std::array<std::uint8_t, 8>& colors);

    BlockPixMap& map_;
    std::span<const std::uint8_t> data_;
    std::size_t at_;
    const std::int64_t total_, perLine_;
    const std::size_t rowBytes_;
    std::int64_t block_ = 0;
    ColorCache<2> pairs_;
    ColorCache<4> quads_;
    ColorCache<8> octets_;
};

// Per block a 16-bit selector word, most significant bit for pixel 0.
Result<Unit, PictureError> Decoder::twoColors(std::size_t blocks, const std::array<std::uint8_t, 2>& colors) {
    for (std::size_t n = 0; n < blocks; ++n) {
        const auto word = QD_TRY(bytes<2>());
        const unsigned selectors = Endian::loadBE16(word.data());
        Block pixels;
        for (unsigned i = 0; i < 16; ++i) pixels[i] = colors[(selectors >> (15 - i)) & 1];
        put(pixels.data());
    }
    return Unit{};
}

// Per block a 32-bit selector word, two bits a pixel from the top.
Result<Unit, PictureError> Decoder::fourColors(std::size_t blocks, const std::array<std::uint8_t, 4>& colors) {
    for (std::size_t n = 0; n < blocks; ++n) {
        const auto word = QD_TRY(bytes<4>());
        const std::uint32_t selectors = Endian::loadBE32(word.data());
        Block pixels;
        for (unsigned i = 0; i < 16; ++i) pixels[i] = colors[(selectors >> (30 - 2 * i)) & 3];
        put(pixels.data());
    }
    return Unit{};
}

// Per block three 16-bit words a, b, c holding sixteen 3-bit selectors: lines 0 and 1 read theirs from
// the 24 bits (a's top 12 bits, b's top 12 bits), lines 2 and 3 from (c's top 12 bits, then the low
// nibbles of a, b and c), each group from its most significant bits down.
Result<Unit, PictureError> Decoder::eightColors(std::size_t blocks, const std::array<std::uint8_t, 8>& colors) {
    for (std::size_t n = 0; n < blocks; ++n) {
        const auto w = QD_TRY(bytes<6>());
        const std::uint32_t a = Endian::loadBE16(w.data()), b = Endian::loadBE16(w.data() + 2),
                            c = Endian::loadBE16(w.data() + 4);
        const std::uint32_t groups[2] = {(a & 0xFFF0) << 8 | b >> 4,
                                         (c & 0xFFF0) << 8 | (a & 0xF) << 8 | (b & 0xF) << 4 | (c & 0xF)};
        Block pixels;
        for (unsigned i = 0; i < 16; ++i) pixels[i] = colors[(groups[i / 8] >> (21 - 3 * (i % 8))) & 7];
        put(pixels.data());
    }
    return Unit{};
}

Result<Unit, PictureError> Decoder::run() {
    while (at_ < data_.size() && block_ < total_) {
        const std::uint8_t opcode = data_[at_++];
        const std::size_t low = (opcode & 0x0F) + 1u;
        switch (opcode >> 4) {
        case 0x0: block_ += static_cast<std::int64_t>(low); break;
        case 0x1: block_ += QD_TRY(byte()) + 1; break;
        case 0x2:
        case 0x3: {
            const Block previous = QD_TRY(drawn(block_ - 1));
            const std::size_t count = opcode < 0x30 ? low : QD_TRY(byte()) + 1u;
            for (std::size_t n = 0; n < count; ++n) put(previous.data());
            break;
        }
        case 0x4:
        case 0x5: {
            const Block first = QD_TRY(drawn(block_ - 2));
            const Block second = QD_TRY(drawn(block_ - 1));
            const std::size_t count = opcode < 0x50 ? low : QD_TRY(byte()) + 1u;
            for (std::size_t n = 0; n < count; ++n) put(first.data()), put(second.data());
            break;
        }
        case 0x6:
        case 0x7: {
            const std::size_t count = opcode < 0x70 ? low : QD_TRY(byte()) + 1u;
            Block pixels;
            pixels.fill(QD_TRY(byte()));
            for (std::size_t n = 0; n < count; ++n) put(pixels.data());
            break;
        }
        case 0x8: {
            const auto colors = QD_TRY(bytes<2>());
            QD_TRY(twoColors(low, colors));
            pairs_.add(colors);
            break;
        }
        case 0x9: QD_TRY(twoColors(low, pairs_.lookup(QD_TRY(byte())))); break;
        case 0xA: {
            const auto colors = QD_TRY(bytes<4>());
            QD_TRY(fourColors(low, colors));
            quads_.add(colors);
            break;
        }
        case 0xB: QD_TRY(fourColors(low, quads_.lookup(QD_TRY(byte())))); break;
        case 0xC: {
            const auto colors = QD_TRY(bytes<8>());
            QD_TRY(eightColors(low, colors));
            octets_.add(colors);
            break;
        }
        case 0xD: QD_TRY(eightColors(low, octets_.lookup(QD_TRY(byte())))); break;
        default:  // 0xE0 to 0xFF: 16 pixels per block, lines top to bottom
            for (std::size_t n = 0; n < low; ++n) put(QD_TRY(bytes<16>()).data());
            break;
        }
    }
    return Unit{};
}

}  // namespace

Result<CodecImage, PictureError> decodeQuickTimeGraphics(const CodecInput& input) {
    auto map = QD_TRY(BlockPixMap::create(input.dimensions, 8, 8, input.clut,
                                          {"QuickTime Graphics", input.data.size(), maxBlocksPerByte * 16}));
    Decoder decoder(map, input.data);
    QD_TRY(decoder.run());
    return std::move(map).release("QuickTimeGraphicsImage BlockImage ");
}

}  // namespace QuickDraw
