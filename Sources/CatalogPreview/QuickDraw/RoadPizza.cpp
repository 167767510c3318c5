#include "CatalogPreview/QuickDraw/RoadPizza.hpp"

#include "Support/Endian.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace QuickDraw {

namespace {

// The most blocks one data byte can stand for: a skip of 32 blocks in one byte.
constexpr std::uint64_t maxBlocksPerByte = 32;
constexpr std::uint8_t magic = 0xE1;

using Colors4 = std::array<std::uint16_t, 4>;

// (21 × first + 11 × second) ÷ 32 per 5-bit channel, with the alpha bit set; the three channels are
// mixed at once in lanes of a 64-bit word, 16 bits apart, where no sum can reach the next lane.
std::uint16_t mixTwoThirds(std::uint16_t first, std::uint16_t second) {
    auto lanes = [](std::uint16_t color) {
        return static_cast<std::uint64_t>(color >> 10 & 0x1F) << 32 | static_cast<std::uint64_t>(color >> 5 & 0x1F) << 16 | (color & 0x1Fu);
    };
    const std::uint64_t mixed = (21 * lanes(first) + 11 * lanes(second)) >> 5;
    return static_cast<std::uint16_t>(0x8000 | (mixed >> 32 & 0x1F) << 10 | (mixed >> 16 & 0x1F) << 5 | (mixed & 0x1F));
}

// The table of a 4-colour block: B, two thirds of the way from A to B, two thirds from B to A, A.
Colors4 colorTable(std::uint16_t a, std::uint16_t b) { return {b, mixTwoThirds(b, a), mixTwoThirds(a, b), a}; }

class Decoder {
public:
    Decoder(BlockPixMap& map, std::span<const std::uint8_t> data)
        : map_(map), data_(data), total_(map.totalBlocks()), perLine_(map.blocksPerLine()),
          rowBytes_(static_cast<std::size_t>(map.rowBytes())) {}

    Result<Unit, PictureError> run();

private:
    // The failures, built away from the drawing loops.
    [[gnu::noinline, gnu::cold]] PictureError shortData(std::size_t count) const {
        return codecReadFailure(ByteReadError{at_, count, data_.size()});
    }
    [[gnu::noinline, gnu::cold]] PictureError pastLastBlock() const {
        return BlittingError::invalidBlockNumber(block_, total_);
    }
    bool has(std::size_t count) const { return data_.size() - at_ >= count; }
    Result<Unit, PictureError> need(std::size_t count) const {
        if (!has(count)) return fail(shortData(count));
        return Unit{};
    }
    // A colour as stored, with the alpha bit set.
    Result<std::uint16_t, PictureError> color() {
        if (!has(2)) return fail(shortData(2));
        const auto value = static_cast<std::uint16_t>(0x8000 | Endian::loadBE16(data_.data() + at_));
        at_ += 2;
        return value;
    }
    // Where the block at the counter starts; fails past the last block. The place of the block after
    // the one drawn last is kept, so only a skip costs a division.
    Result<std::uint8_t*, PictureError> nextBlock() {
        if (block_ >= total_) return fail(pastLastBlock());
        if (block_ != placedBlock_) {
            const auto row = static_cast<std::size_t>(block_ / perLine_);
            column_ = block_ % perLine_;
            offset_ = row * 4 * rowBytes_ + static_cast<std::size_t>(column_) * 8;
        }
        std::uint8_t* at = map_.pixmap().data() + offset_;
        placedBlock_ = ++block_;
        offset_ += 8;
        if (++column_ == perLine_) column_ = 0, offset_ += 3 * rowBytes_;
        return at;
    }
    static void store(std::uint8_t* at, std::uint16_t color) {
        at[0] = static_cast<std::uint8_t>(color >> 8);
        at[1] = static_cast<std::uint8_t>(color);
    }
    // A line of 4 pixels of each colour of a table, as words read from memory.
    using ColorLines = std::array<std::uint64_t, 4>;
    static ColorLines colorLines(const Colors4& table) {
        ColorLines lines;
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint8_t line[8];
            for (int x = 0; x < 4; ++x) store(line + 2 * x, table[i]);
            std::memcpy(&lines[i], line, 8);
        }
        return lines;
    }
    // A block from 4 index bytes, one a line, 2 bits a pixel from the top; each line is put together
    // from the colours' lines and stored at once.
    Result<Unit, PictureError> fourColorBlock(const ColorLines& lines) {
        QD_TRY(need(4));
        std::uint8_t* at = QD_TRY(nextBlock());
        for (int line = 0; line < 4; ++line, at += rowBytes_) {
            const std::uint8_t index = data_[at_++];
            std::uint64_t pixels = 0;
            for (std::size_t x = 0; x < 4; ++x) pixels |= lines[(index >> (6 - 2 * x)) & 3] & pixelMasks[x];
            std::memcpy(at, &pixels, 8);
        }
        return Unit{};
    }
    // The bytes of pixel x within a line of 4 pixels read as a word.
    static constexpr std::array<std::uint64_t, 4> pixelMasks =
        std::endian::native == std::endian::little
            ? std::array<std::uint64_t, 4>{0xFFFFu, 0xFFFFu << 16, 0xFFFFull << 32, 0xFFFFull << 48}
            : std::array<std::uint64_t, 4>{0xFFFFull << 48, 0xFFFFull << 32, 0xFFFFu << 16, 0xFFFFu};

    BlockPixMap& map_;
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    const std::int64_t total_, perLine_;
    const std::size_t rowBytes_;
    std::int64_t block_ = 0;
    // The block whose place offset_ and column_ hold (none at first).
    std::int64_t placedBlock_ = -1, column_ = 0;
    std::size_t offset_ = 0;
};

Result<Unit, PictureError> Decoder::run() {
    QD_TRY(need(1));
    if (data_[0] != magic) return fail(RoadPizzaError::badMagic(data_[0]));
    at_ = std::min<std::size_t>(4, data_.size());  // the chunk size: the description gives the data's size
    while (data_.size() - at_ >= 2) {
        const std::uint8_t opcode = data_[at_++];
        const int count = (opcode & 0x1F) + 1;
        switch (opcode >> 5) {
        case 4:  // 0x80: skip
            block_ += count;
            break;
        case 5: {  // 0xA0: one colour
            const std::uint16_t fill = QD_TRY(color());
            std::uint8_t line[8];
            for (int x = 0; x < 4; ++x) store(line + 2 * x, fill);
            for (int n = 0; n < count; ++n) {
                std::uint8_t* at = QD_TRY(nextBlock());
                for (int y = 0; y < 4; ++y, at += rowBytes_) std::memcpy(at, line, sizeof line);
            }
            break;
        }
        case 6: {  // 0xC0: four colours from A and B
            const std::uint16_t a = QD_TRY(color());
            const std::uint16_t b = QD_TRY(color());
            const ColorLines lines = colorLines(colorTable(a, b));
            for (int n = 0; n < count; ++n) QD_TRY(fourColorBlock(lines));
            break;
        }
        case 7: return fail(RoadPizzaError::unknownOpcode(opcode & 0xE0));
        default: {
            // The opcode is the high byte of colour A; the byte after A tells a 4-colour block (its
            // top bit set, where it is colour B's high byte) from a direct block of 16 colours.
            --at_;
            const std::uint16_t a = QD_TRY(color());
            QD_TRY(need(1));
            if (data_[at_] & 0x80) {
                const std::uint16_t b = QD_TRY(color());
                QD_TRY(fourColorBlock(colorLines(colorTable(a, b))));
                break;
            }
            QD_TRY(need(30));
            std::uint8_t* at = QD_TRY(nextBlock());
            const std::uint8_t* in = data_.data() + at_ - 2;  // colour A, then the 15 others as stored
            // A line of 4 colours at a time, the alpha bit set in each colour's high byte.
            constexpr std::array<std::uint8_t, 8> alphaBytes{0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0};
            std::uint64_t alpha = 0;
            std::memcpy(&alpha, alphaBytes.data(), 8);
            for (int y = 0; y < 4; ++y, at += rowBytes_, in += 8) {
                std::uint64_t line = 0;
                std::memcpy(&line, in, 8);
                line |= alpha;
                std::memcpy(at, &line, 8);
            }
            at_ += 30;
            break;
        }
        }
    }
    return Unit{};
}

}  // namespace

Result<CodecImage, PictureError> decodeRoadPizza(const CodecInput& input) {
    auto map = QD_TRY(BlockPixMap::create(input.dimensions, 16, 5, nullptr,
                                          {"Road Pizza", input.data.size(), maxBlocksPerByte * 16 * 2}));
    Decoder decoder(map, input.data);
    QD_TRY(decoder.run());
    return std::move(map).release("RPZA: BlockImage ");
}

}  // namespace QuickDraw
