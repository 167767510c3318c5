// What the codec tests share: pictures holding one QuickTime image, routed through the parser, the
// test patterns fed to our encoders and FFmpeg's, and the QuickTake 100 encoder.
#pragma once
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"
#include "CodecPeer.hpp"

#include "CatalogPreview/QuickDraw/QuickTime.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CodecTesting {

using namespace QuickDraw;

// A picture holding one QuickTime image opcode with the codec, size, depth and image bytes.
// With `framed`, the picture's frame is the image's own size, so that it draws pixel for pixel.
inline Bytes pictureWith(const std::string& codec, int width, int height, int depth, const Bytes& image, int clutId = -1,
                  bool framed = false) {
    PictBuilder b = framed ? PictBuilder::version2(0, 0, height, width) : PictBuilder::version2();
    Bytes payload;
    {
        PictBuilder p = PictBuilder::version1();
        std::size_t start = p.size();
        p.i16(0);
        for (int i = 0; i < 9; ++i) p.fixed(i % 4 == 0 ? 1 : 0);
        p.u32(0).rect(0, 0, 0, 0).u16(0x40).rect(0, 0, height, width).u32(0).u32(0);
        p.u32(86);
        for (char c : codec) p.u8(static_cast<unsigned char>(c));
        p.u32(0).u16(0).u16(1).u16(1).u16(1).bytes({'a', 'p', 'p', 'l'}).u32(0).u32(512);
        p.i16(width).i16(height).fixed(72).fixed(72).u32(static_cast<std::uint32_t>(image.size())).i16(1);
        p.u8(4);
        for (int i = 0; i < 31; ++i) p.u8('N');
        p.i16(depth).i16(clutId).bytes(image);
        Bytes all = p.picture();
        payload.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    }
    b.op(0x8200).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload).end();
    return b.picture();
}

struct Routed {
    std::optional<std::string> error;
    std::shared_ptr<const QuickTimeIdsc> idsc;
};

inline Routed route(const std::string& codec, int width, int height, int depth, const Bytes& image, int clutId = -1) {
    auto parsed = parsePicture(pictureWith(codec, width, height, depth, image, clutId));
    Routed routed;
    if (parsed.headerError) return {parsed.headerError, nullptr};
    routed.error = parsed.stop;
    for (const auto& opcode : parsed.picture.opcodes) {
        if (auto* qt = std::get_if<QuickTimeOpcode>(&opcode)) routed.idsc = qt->quicktimePayload->idsc;
    }
    return routed;
}

// The decoded rows without padding and the extra row, width × bytesPerPixel bytes each.
inline Bytes decodedRows(const QuickTimeIdsc& idsc, int width, int height, int bytesPerPixel) {
    const auto& meta = *idsc.dataStatus.decodedMetaData;
    Bytes out;
    for (int y = 0; y < height; ++y) {
        auto row = idsc.data->begin() + static_cast<std::ptrdiff_t>(y * meta.rowBytes);
        out.insert(out.end(), row, row + width * bytesPerPixel);
    }
    return out;
}

// A frame with flat stretches (runs), gradients (literals) and noise, the same on every run.
inline PixelSource testPattern(int seed, bool opaque) {
    return [seed, opaque](int x, int y, int c) -> std::uint8_t {
        if (opaque && c == 0) return 255;
        if (y % 7 == 3) return static_cast<std::uint8_t>(40 * c + seed);
        if (x > 20 && x < 30) return static_cast<std::uint8_t>(200 - c * 30);
        std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                         static_cast<std::uint32_t>(c) * 83492791u ^ static_cast<std::uint32_t>(seed);
        return static_cast<std::uint8_t>(x < 10 ? (x * 16 + y * 4 + c * 50) : (h >> 8));
    };
}

inline int bytesOf(PeerPixels format) {
    switch (format) {
    case PeerPixels::rgb24: return 3;
    case PeerPixels::argb32: return 4;
    case PeerPixels::rgb555be: return 2;
    default: return 1;
    }
}

struct PeerRow {
    const char* name;
    PeerPixels format;
    int depth;
    std::vector<std::string> options;
};

inline Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A smooth picture with a few hard edges, as cameras see it: lossy codecs keep it close.
inline PixelSource videoPattern(int seed) {
    return [seed](int x, int y, int c) -> std::uint8_t {
        if ((x / 40 + y / 40) % 5 == 0) return static_cast<std::uint8_t>(c == 0 ? 220 : c == 1 ? 40 + seed : 60);
        return static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c) + seed * 17) / 3);
    };
}

// Block columns of one colour, of 2, 4 and 8 colours, and of noise, with rows of blocks that repeat
// the row above: every kind of opcode the block encoders have.
inline PixelSource blockPattern(int seed) {
    return [seed](int x, int y, int c) -> std::uint8_t {
        const int bx = x / 4, by = y / 4, kind = (bx + by / 3) % 6;
        const std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y % 8) * 19349663u ^
                                static_cast<std::uint32_t>(c + seed) * 83492791u;
        const int colors[6] = {1, 2, 4, 8, 256, 3};
        const int pick = colors[kind] == 256 ? static_cast<int>(h >> 9) : static_cast<int>((h >> 9) % colors[kind]);
        return static_cast<std::uint8_t>(pick * 37 + bx * 5 + c * 11 + seed);
    };
}

// A QuickTake 100 encoder written from the stream's format (no other encoder exists): for every cell,
// in the decoder's order, the code whose step brings the decoded sample nearest the target, following
// the decoder's grid as it goes. Answers the stream and the samples it expects decoded.
struct QuickTakeStream {
    Bytes data;                 // 12 bytes of header, then the codes
    std::vector<int> expected;  // height × width samples, 0 … 255
};

inline QuickTakeStream quickTakeEncode(const std::function<int(int row, int column)>& target, int width, int height) {
    static const int luma[16] = {-89, -60, -44, -32, -22, -15, -8, -2, 2, 8, 15, 22, 32, 44, 60, 89};
    static const int chroma[6][4] = {{-3, -1, 1, 3}, {-5, -1, 1, 5}, {-8, -2, 2, 8},
                                     {-13, -3, 3, 13}, {-19, -4, 4, 19}, {-28, -6, 6, 28}};
    const int columns = width + 4;
    std::vector<int> grid(static_cast<std::size_t>(columns * (height + 4)), 128);
    auto g = [&](int r, int c) -> int& { return grid[static_cast<std::size_t>(r * columns + c)]; };
    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    auto smooth = [](int t) { return t < 512 ? 0 : t < 1024 ? t / 2 - 256 : 255; };
    QuickTakeStream stream{Bytes(12, 0), {}};
    unsigned bitBuffer = 0, bitCount = 0;
    auto put = [&](unsigned code, unsigned bits) {
        bitBuffer = bitBuffer << bits | code;
        bitCount += bits;
        while (bitCount >= 8) stream.data.push_back(static_cast<std::uint8_t>(bitBuffer >> (bitCount -= 8)));
    };
    for (int r = 2; r < height + 2; ++r) {
        for (int c = 2 + r % 2; c < width + 2; c += 2) {
            const int predicted = (g(r - 1, c - 1) + 2 * g(r - 1, c + 1) + g(r, c - 2)) / 4;
            unsigned best = 0;
            for (unsigned k = 1; k < 16; ++k) {
                if (std::abs(clamp(predicted + luma[k]) - target(r - 2, c - 2)) <
                    std::abs(clamp(predicted + luma[best]) - target(r - 2, c - 2))) best = k;
            }
            put(best, 4);
            const int v = g(r, c) = clamp(predicted + luma[best]);
            if (c < 4) g(r, c - 2) = g(r + 1, r % 2 == 0 ? 1 : 0) = v;
            if (r == 2) g(1, c + 1) = g(1, c + 3) = v;
        }
        g(r, width + 2) = g(r, width + 1);
    }
    for (int first : {2, 3}) {
        for (int r = first; r < height + 2; r += 2) {
            for (int c = first == 2 ? 3 : 2; c < width + 2; c += 2) {
                int s = 2;
                if (r >= 4 && c >= 4) {
                    const int d = std::abs(g(r - 2, c) - g(r, c - 2)) + std::abs(g(r - 2, c) - g(r - 2, c - 2)) +
                                  std::abs(g(r, c - 2) - g(r - 2, c - 2));
                    s = d < 4 ? 0 : d < 8 ? 1 : d < 16 ? 2 : d < 32 ? 3 : d < 48 ? 4 : 5;
                }
                const int predicted = (g(r, c - 2) + g(r - 2, c)) / 2;
                // The sample is smoothed against its neighbours afterwards: aim at what that makes of it.
                auto decoded = [&](unsigned k) { return smooth(g(r, c - 1) + 4 * clamp(predicted + chroma[s][k]) + g(r, c + 1)); };
                unsigned best = 0;
                for (unsigned k = 1; k < 4; ++k) {
                    if (std::abs(decoded(k) - target(r - 2, c - 2)) < std::abs(decoded(best) - target(r - 2, c - 2))) best = k;
                }
                put(best, 2);
                const int v = g(r, c) = clamp(predicted + chroma[s][best]);
                if (r < 4) g(r - 2, c + 2) = v;
                if (c < 4) g(r + 2, c - 2) = v;
            }
        }
    }
    if (bitCount) put(0, 8 - bitCount);
    for (int r = 2; r < height + 2; ++r) {
        for (int c = 3 - r % 2; c < width + 2; c += 2) g(r, c) = smooth(g(r, c - 1) + 4 * g(r, c) + g(r, c + 1));
    }
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) stream.expected.push_back(g(r + 2, c + 2));
    }
    return stream;
}

}  // namespace CodecTesting
