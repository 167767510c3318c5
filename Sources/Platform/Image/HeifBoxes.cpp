#include "Platform/Image/HeifBoxes.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/BitReader.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <string>

namespace PlatformImage::HeifBoxes {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t ftyp = fourcc("ftyp"), meta = fourcc("meta"), pitm = fourcc("pitm"), iinf = fourcc("iinf"),
                        infe = fourcc("infe"), iref = fourcc("iref"), iprp = fourcc("iprp"), ipco = fourcc("ipco"),
                        ipma = fourcc("ipma"), grpl = fourcc("grpl"), colr = fourcc("colr"), nclx = fourcc("nclx"),
                        thmb = fourcc("thmb"), auxl = fourcc("auxl"), mime = fourcc("mime"), uuid = fourcc("uuid"),
                        iloc = fourcc("iloc"), exifItem = fourcc("Exif"), hvcC = fourcc("hvcC"), av1C = fourcc("av1C");

// A text ended by a zero byte; one that runs to the end of the box ends there.
std::string text(ByteCursor& cursor) {
    const Bytes rest = cursor.rest();
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    const Bytes value = cursor.bytes(static_cast<std::size_t>(end - rest.begin()));
    if (end != rest.end()) cursor.skip(1);
    return std::string(value.begin(), value.end());
}

// A box header at the start of `bytes`: its type, its header size and its whole size (the rest of
// the data for a size of 0, "runs to the end"); nothing when the header is cut short.
struct Header {
    std::uint32_t type = 0;
    std::uint64_t headerSize = 8;
    std::uint64_t size = 0;
};
std::optional<Header> header(Bytes bytes, std::uint64_t left) {
    ByteCursor cursor(bytes);
    Header found;
    found.size = cursor.u32();
    found.type = cursor.u32();
    if (found.size == 1) {
        found.size = cursor.u64();
        found.headerSize = 16;
    } else if (found.size == 0) {
        found.size = left;
    }
    if (!cursor.ok()) return std::nullopt;
    if (found.type == uuid) found.headerSize += 16;
    return found;
}

struct Box {
    std::uint32_t type = 0;
    Bytes payload;
};

// The boxes a container's payload holds, in order; nothing when one of them claims more bytes
// than are left, less than its own header, or there are more than maxBoxes.
std::optional<std::vector<Box>> children(Bytes bytes) {
    std::vector<Box> boxes;
    ByteReader reader(bytes);
    while (reader.remaining() >= 8) {
        if (boxes.size() == maxBoxes) return std::nullopt;
        const auto found = header(reader.rest(), reader.remaining());
        if (!found || found->size < found->headerSize || found->size > reader.remaining()) return std::nullopt;
        auto box = reader.readBytes(static_cast<std::size_t>(found->size));
        if (!box) return std::nullopt;
        boxes.push_back({found->type, box->subspan(static_cast<std::size_t>(found->headerSize))});
    }
    // A tail too short for a box header is padding some writers leave; it holds nothing.
    return boxes;
}

const Box* first(const std::vector<Box>& boxes, std::uint32_t type) {
    auto found = std::find_if(boxes.begin(), boxes.end(), [&](const Box& box) { return box.type == type; });
    return found == boxes.end() ? nullptr : &*found;
}

struct Item {
    std::uint32_t type = 0;
    std::string contentType;
    bool hidden = false;
};

// The item types libheif 1.15 decodes as images.
bool isImage(const Item& item) {
    switch (item.type) {
    case fourcc("hvc1"):
    case fourcc("grid"):
    case fourcc("iden"):
    case fourcc("iovl"):
    case fourcc("av01"):
    case fourcc("jpeg"): return true;
    case mime: return item.contentType == "image/jpeg";
    default: return false;
    }
}

// An `infe` box: its item id and item, or nothing when it is cut short. Versions 0 and 1 name no
// item type (they describe files, never images); 2 has 16-bit ids, 3 32-bit ones.
std::optional<std::pair<std::uint32_t, Item>> itemInfo(Bytes payload) {
    ByteCursor cursor(payload);
    const std::uint32_t version = cursor.u8();
    const std::uint32_t flags = cursor.u24();
    Item item;
    item.hidden = flags & 1;
    std::uint32_t id = 0;
    if (version <= 1) {
        id = cursor.u16();
        cursor.u16();  // protection index
    } else if (version <= 3) {
        id = version == 2 ? cursor.u16() : cursor.u32();
        cursor.u16();
        item.type = cursor.u32();
        text(cursor);  // item name
        if (item.type == mime) item.contentType = text(cursor);
    } else {
        return std::nullopt;
    }
    if (!cursor.ok()) return std::nullopt;
    return std::pair{id, std::move(item)};
}

// The references of an `iref` box as (type, from item, to items).
struct Reference {
    std::uint32_t type;
    std::uint32_t from;
    std::uint32_t firstTo;  // 0 when it names none
};

std::optional<std::vector<Reference>> references(Bytes payload) {
    if (payload.size() < 4) return std::nullopt;
    const int idSize = payload[0] == 0 ? 2 : 4;
    auto boxes = children(payload.subspan(4));
    if (!boxes) return std::nullopt;
    std::vector<Reference> found;
    for (const Box& box : *boxes) {
        ByteCursor cursor(box.payload);
        const auto from = static_cast<std::uint32_t>(cursor.unsignedOf(idSize));
        const std::uint32_t count = cursor.u16();
        if (!cursor.ok() || cursor.remaining() / idSize < count) return std::nullopt;
        const auto firstTo = count > 0 ? static_cast<std::uint32_t>(cursor.unsignedOf(idSize)) : 0u;
        found.push_back({box.type, from, firstTo});
    }
    return found;
}

// The nclx colour of a `colr` box, if it is one.
std::optional<Colour> nclxColour(Bytes payload) {
    ByteCursor cursor(payload);
    if (cursor.u32() != nclx) return std::nullopt;
    Colour colour;
    colour.primaries = static_cast<std::uint16_t>(cursor.u16());
    colour.transfer = static_cast<std::uint16_t>(cursor.u16());
    colour.matrix = static_cast<std::uint16_t>(cursor.u16());
    colour.fullRange = cursor.u8() & 0x80;
    if (!cursor.ok()) return std::nullopt;
    return colour;
}

// The costlier of two samplings, not certain when they differ.
Sampling costlier(const Sampling& one, const Sampling& other) {
    Sampling worse;
    worse.chroma = std::max(one.chroma, other.chroma);
    worse.depth = std::max(one.depth, other.depth);
    worse.certain = one.certain && other.certain && one.chroma == other.chroma && one.depth == other.depth;
    return worse;
}

// What an HEVC sequence parameter set (a NAL unit with its two-byte header) states of the
// picture's planes: chroma format and the depths of luma and chroma. Nothing when it is not one
// or is cut short.
struct HevcPlanes {
    std::uint32_t chromaFormat = 1;
    std::uint32_t lumaDepth = 8;
    std::uint32_t chromaDepth = 8;
};
std::optional<HevcPlanes> hevcSequence(Bytes unit) {
    const std::vector<std::uint8_t> payload = unescapedPayload(unit);
    BitReader bits(payload);
    if (bits.read(1) != 0 || bits.read(6) != 33) return std::nullopt;  // forbidden bit, then the type
    bits.skip(9);                                                     // layer and temporal id
    bits.skip(4);                                                     // video parameter set id
    const std::uint32_t subLayers = bits.read(3);
    bits.skip(1);
    // profile_tier_level: the general profile and level (96 bits), then what each sub-layer states.
    bits.skip(96);
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = bits.read(1);
        levelPresent[i] = bits.read(1);
    }
    if (subLayers > 0) bits.skip(2 * (8 - subLayers));
    for (std::uint32_t i = 0; i < subLayers; ++i) bits.skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    if (bits.golomb() > 15) return std::nullopt;  // the set's id
    HevcPlanes planes;
    planes.chromaFormat = bits.golomb();
    if (planes.chromaFormat > 3) return std::nullopt;
    // Colour planes coded apart are three whole planes as well.
    if (planes.chromaFormat == 3) bits.skip(1);
    bits.golomb();  // width
    bits.golomb();  // height
    if (bits.read(1))
        for (int side = 0; side < 4; ++side) bits.golomb();  // conformance window
    planes.lumaDepth = bits.golomb() + 8;
    planes.chromaDepth = bits.golomb() + 8;
    if (!bits.ok() || planes.lumaDepth > 16 || planes.chromaDepth > 16) return std::nullopt;
    return planes;
}

// The sampling of an `hvcC` box, checked against the sequence parameter sets in its arrays; nothing
// when its fixed fields are cut short. libheif hands these sets to the decoder ahead of the
// item's data, and the decoder follows the sets, not the box's fields.
std::optional<Sampling> hevcSampling(Bytes payload) {
    // Version, profile, 32 compatibility flags, 48 constraint flags, level, segmentation and
    // parallelism come first; then the chroma format, the luma and chroma bit depths less 8, the
    // frame rate, the NAL length size and the number of arrays of NAL units.
    ByteCursor cursor(payload);
    cursor.skip(16);
    const std::uint32_t chromaFormat = cursor.u8() & 3;
    const std::uint32_t lumaDepth = (cursor.u8() & 7) + 8;
    const std::uint32_t chromaDepth = (cursor.u8() & 7) + 8;
    cursor.skip(3);
    const std::uint32_t arrays = cursor.u8();
    if (!cursor.ok()) return std::nullopt;
    Sampling sampling;
    sampling.chroma = static_cast<Sampling::Chroma>(chromaFormat);
    sampling.depth = static_cast<int>(std::max(lumaDepth, chromaDepth));
    // Without a sequence parameter set of its own, the box's fields are whatever the item's data
    // says: not certain.
    bool agreed = false;
    for (std::uint32_t array = 0; array < arrays && cursor.ok(); ++array) {
        const std::uint32_t type = cursor.u8() & 0x3F;
        const std::uint32_t units = cursor.u16();
        for (std::uint32_t i = 0; i < units && cursor.ok(); ++i) {
            const Bytes unit = cursor.bytes(cursor.u16());
            if (!cursor.ok() || type != 33) continue;
            const auto planes = hevcSequence(unit);
            // A set we cannot read may state anything: counted with chroma in full.
            Sampling stated{Sampling::Chroma::full, sampling.depth, false};
            if (planes) {
                stated.chroma = static_cast<Sampling::Chroma>(planes->chromaFormat);
                stated.depth = static_cast<int>(std::max(planes->lumaDepth, planes->chromaDepth));
                stated.certain = planes->chromaFormat == chromaFormat && planes->lumaDepth == lumaDepth &&
                                 planes->chromaDepth == chromaDepth;
            }
            sampling = costlier(sampling, stated);
            agreed = true;
        }
    }
    // Arrays cut short leave their sets unread.
    if (!agreed || !cursor.ok()) sampling.certain = false;
    return sampling;
}

// A sampling of AV1 from its bit depth, monochrome flag and subsampling.
Sampling av1Planes(int depth, bool monochrome, bool across, bool down) {
    Sampling sampling;
    sampling.depth = depth;
    sampling.chroma = monochrome        ? Sampling::Chroma::monochrome
                      : across && down ? Sampling::Chroma::quarter
                      : across         ? Sampling::Chroma::half
                                       : Sampling::Chroma::full;
    return sampling;
}

// What an AV1 sequence header OBU's payload states of the planes; nothing when it is cut short.
std::optional<Sampling> av1Sequence(Bytes payload) {
    BitReader bits(payload);
    const std::uint32_t profile = bits.read(3);
    if (profile > 2) return std::nullopt;
    bits.skip(1);  // still picture
    const bool reduced = bits.read(1);
    bool decoderModel = false;
    if (reduced) {
        bits.skip(5);  // level
    } else {
        std::uint32_t delayBits = 0;
        if (bits.read(1)) {    // timing info
            bits.skip(64);     // display tick and time scale
            if (bits.read(1)) bits.skipUvlc();  // ticks a picture
            decoderModel = bits.read(1);
            if (decoderModel) {
                delayBits = bits.read(5) + 1;
                bits.skip(32 + 5 + 5);
            }
        }
        const bool displayDelay = bits.read(1);
        const std::uint32_t points = bits.read(5) + 1;
        for (std::uint32_t i = 0; i < points && bits.ok(); ++i) {
            bits.skip(12);  // operating point idc
            if (bits.read(5) > 7) bits.skip(1);  // level, then tier
            if (decoderModel && bits.read(1)) bits.skip(2 * delayBits + 1);
            if (displayDelay && bits.read(1)) bits.skip(4);
        }
    }
    const std::uint32_t widthBits = bits.read(4) + 1, heightBits = bits.read(4) + 1;
    bits.skip(widthBits + heightBits);
    if (!reduced && bits.read(1)) bits.skip(4 + 3);  // frame id numbers
    bits.skip(3);  // 128 × 128 superblocks, filter intra, intra edge filter
    if (!reduced) {
        bits.skip(4);  // interintra and masked compound, warped motion, dual filter
        const bool orderHint = bits.read(1);
        if (orderHint) bits.skip(2);  // joint compound, reference frame motion vectors
        std::uint32_t screenContent = 2;
        if (!bits.read(1)) screenContent = bits.read(1);
        if (screenContent > 0 && !bits.read(1)) bits.skip(1);  // integer motion vectors
        if (orderHint) bits.skip(3);
    }
    bits.skip(3);  // superres, CDEF, loop restoration
    // color_config.
    const bool high = bits.read(1);
    int depth = high ? 10 : 8;
    if (profile == 2 && high) depth = bits.read(1) ? 12 : 10;
    const bool monochrome = profile == 1 ? false : bits.read(1);
    std::uint32_t primaries = 2, transfer = 2, matrix = 2;
    if (bits.read(1)) {
        primaries = bits.read(8);
        transfer = bits.read(8);
        matrix = bits.read(8);
    }
    bool across = true, down = true;
    if (!monochrome) {
        if (primaries == 1 && transfer == 13 && matrix == 0) {
            across = down = false;  // sRGB: 4:4:4
        } else {
            bits.skip(1);  // colour range
            if (profile == 1) {
                across = down = false;
            } else if (profile == 2) {
                across = true;
                down = false;
                if (depth == 12) {
                    across = bits.read(1);
                    down = across && bits.read(1);
                }
            }
        }
    }
    if (!bits.ok()) return std::nullopt;
    return av1Planes(depth, monochrome, across, down);
}

// The sampling of an `av1C` box, checked against a sequence header among its configuration OBUs
// when it carries one; nothing when its fixed fields are cut short.
std::optional<Sampling> av1Sampling(Bytes payload) {
    // Marker and version, profile and level, then tier, high bit depth, twelve bit, monochrome
    // and the horizontal and vertical subsampling; a byte of presentation delay; the OBUs.
    ByteCursor cursor(payload);
    cursor.skip(2);
    const std::uint32_t fields = cursor.u8();
    cursor.skip(1);
    if (!cursor.ok()) return std::nullopt;
    Sampling sampling = av1Planes((fields & 0x40) ? ((fields & 0x20) ? 12 : 10) : 8, fields & 0x10, fields & 0x08, fields & 0x04);
    for (std::size_t n = 0; n < maxBoxes && cursor.remaining() > 0; ++n) {
        const std::uint32_t header = cursor.u8();
        if (header & 0x04) cursor.skip(1);  // extension
        std::uint64_t size = cursor.remaining();
        if (header & 0x02) {  // a LEB128 size
            size = 0;
            for (int i = 0; i < 8; ++i) {
                const std::uint32_t byte = cursor.u8();
                size |= std::uint64_t{byte & 0x7F} << (7 * i);
                if (!(byte & 0x80)) break;
            }
        }
        if (!cursor.ok() || size > cursor.remaining()) break;
        const Bytes obu = cursor.bytes(static_cast<std::size_t>(size));
        if (((header >> 3) & 15) != 1) continue;  // not a sequence header
        const auto stated = av1Sequence(obu);
        return costlier(sampling, stated.value_or(Sampling{Sampling::Chroma::full, sampling.depth, false}));
    }
    // A box whose OBUs cannot be walked to a sequence header states only its fields, as one
    // without OBUs does.
    return sampling;
}

// The item's decoder configurations in the order of association, by their boxes.
using Configurations = std::map<std::uint32_t, std::vector<const Box*>>;

// Associates the first nclx colour of each item and gathers its decoder configurations from the
// `ipma` boxes; false when one is cut short.
bool associate(const std::vector<Box>& properties, Bytes payload, Structure& structure, Configurations& configurations) {
    auto& colours = structure.colours;
    ByteCursor cursor(payload);
    const std::uint32_t version = cursor.u8();
    const std::uint32_t flags = cursor.u24();
    const std::uint32_t entries = cursor.u32();
    for (std::uint32_t entry = 0; entry < entries && cursor.ok(); ++entry) {
        const std::uint32_t item = version < 1 ? cursor.u16() : cursor.u32();
        const std::uint32_t count = cursor.u8();
        for (std::uint32_t i = 0; i < count && cursor.ok(); ++i) {
            const std::uint32_t index = (flags & 1) ? cursor.u16() & 0x7FFF : cursor.u8() & 0x7F;
            if (!cursor.ok()) break;
            if (index == 0 || index > properties.size()) continue;
            const Box& property = properties[index - 1];
            if (property.type == colr && !colours.count(item)) {
                if (auto colour = nclxColour(property.payload)) colours.emplace(item, *colour);
            } else if (property.type == hvcC || property.type == av1C) {
                auto& found = configurations[item];
                if (found.size() < maxBoxes) found.push_back(&property);
            }
        }
    }
    return cursor.ok();
}

// The sampling of a coded item from its own item type's configuration (the first one associated;
// libheif reads no other). Without a readable one, the costliest its configurations allow: chroma
// in full, the deepest samples any states, not certain. Items of other types have none.
std::optional<Sampling> itemSampling(std::uint32_t itemType, const std::vector<const Box*>& configurations) {
    const std::uint32_t own = itemType == fourcc("hvc1") ? hvcC : itemType == fourcc("av01") ? av1C : 0;
    if (own == 0) return std::nullopt;
    const auto read = [](const Box& box) { return box.type == hvcC ? hevcSampling(box.payload) : av1Sampling(box.payload); };
    for (const Box* box : configurations)
        if (box->type == own) {
            if (auto sampling = read(*box)) return sampling;
            break;
        }
    Sampling costliest{Sampling::Chroma::full, 8, false};
    for (const Box* box : configurations)
        if (auto sampling = read(*box)) costliest.depth = std::max(costliest.depth, sampling->depth);
    return costliest;
}

// What the parameter sets in an item's own data state of its planes (the decoder meets them after
// the configuration's, and the later set of an id is the one it uses), checked against
// `sampling`: the costlier where they disagree. The data is walked unit by unit (NAL units of
// `lengthSize`-byte lengths for HEVC, OBUs for AV1), reading a few bytes each and the parameter
// sets alone whole; each unit is taken from `unitsLeft`, the file's share. A unit that runs past
// its extent or the file is one the decoder cannot read either: the walk ends there. Data in
// more than one extent or none of the file's, or more units than are left, leave the figures not
// certain.
constexpr std::size_t maxParameterSetBytes = 4096;

Sampling checkedByData(Sampling sampling, bool hevc, std::size_t lengthSize, const ReadAt& reader, std::uint64_t fileLength,
                       const std::vector<Extent>& extents, std::size_t& unitsLeft) {
    // Units of other than 4-byte lengths are not walked: libheif's HEVC decoder reads 4-byte ones
    // whatever the configuration says.
    if (extents.size() != 1 || (hevc && lengthSize != 4)) {
        sampling.certain = false;
        return sampling;
    }
    if (extents[0].offset >= fileLength) return sampling;
    const std::uint64_t end = extents[0].offset + std::min(extents[0].length, fileLength - extents[0].offset);
    std::uint64_t at = extents[0].offset;
    const auto readBytes = [&](std::uint64_t offset, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        bytes.resize(reader(offset, bytes.data(), count));
        return bytes;
    };
    const auto stated = [&](std::optional<Sampling> found) {
        sampling = costlier(sampling, found.value_or(Sampling{Sampling::Chroma::full, sampling.depth, false}));
    };
    for (;; --unitsLeft) {
        if (at >= end) return sampling;
        if (unitsLeft == 0) break;
        if (hevc) {
            if (end - at < lengthSize + 2) return sampling;
            const std::vector<std::uint8_t> head = readBytes(at, lengthSize + 2);
            if (head.size() < lengthSize + 2) return sampling;
            std::uint64_t unit = 0;
            for (std::size_t i = 0; i < lengthSize; ++i) unit = unit << 8 | head[i];
            if (unit < 2 || unit > end - at - lengthSize) return sampling;
            if (((head[lengthSize] >> 1) & 0x3F) == 33) {
                const std::vector<std::uint8_t> set = readBytes(at + lengthSize, static_cast<std::size_t>(std::min<std::uint64_t>(unit, maxParameterSetBytes)));
                const auto planes = hevcSequence(set);
                stated(planes ? std::optional<Sampling>(Sampling{static_cast<Sampling::Chroma>(planes->chromaFormat),
                                                                 static_cast<int>(std::max(planes->lumaDepth, planes->chromaDepth))})
                              : std::nullopt);
            }
            at += lengthSize + unit;
        } else {
            const std::vector<std::uint8_t> head = readBytes(at, 10);
            ByteCursor cursor(head);
            const std::uint32_t header = cursor.u8();
            if (header & 0x04) cursor.skip(1);
            if (!cursor.ok() || cursor.position() > end - at) return sampling;
            std::uint64_t size = end - at - cursor.position();
            if (header & 0x02) {
                size = 0;
                for (int i = 0; i < 8; ++i) {
                    const std::uint32_t byte = cursor.u8();
                    size |= std::uint64_t{byte & 0x7F} << (7 * i);
                    if (!(byte & 0x80)) break;
                }
            }
            if (!cursor.ok() || cursor.position() > end - at || size > end - at - cursor.position()) return sampling;
            if (((header >> 3) & 15) == 1)
                stated(av1Sequence(readBytes(at + cursor.position(), static_cast<std::size_t>(std::min<std::uint64_t>(size, maxParameterSetBytes)))));
            at += cursor.position() + size;
        }
    }
    sampling.certain = false;
    return sampling;
}

// The entity groups of a `grpl` box; nothing when any of them is malformed.
std::optional<std::vector<Group>> entityGroups(Bytes payload) {
    auto boxes = children(payload);
    if (!boxes) return std::nullopt;
    std::vector<Group> groups;
    for (const Box& box : *boxes) {
        ByteCursor cursor(box.payload);
        if (cursor.u8() != 0) return std::nullopt;  // only version 0 is defined
        cursor.skip(3);
        Group group;
        group.type = box.type;
        group.id = cursor.u32();
        const std::uint32_t count = cursor.u32();
        if (!cursor.ok() || cursor.remaining() / 4 < count) return std::nullopt;
        for (std::uint32_t i = 0; i < count; ++i) group.entities.push_back(cursor.u32());
        groups.push_back(std::move(group));
    }
    return groups;
}

// The file extents of one item in an `iloc` box: empty when the item is not listed, is kept
// otherwise than in the file itself (construction method 0), or the box is malformed.
std::vector<Extent> itemExtents(Bytes payload, std::uint32_t wanted) {
    ByteCursor cursor(payload);
    // Fields of width 0 are absent and read as 0.
    auto sized = [&cursor](std::size_t width) -> std::uint64_t { return width ? cursor.unsignedOf(width) : 0; };
    const std::uint32_t version = cursor.u8();
    cursor.skip(3);
    const std::uint32_t sizes = cursor.u16();
    const std::size_t offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseSize = (sizes >> 4) & 15;
    const std::size_t indexSize = version == 1 || version == 2 ? sizes & 15 : 0;
    if (version > 2) return {};
    for (std::size_t width : {offsetSize, lengthSize, baseSize, indexSize})
        if (width != 0 && width != 4 && width != 8) return {};
    const std::uint32_t count = version < 2 ? cursor.u16() : cursor.u32();
    for (std::uint32_t entry = 0; entry < count && cursor.ok(); ++entry) {
        const std::uint32_t id = version < 2 ? cursor.u16() : cursor.u32();
        std::uint32_t method = 0;
        if (version >= 1) method = cursor.u16() & 15;
        cursor.u16();  // data reference index
        const std::uint64_t base = sized(baseSize);
        const std::uint32_t extents = cursor.u16();
        std::vector<Extent> found;
        for (std::uint32_t i = 0; i < extents && cursor.ok(); ++i) {
            sized(indexSize);
            const std::uint64_t offset = sized(offsetSize);
            const std::uint64_t length = sized(lengthSize);
            if (id == wanted && offset <= UINT64_MAX - base) found.push_back({base + offset, length});
        }
        if (!cursor.ok()) return {};
        if (id == wanted) {
            if (method != 0 || found.empty() || found.size() > maxExtents) return {};
            return found;
        }
    }
    return {};
}

}  // namespace

std::optional<std::size_t> Structure::position(std::uint32_t item) const {
    auto found = std::find(topLevel.begin(), topLevel.end(), item);
    if (found == topLevel.end()) return std::nullopt;
    return static_cast<std::size_t>(found - topLevel.begin());
}

std::optional<std::size_t> Structure::primaryPosition() const {
    if (!primary) return std::nullopt;
    return position(*primary);
}

std::optional<Colour> Structure::colour(std::uint32_t item) const {
    auto found = colours.find(item);
    if (found != colours.end()) return found->second;
    // A grid or overlay without a colour of its own has its first tile's (one step only).
    if (auto derived = derivedFrom.find(item); derived != derivedFrom.end())
        if (auto tile = colours.find(derived->second); tile != colours.end()) return tile->second;
    return std::nullopt;
}

std::optional<Sampling> Structure::sampling(std::uint32_t item) const {
    if (auto found = samplings.find(item); found != samplings.end()) return found->second;
    if (auto derived = derivedFrom.find(item); derived != derivedFrom.end())
        if (auto tile = samplings.find(derived->second); tile != samplings.end()) return tile->second;
    return std::nullopt;
}

namespace {

// The structure of a `meta` box's payload; with the file's reader, each coded item's sampling is
// checked against the parameter sets its data carries.
std::optional<Structure> parse(Bytes payload, const ReadAt* reader, std::uint64_t fileLength) {
    // `meta` is a full box of version 0.
    if (payload.size() < 4 || payload[0] != 0) return std::nullopt;
    auto boxes = children(payload.subspan(4));
    if (!boxes) return std::nullopt;
    Structure structure;

    if (const Box* box = first(*boxes, pitm)) {
        ByteCursor cursor(box->payload);
        const std::uint32_t version = cursor.u8();
        cursor.skip(3);
        const std::uint32_t id = version == 0 ? cursor.u16() : cursor.u32();
        if (!cursor.ok()) return std::nullopt;
        structure.primary = id;
    }

    // Items by id, the first description of an id kept: libheif lists images in id order.
    std::map<std::uint32_t, Item> items;
    std::optional<std::uint32_t> exif;
    if (const Box* box = first(*boxes, iinf)) {
        if (box->payload.size() < 4) return std::nullopt;
        const std::size_t countSize = box->payload[0] == 0 ? 2 : 4;
        if (box->payload.size() < 4 + countSize) return std::nullopt;
        auto entries = children(box->payload.subspan(4 + countSize));
        if (!entries) return std::nullopt;
        for (const Box& entry : *entries) {
            if (entry.type != infe) continue;
            auto info = itemInfo(entry.payload);
            if (!info) return std::nullopt;
            if (info->second.type == exifItem && !exif) exif = info->first;
            items.emplace(info->first, std::move(info->second));
        }
    }

    // Top-level images: image items not hidden, less those that are thumbnails or auxiliary
    // images of another (a reference of type thmb or auxl from them). Items that make up a grid
    // or an overlay (dimg) stay: libheif lists them when they are not hidden.
    std::vector<std::uint32_t> removed;
    if (const Box* box = first(*boxes, iref)) {
        auto found = references(box->payload);
        if (!found) return std::nullopt;
        for (const Reference& reference : *found) {
            if (reference.type == thmb || reference.type == auxl) removed.push_back(reference.from);
            if (reference.type == fourcc("dimg") && reference.firstTo != 0) structure.derivedFrom.emplace(reference.from, reference.firstTo);
        }
    }
    for (const auto& [id, item] : items)
        if (isImage(item) && !item.hidden && std::find(removed.begin(), removed.end(), id) == removed.end())
            structure.topLevel.push_back(id);

    // Every coded item has a sampling, an item without the properties box too (the costliest).
    std::vector<Box> properties;
    Configurations configurations;
    if (const Box* box = first(*boxes, iprp)) {
        auto parts = children(box->payload);
        if (!parts) return std::nullopt;
        if (const Box* container = first(*parts, ipco)) {
            auto found = children(container->payload);
            if (!found) return std::nullopt;
            properties = std::move(*found);
        }
        for (const Box& part : *parts)
            if (part.type == ipma && !associate(properties, part.payload, structure, configurations)) return std::nullopt;
    }
    const Box* locations = first(*boxes, iloc);
    std::size_t unitsLeft = maxDataUnits;
    for (const auto& [id, item] : items) {
        auto sampling = itemSampling(item.type, configurations[id]);
        if (!sampling) continue;
        if (reader && sampling->certain) {
            const bool hevc = item.type == fourcc("hvc1");
            const auto own = std::find_if(configurations[id].begin(), configurations[id].end(),
                                          [&](const Box* box) { return box->type == (hevc ? hvcC : av1C); });
            const std::size_t lengthSize = hevc ? ((*own)->payload[21] & 3u) + 1 : 0;
            const std::vector<Extent> extents = locations ? itemExtents(locations->payload, id) : std::vector<Extent>{};
            sampling = checkedByData(*sampling, hevc, lengthSize, *reader, fileLength, extents, unitsLeft);
        }
        structure.samplings.emplace(id, *sampling);
    }

    if (locations && exif) structure.exif = itemExtents(locations->payload, *exif);

    // Groups are extra facts: a malformed group list is passed over, the images stay.
    if (const Box* box = first(*boxes, grpl))
        if (auto groups = entityGroups(box->payload)) structure.groups = std::move(*groups);
    return structure;
}

}  // namespace

std::optional<Structure> parseMeta(Bytes payload) { return parse(payload, nullptr, 0); }

std::optional<Structure> read(const ReadAt& reader, std::uint64_t length) {
    std::uint64_t offset = 0;
    for (std::size_t n = 0; n < maxBoxes && length - offset >= 8; ++n) {
        std::uint8_t head[16] = {};
        const std::size_t got = reader(offset, head, static_cast<std::size_t>(std::min<std::uint64_t>(16, length - offset)));
        const auto found = header(Bytes(head, got), length - offset);
        if (!found) return std::nullopt;
        const std::uint64_t size = found->size, headerSize = found->headerSize;
        const std::uint32_t type = found->type;
        if (size < headerSize || size > length - offset) return std::nullopt;
        if (n == 0 && type != ftyp) return std::nullopt;
        if (type == meta) {
            const std::uint64_t payloadSize = size - headerSize;
            if (payloadSize > maxMetaBytes) return std::nullopt;
            std::vector<std::uint8_t> payload(static_cast<std::size_t>(payloadSize));
            if (reader(offset + headerSize, payload.data(), payload.size()) != payload.size()) return std::nullopt;
            return parse(payload, &reader, length);
        }
        offset += size;
    }
    return std::nullopt;
}

std::optional<Structure> read(std::span<const std::uint8_t> bytes) {
    return read(Files::ByteSource(bytes), bytes.size());
}

std::optional<Structure> readFile(const std::filesystem::path& path) {
    // Box headers and the `meta` box are read in pieces: the file's size itself is not capped.
    auto file = Files::BoundedFile::open(path.string(), maxMetaBytes);
    if (!file || file->size() == 0) return std::nullopt;
    return read(Files::ByteSource(*file), file->size());
}

}  // namespace PlatformImage::HeifBoxes
