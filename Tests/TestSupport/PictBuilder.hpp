// Writes QuickDraw pictures opcode by opcode for the tests: the header, version 1 byte opcodes or
// version 2 word opcodes at even offsets, and the operands in picture byte order.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class PictBuilder {
public:
    using Bytes = std::vector<std::uint8_t>;

    // A version 1 picture: size word, frame, then the version opcode 0x11 0x01.
    static PictBuilder version1(int top = 0, int left = 0, int bottom = 20, int right = 30) {
        PictBuilder b(1);
        b.u16(0).rect(top, left, bottom, right).u8(0x11).u8(0x01);
        return b;
    }
    // A version 2 picture: size word, frame, 0x0011 0x02FF, then the header opcode 0x0C00 with an
    // extended (-2) header of the given resolution and source rectangle.
    static PictBuilder version2(int top = 0, int left = 0, int bottom = 20, int right = 30, int hRes = 72,
                                int vRes = 72) {
        PictBuilder b(2);
        b.u16(0).rect(top, left, bottom, right).u8(0x00).u8(0x11).u8(0x02).u8(0xFF);
        b.u16(0x0C00).u16(0xFFFE).u16(0).fixed(hRes).fixed(vRes).rect(top, left, bottom, right).u32(0);
        return b;
    }
    // Version 2 without a header opcode, for tests that write their own.
    static PictBuilder version2Bare(int top = 0, int left = 0, int bottom = 20, int right = 30) {
        PictBuilder b(2);
        b.u16(0).rect(top, left, bottom, right).u8(0x00).u8(0x11).u8(0x02).u8(0xFF);
        return b;
    }

    // The opcode number: a byte in version 1, a word at an even offset in version 2.
    PictBuilder& op(std::uint16_t number) {
        if (version_ == 1) return u8(static_cast<std::uint8_t>(number));
        if (bytes_.size() % 2) u8(0);
        return u16(number);
    }
    PictBuilder& end() { return op(version_ == 1 ? 0xFF : 0x00FF); }

    PictBuilder& u8(unsigned value) {
        bytes_.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    PictBuilder& u16(unsigned value) { return u8(value >> 8).u8(value); }
    PictBuilder& i16(int value) { return u16(static_cast<unsigned>(value) & 0xFFFF); }
    PictBuilder& u32(std::uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
    PictBuilder& fixed(double value) { return u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(value * 65536))); }
    PictBuilder& rect(int top, int left, int bottom, int right) { return i16(top).i16(left).i16(bottom).i16(right); }
    PictBuilder& point(int vertical, int horizontal) { return i16(vertical).i16(horizontal); }
    PictBuilder& bytes(std::initializer_list<unsigned> values) {
        for (unsigned v : values) u8(v);
        return *this;
    }
    PictBuilder& bytes(const Bytes& values) {
        bytes_.insert(bytes_.end(), values.begin(), values.end());
        return *this;
    }
    PictBuilder& text(const std::string& value) {  // a length byte and the text
        u8(static_cast<unsigned>(value.size()));
        for (char c : value) u8(static_cast<unsigned char>(c));
        return *this;
    }
    // A region: size word, bounding box, scan-line words.
    PictBuilder& region(int top, int left, int bottom, int right, const std::vector<int>& words = {}) {
        u16(static_cast<unsigned>(10 + 2 * words.size())).rect(top, left, bottom, right);
        for (int w : words) i16(w);
        return *this;
    }
    // A colour table: seed, flags, last index, then index, red, green, blue per entry.
    PictBuilder& clut(const std::vector<std::uint32_t>& rgb) {
        u32(0).u16(0).u16(static_cast<unsigned>(rgb.size() - 1));
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            u16(static_cast<unsigned>(i)).u16(((rgb[i] >> 16) & 0xFF) * 257).u16(((rgb[i] >> 8) & 0xFF) * 257).u16((rgb[i] & 0xFF) * 257);
        }
        return *this;
    }
    // A pixmap header after the row-bytes word and bounds (36 bytes).
    PictBuilder& pixMap(unsigned packType, unsigned pixelSize, unsigned cmpCount, unsigned cmpSize, int clutId = 0) {
        return u16(0).u16(packType).u32(0).fixed(72).fixed(72).u16(pixelSize == 16 || pixelSize == 32 ? 16 : 0)
            .u16(pixelSize).u16(cmpCount).u16(cmpSize).u32(0).u32(static_cast<std::uint32_t>(clutId)).u32(0);
    }

    std::size_t size() const { return bytes_.size(); }
    // The picture alone, its size word set to its length (low 16 bits).
    Bytes picture() const {
        Bytes out = bytes_;
        out[0] = static_cast<std::uint8_t>(out.size() >> 8);
        out[1] = static_cast<std::uint8_t>(out.size());
        return out;
    }
    // The picture behind the 512-byte file header.
    Bytes file() const {
        Bytes out(512, 0);
        Bytes body = picture();
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

private:
    explicit PictBuilder(int version) : version_(version) {}
    int version_;
    Bytes bytes_;
};
