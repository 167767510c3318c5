#include "Platform/Metadata/AuxiliaryImages.hpp"

#include "Support/ByteReader.hpp"

#include <cstring>

namespace AuxiliaryImages {
namespace {

// Segments walked before the picture data starts; real files have a few dozen.
constexpr int maxSegments = 1024;
// Directory entries and images read from the index; a camera writes a handful.
constexpr std::uint16_t maxEntries = 64;
constexpr std::uint32_t maxImages = 64;

constexpr std::uint16_t imageListTag = 0xB002;

// Counts the images of one index whose offset, from the index's own header, lands on a JPEG
// start marker within the file.
std::size_t countIndexed(std::span<const std::uint8_t> file, std::size_t header, std::span<const std::uint8_t> index) {
    ByteReader reader(index);
    auto order = reader.readBytes(4);
    if (!order) return 0;
    if (std::memcmp(order->data(), "II*\0", 4) == 0) reader.setOrder(ByteOrder::little);
    else if (std::memcmp(order->data(), "MM\0*", 4) != 0) return 0;
    auto directory = reader.readUInt32();
    if (!directory || !reader.seek(*directory)) return 0;
    auto entries = reader.readUInt16();
    if (!entries || *entries > maxEntries) return 0;
    for (std::uint16_t i = 0; i < *entries; ++i) {
        ByteCursor entry(reader.rest(), reader.order());
        const std::uint16_t tag = entry.u16();
        entry.skip(2);
        const std::uint32_t length = entry.u32();
        const std::uint32_t offset = entry.u32();
        if (!entry.ok() || !reader.skip(12)) return 0;
        if (tag != imageListTag) continue;
        // Sixteen bytes an image: attributes, size, offset and two dependent image numbers.
        if (length % 16 != 0 || length / 16 > maxImages) return 0;
        ByteReader images(index);
        images.setOrder(reader.order());
        if (!images.seek(offset)) return 0;
        auto list = images.readArray(length / 16, 16);
        if (!list) return 0;
        std::size_t found = 0;
        // The first image is the primary picture, at offset 0.
        for (std::size_t image = 1; image < length / 16; ++image) {
            ByteCursor fields(list->subspan(image * 16, 16), reader.order());
            fields.skip(8);
            const std::uint64_t at = header + fields.u32();
            if (fields.ok() && at + 2 <= file.size() && file[at] == 0xFF && file[at + 1] == 0xD8) ++found;
        }
        return found;
    }
    return 0;
}

}  // namespace

std::size_t count(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes);
    auto start = reader.readUInt16();
    if (!start || *start != 0xFFD8) return 0;
    for (int segment = 0; segment < maxSegments; ++segment) {
        auto marker = reader.readUInt16();
        if (!marker || (*marker >> 8) != 0xFF) return 0;
        const std::uint8_t kind = *marker & 0xFF;
        // The picture data, or the end of the picture, comes before any index would.
        if (kind == 0xDA || kind == 0xD9) return 0;
        if ((kind >= 0xD0 && kind <= 0xD7) || kind == 0x01 || kind == 0xFF) continue;
        auto length = reader.readUInt16();
        if (!length || *length < 2) return 0;
        const std::size_t payloadStart = reader.position();
        auto payload = reader.readBytes(*length - 2);
        if (!payload) return 0;
        if (kind == 0xE2 && payload->size() >= 4 && std::memcmp(payload->data(), "MPF\0", 4) == 0)
            return countIndexed(bytes, payloadStart + 4, payload->subspan(4));
    }
    return 0;
}

}  // namespace AuxiliaryImages
