#include "CatalogPreview/QuickDraw/Animation.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace QuickDraw {

namespace {

// Bytes of one pixel unit, or 0 for a depth the codec has no unit for.
std::size_t packBitStride(std::int64_t depth) {
    switch (depth) {
    case 1:
    case 16: return 2;
    case 2:
    case 4:
    case 8:
    case 32: return 4;
    case 24: return 3;
    default: return 0;
    }
}

class Frame {
public:
    Frame(std::vector<std::uint8_t>& pixels, std::int64_t rowBytes, std::int64_t width, std::int64_t depth,
          const QDDelta& dimensions)
        : pixels_(pixels), rowBytes_(rowBytes), width_(width), depth_(depth), dimensions_(dimensions) {}

    // Writes `count` units: `repeat` repeats the one unit at `source`, else they are copied from it.
    // False when the units start past the width or run past the buffer (what fits is written);
    // failure() then names the fault.
    bool write(std::int64_t& x, std::int64_t y, const std::uint8_t* source, std::size_t unit, std::size_t count,
               bool repeat) {
        if (x >= width_) {
            failure_ = AnimationCodecError::invalidXCoordinate(x, dimensions_.description());
            return false;
        }
        std::int64_t length = static_cast<std::int64_t>(unit * count);
        std::int64_t start = y * rowBytes_ + (x * depth_) / 8;
        std::int64_t size = static_cast<std::int64_t>(pixels_.size());
        std::int64_t fits = start < 0 ? 0 : std::clamp<std::int64_t>(size - start, 0, length);
        if (fits > 0) {
            std::uint8_t* target = pixels_.data() + start;
            const auto bytes = static_cast<std::size_t>(fits);
            if (repeat) {
                repeatUnit(target, source, unit, bytes);
            } else {
                std::memcpy(target, source, bytes);
            }
            if (depth_ == 32) {
                for (std::size_t at = 0; at < bytes; at += 4) target[at] = 255;
            }
        }
        if (fits < length) {
            failure_ = AnimationCodecError::outOfBoundWrite(x, y, fits);
            return false;
        }
        x += length * 8 / depth_;
        return true;
    }

    const AnimationCodecError& failure() const { return failure_; }

private:
    // `bytes` bytes of the unit at `source` over and over (the last copy cut short where they end);
    // fixed-size copies for the units the codec has.
    static void repeatUnit(std::uint8_t* target, const std::uint8_t* source, std::size_t unit, std::size_t bytes) {
        const std::size_t whole = bytes / unit * unit;
        auto fill = [&](auto width) {
            for (std::size_t at = 0; at < whole; at += width) std::memcpy(target + at, source, width);
        };
        switch (unit) {
        case 2: fill(std::integral_constant<std::size_t, 2>{}); break;
        case 3: fill(std::integral_constant<std::size_t, 3>{}); break;
        case 4: fill(std::integral_constant<std::size_t, 4>{}); break;
        default:
            for (std::size_t at = 0; at < whole; at += unit) std::memcpy(target + at, source, unit);
        }
        std::memcpy(target + whole, source, bytes - whole);
    }

    std::vector<std::uint8_t>& pixels_;
    std::int64_t rowBytes_, width_, depth_;
    QDDelta dimensions_;
    AnimationCodecError failure_ = AnimationCodecError::outOfBoundWrite(0, 0, 0);
};

PackbitError runEnd(std::span<const std::uint8_t> run, std::size_t end) {
    return PackbitError{PackbitError::Kind::outOfBoundRunEnd, static_cast<std::int64_t>(end), 0,
                        std::vector<std::uint8_t>(run.begin(), run.end())};
}

}  // namespace

Result<CodecImage, PictureError> decodeAnimation(const CodecInput& input) {
    const std::int64_t depth = input.depth;
    if (depth > 8 && depth != 16 && depth != 24 && depth != 32) {
        return fail(BlittingError::unsupportedDepth(depth));
    }
    const std::int64_t width = wholePixels(input.dimensions.dh);
    const std::int64_t height = wholePixels(input.dimensions.dv);
    // The width times the depth, in bits, rounded up to whole bytes.
    const std::int64_t rowBits = width * depth;
    const std::int64_t rowBytes = rowBits >= 0 ? (rowBits + 7) / 8 : -((-rowBits) / 8);
    const std::int64_t size = rowBytes * (height + 1);  // one row more than the picture
    if (rowBytes < 0 || height < 0 || depth < 1) {
        return fail(AnimationCodecError::outOfBoundWrite(0, 0, size));
    }
    // A line's end code reaches a whole row with one byte, a repeat code 127 units with a few.
    QD_TRY(checkCodecBuffer("Animation", static_cast<std::uint64_t>(width * height), static_cast<std::uint64_t>(size),
                            input.data.size(), static_cast<std::uint64_t>(std::max<std::int64_t>(rowBytes, 127 * 4))));
    CodecImage image;
    image.pixels.assign(static_cast<std::size_t>(size), 0);
    std::int64_t cmpSize = depth <= 8 ? depth : depth == 16 ? 5 : 8;
    image.meta = PixMapMetadata{input.dimensions, rowBytes, cmpSize, depth, input.clut, "Animation: "};

    ByteReader reader(input.data);
    auto header = [&]() -> Result<std::int64_t, QuickDrawError> {
        if (auto chunk = reader.readUInt32(); !chunk) return fail(codecReadFailure(chunk.error()));
        auto flags = reader.readUInt16();
        if (!flags) return fail(codecReadFailure(flags.error()));
        if (!(flags.value() & 0x0008)) return std::int64_t{0};
        auto line = reader.readInt16();
        if (!line) return fail(codecReadFailure(line.error()));
        (void)reader.skip(std::min<std::size_t>(6, reader.remaining()));
        return std::int64_t{line.value()};
    }();
    if (!header) return fail(header.error());
    std::int64_t y = header.value();
    std::int64_t x = 0;

    Frame frame(image.pixels, rowBytes, width, depth, input.dimensions);
    const auto data = reader.rest();
    const std::size_t n = data.size();
    std::size_t p = 0;
    while (p + 1 < n) {
        std::uint8_t skip = data[p++];
        if (skip == 0) break;
        x += static_cast<std::int64_t>(skip) - 1;
        const std::size_t unit = packBitStride(depth);
        if (unit == 0) return fail(AnimationCodecError::unknownPackBitStride(depth));
        while (p + 1 < n) {
            auto code = static_cast<std::int8_t>(data[p]);
            if (code == -1) {
                ++p;
                x = 0;
                ++y;
                break;
            }
            if (code == 0) {
                ++p;
                break;
            }
            if (n - (p + 1) < unit + 1) {
                p = n;  // a run without a byte after its data is not applied, and ends the frame
                break;
            }
            ++p;
            auto run = data.subspan(p);
            if (code > 0) {
                std::size_t length = static_cast<std::size_t>(code) * unit;
                if (length > run.size()) return fail(runEnd(run, length));
                if (!frame.write(x, y, run.data(), unit, static_cast<std::size_t>(code), false)) return fail(frame.failure());
                p += length;
            } else {
                if (!frame.write(x, y, run.data(), unit, static_cast<std::size_t>(-code), true)) return fail(frame.failure());
                p += unit;
            }
        }
    }
    return image;
}

}  // namespace QuickDraw
