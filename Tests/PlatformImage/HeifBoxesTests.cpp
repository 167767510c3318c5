// Our reader of the HEIF box structure: top-level images as libheif lists them, the primary item,
// nclx colours, entity groups, and the malformed files it must read no further than their bytes.
#include "Platform/Image/HeifBoxes.hpp"

#include "Platform/Image/ExtendedRange.hpp"
#include "Platform/Image/PictureSource.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace PlatformImage;
using namespace TestSupport;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes be(std::uint64_t value, int size) {
    Bytes bytes;
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return bytes;
}
Bytes u8(std::uint8_t value) { return {value}; }
Bytes u16(std::uint32_t value) { return be(value, 2); }
Bytes u32(std::uint32_t value) { return be(value, 4); }
Bytes text(const std::string& value, bool terminated = true) {
    Bytes bytes(value.begin(), value.end());
    if (terminated) bytes.push_back(0);
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes box(const char* type, const Bytes& payload) {
    return join({u32(static_cast<std::uint32_t>(8 + payload.size())), text(type, false), payload});
}
// A box with a 64-bit size.
Bytes largeBox(const char* type, const Bytes& payload) {
    return join({u32(1), text(type, false), be(16 + payload.size(), 8), payload});
}
Bytes fullBox(const char* type, std::uint8_t version, std::uint32_t flags, const Bytes& payload) {
    return box(type, join({u8(version), be(flags, 3), payload}));
}

Bytes ftyp() { return box("ftyp", join({text("heic", false), u32(0), text("mif1heic", false)})); }
Bytes hdlr() { return fullBox("hdlr", 0, 0, join({u32(0), text("pict", false), u32(0), u32(0), u32(0), text("")})); }
Bytes pitm(std::uint32_t id, std::uint8_t version = 0) {
    return fullBox("pitm", version, 0, version == 0 ? u16(id) : u32(id));
}
// An item info entry of version 2 (16-bit id) or 3 (32-bit id).
Bytes infe(std::uint32_t id, const char* type, bool hidden = false, std::uint8_t version = 2,
           const std::string& contentType = "") {
    Bytes payload = join({version == 3 ? u32(id) : u16(id), u16(0), text(type, false), text("")});
    if (std::string(type) == "mime") payload = join({payload, text(contentType)});
    return fullBox("infe", version, hidden ? 1 : 0, payload);
}
Bytes iinf(const std::vector<Bytes>& entries, std::uint8_t version = 0) {
    const auto count = static_cast<std::uint32_t>(entries.size());
    return fullBox("iinf", version, 0, join({version == 0 ? u16(count) : u32(count), join(entries)}));
}
// A reference of `type` from one item to others, in an iref of 16-bit (version 0) or 32-bit ids.
Bytes reference(const char* type, std::uint32_t from, const std::vector<std::uint32_t>& to, std::uint8_t version = 0) {
    const int size = version == 0 ? 2 : 4;
    Bytes payload = join({be(from, size), u16(static_cast<std::uint32_t>(to.size()))});
    for (std::uint32_t id : to) payload = join({payload, be(id, size)});
    return box(type, payload);
}
Bytes iref(const std::vector<Bytes>& references, std::uint8_t version = 0) {
    return fullBox("iref", version, 0, join(references));
}
Bytes nclx(std::uint16_t primaries, std::uint16_t transfer, std::uint16_t matrix, bool full) {
    return box("colr", join({text("nclx", false), u16(primaries), u16(transfer), u16(matrix), u8(full ? 0x80 : 0)}));
}
struct Association {
    std::uint32_t item;
    std::vector<std::uint32_t> indexes;  // 1-based property indexes
};
// An ipma of version 0 (16-bit ids) or 1 (32-bit), with 7-bit or (flags 1) 15-bit indexes.
Bytes ipma(const std::vector<Association>& entries, std::uint8_t version = 0, std::uint32_t flags = 0) {
    Bytes payload = u32(static_cast<std::uint32_t>(entries.size()));
    for (const Association& entry : entries) {
        payload = join({payload, version == 0 ? u16(entry.item) : u32(entry.item), u8(static_cast<std::uint8_t>(entry.indexes.size()))});
        for (std::uint32_t index : entry.indexes) payload = join({payload, (flags & 1) ? u16(index) : u8(static_cast<std::uint8_t>(index))});
    }
    return fullBox("ipma", version, flags, payload);
}
Bytes iprp(const std::vector<Bytes>& properties, const Bytes& associations) {
    return box("iprp", join({box("ipco", join(properties)), associations}));
}
Bytes group(const char* type, std::uint32_t id, const std::vector<std::uint32_t>& entities, std::uint8_t version = 0) {
    Bytes payload = join({u32(id), u32(static_cast<std::uint32_t>(entities.size()))});
    for (std::uint32_t entity : entities) payload = join({payload, u32(entity)});
    return fullBox(type, version, 0, payload);
}
Bytes meta(const std::vector<Bytes>& children) { return fullBox("meta", 0, 0, join({hdlr(), join(children)})); }
Bytes file(const std::vector<Bytes>& children) { return join({ftyp(), meta(children), box("mdat", Bytes(32, 0))}); }

// The boxes of an ordinary stereo HEIF: items 1 and 2 visible images, 1 primary, a stereo pair
// group of (2, 1), 1 with a PQ colour.
Bytes stereoFile() {
    return file({pitm(1), iinf({infe(1, "hvc1"), infe(2, "hvc1")}),
                 iprp({box("ispe", Bytes(12, 0)), nclx(9, 16, 9, true)}, ipma({{1, {1, 2}}, {2, {1}}})),
                 box("grpl", group("ster", 10, {2, 1}))});
}

}  // namespace

TEST(HeifBoxes, TopLevelImagesAreVisibleImageItemsThatAreNoThumbnailOrAuxiliaryImage) {
    // Items listed out of id order: libheif lists them by id. A grid's tiles are hidden here; an
    // overlay's inputs are not, and libheif lists those (dimg references remove nothing).
    const Bytes bytes = file({
        pitm(3),
        iinf({infe(9, "mime", false, 2, "image/jpeg"), infe(3, "grid"), infe(1, "hvc1", true), infe(2, "hvc1", true),
              infe(4, "hvc1"), infe(5, "hvc1"), infe(6, "Exif"), infe(7, "mime", false, 2, "application/rdf+xml"),
              infe(8, "av01"), infe(10, "iovl"), infe(11, "hvc1"), infe(12, "hvc1"), infe(13, "unci")}),
        iref({reference("dimg", 3, {1, 2}), reference("thmb", 4, {3}), reference("auxl", 5, {3}), reference("cdsc", 6, {3}),
              reference("dimg", 10, {11, 12})}),
    });
    auto structure = HeifBoxes::read(bytes);
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->primary, 3u);
    EXPECT_EQ(structure->topLevel, (std::vector<std::uint32_t>{3, 8, 9, 10, 11, 12}));
    EXPECT_EQ(structure->primaryPosition(), 0u);
    EXPECT_EQ(structure->position(9), 2u);
    EXPECT_FALSE(structure->position(4));
    EXPECT_TRUE(structure->groups.empty());
}

TEST(HeifBoxes, WideIdsOfLaterVersionsReadAlike) {
    // pitm 1, infe 3, iref 1 and ipma 1 carry 32-bit ids; ipma flag 1 15-bit property indexes.
    std::vector<Bytes> properties(200, box("free", {}));
    properties.push_back(nclx(9, 18, 9, false));  // index 201, beyond 7 bits
    const Bytes bytes = file({
        pitm(70000, 1),
        iinf({infe(70000, "hvc1", false, 3), infe(70001, "hvc1", false, 3), infe(70002, "hvc1", false, 3)}, 1),
        iref({reference("thmb", 70002, {70000}, 1)}, 1),
        iprp(properties, ipma({{70000, {201}}, {70001, {0x8000 | 201}}}, 1, 1)),
    });
    auto structure = HeifBoxes::read(bytes);
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->primary, 70000u);
    EXPECT_EQ(structure->topLevel, (std::vector<std::uint32_t>{70000, 70001}));
    EXPECT_EQ(structure->colour(70000), (HeifBoxes::Colour{9, 18, 9, false}));
    // The essential bit is no part of the index.
    EXPECT_EQ(structure->colour(70001), (HeifBoxes::Colour{9, 18, 9, false}));
}

TEST(HeifBoxes, ColoursComeFromTheFirstNclxBoxAssociated) {
    const Bytes icc = box("colr", join({text("prof", false), Bytes(20, 1)}));
    const Bytes bytes = file({
        pitm(1),
        iinf({infe(1, "grid"), infe(2, "hvc1", true), infe(3, "hvc1"), infe(4, "hvc1")}),
        iref({reference("dimg", 1, {2})}),
        // 1: index 0 (none) and 9 (past the list) are passed over, then a profile, then nclx.
        iprp({icc, nclx(1, 13, 6, true), nclx(9, 16, 9, true), box("colr", text("nclx", false))},
             ipma({{1, {0, 9}}, {2, {1, 3, 2}}, {3, {1, 2}}, {4, {4}}})),
    });
    auto structure = HeifBoxes::read(bytes);
    ASSERT_TRUE(structure);
    // The grid has no colour of its own: its first tile's.
    EXPECT_EQ(structure->colour(1), (HeifBoxes::Colour{9, 16, 9, true}));
    EXPECT_EQ(structure->colour(3), (HeifBoxes::Colour{1, 13, 6, true}));
    // A colr box too short for its nclx fields gives no colour.
    EXPECT_FALSE(structure->colour(4));
    EXPECT_FALSE(ExtendedRange::curveOf(13));
    EXPECT_EQ(ExtendedRange::curveOf(16), ExtendedRange::Curve::pq);
    EXPECT_EQ(ExtendedRange::curveOf(18), ExtendedRange::Curve::hlg);
}

TEST(HeifBoxes, EntityGroupsAndTheirMalformations) {
    auto structure = HeifBoxes::read(stereoFile());
    ASSERT_TRUE(structure);
    ASSERT_EQ(structure->groups.size(), 1u);
    EXPECT_EQ(structure->groups[0].type, HeifBoxes::fourcc("ster"));
    EXPECT_EQ(structure->groups[0].id, 10u);
    EXPECT_EQ(structure->groups[0].entities, (std::vector<std::uint32_t>{2, 1}));

    const Bytes images = iinf({infe(1, "hvc1"), infe(2, "hvc1")});
    struct Row {
        const char* name;
        Bytes grpl;
        std::size_t groups;
    };
    const Row rows[] = {
        {"two groups", box("grpl", join({group("altr", 1, {1, 2}), group("ster", 2, {1, 2})})), 2},
        {"no entities", box("grpl", group("ster", 2, {})), 1},
        {"more entities claimed than held", box("grpl", fullBox("ster", 0, 0, join({u32(2), u32(1000), u32(1), u32(2)}))), 0},
        {"an entity count that overflows", box("grpl", fullBox("ster", 0, 0, join({u32(2), u32(0xFFFFFFFF), u32(1)}))), 0},
        {"cut before the count", box("grpl", fullBox("ster", 0, 0, u32(2))), 0},
        {"a version not defined", box("grpl", group("ster", 2, {1, 2}, 1)), 0},
        {"a child past the list", box("grpl", join({u32(4000), text("ster", false), Bytes(8, 0)})), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto found = HeifBoxes::read(file({pitm(1), images, row.grpl}));
        // The images stay whatever the groups.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->topLevel, (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(found->groups.size(), row.groups);
    }
}

TEST(HeifBoxes, MissingPitmAndOtherAbsencesLeaveTheRest) {
    auto structure = HeifBoxes::read(file({iinf({infe(1, "hvc1"), infe(2, "av01")})}));
    ASSERT_TRUE(structure);
    EXPECT_FALSE(structure->primary);
    EXPECT_FALSE(structure->primaryPosition());
    EXPECT_EQ(structure->topLevel.size(), 2u);
    // A primary that is no top-level image has no position.
    structure = HeifBoxes::read(file({pitm(5), iinf({infe(1, "hvc1")})}));
    ASSERT_TRUE(structure);
    EXPECT_FALSE(structure->primaryPosition());
    // Item infos of versions 0 and 1 name no item type: no image.
    structure = HeifBoxes::read(file({iinf({fullBox("infe", 0, 0, join({u16(1), u16(0), text("name"), text("")})),
                                            fullBox("infe", 1, 0, join({u16(2), u16(0), text("name"), text(""), text("")}))})}));
    ASSERT_TRUE(structure);
    EXPECT_TRUE(structure->topLevel.empty());
    // An empty meta box (no children at all) says nothing, but is no error.
    structure = HeifBoxes::read(join({ftyp(), fullBox("meta", 0, 0, {})}));
    ASSERT_TRUE(structure);
    EXPECT_TRUE(structure->topLevel.empty());
}

TEST(HeifBoxes, BoxSizesOfEveryKind) {
    const Bytes good = stereoFile();
    const Bytes metaBox = meta({pitm(1), iinf({infe(1, "hvc1"), infe(2, "hvc1")})});
    const Bytes metaPayload(metaBox.begin() + 8, metaBox.end());
    // 64-bit sizes, on the meta box and on a large box before it.
    auto structure = HeifBoxes::read(join({ftyp(), largeBox("mdat", Bytes(40, 0)), largeBox("meta", metaPayload)}));
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->topLevel.size(), 2u);
    // Size 0: the meta box runs to the end of the file.
    structure = HeifBoxes::read(join({ftyp(), u32(0), text("meta", false), metaPayload}));
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->topLevel.size(), 2u);
    // A uuid box (with its 16-byte user type) before the meta box is stepped over.
    structure = HeifBoxes::read(join({ftyp(), box("uuid", Bytes(20, 7)), box("meta", metaPayload)}));
    ASSERT_TRUE(structure);

    struct Row {
        const char* name;
        Bytes bytes;
    };
    const Row rows[] = {
        {"no ftyp first", join({box("meta", metaPayload), ftyp()})},
        {"no meta", join({ftyp(), box("mdat", Bytes(10, 0))})},
        {"a 64-bit size that overflows", join({ftyp(), u32(1), text("mdat", false), be(0xFFFFFFFFFFFFFFF0ull, 8), metaBox})},
        {"a 64-bit size below its header", join({ftyp(), u32(1), text("meta", false), be(15, 8), metaPayload})},
        {"a size below its header", join({ftyp(), u32(7), text("meta", false), metaPayload})},
        {"a size past the file", join({ftyp(), u32(0xFFFFFFF0), text("meta", false), metaPayload})},
        {"a meta box of another version", join({ftyp(), fullBox("meta", 1, 0, Bytes(metaPayload.begin() + 4, metaPayload.end()))})},
        {"a child past its meta box", join({ftyp(), fullBox("meta", 0, 0, join({u32(100), text("pitm", false), u32(0), u16(1)}))})},
        {"an iinf cut in its count", join({ftyp(), meta({fullBox("iinf", 1, 0, u16(0))})})},
        {"an infe cut in its type", join({ftyp(), meta({iinf({fullBox("infe", 2, 0, join({u16(1), u16(0), u16(0)}))})})})},
        {"an iref naming more items than it holds", join({ftyp(), meta({iref({box("thmb", join({u16(2), u16(900), u16(1)}))})})})},
        {"an ipma cut in an entry", join({ftyp(), meta({iprp({nclx(9, 16, 9, true)}, fullBox("ipma", 0, 0, join({u32(3), u16(1), u8(4), u8(1)})))})})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(HeifBoxes::read(row.bytes));
    }

    // Every cut of a good file and every byte of it set to 0xFF or 0 is read without harm (the
    // sanitizer build checks the reads stay in bounds).
    const std::size_t metaEnd = good.size() - 40;  // the mdat box of 32 bytes follows
    for (std::size_t length = 0; length < good.size(); ++length) {
        auto cut = HeifBoxes::read(std::span<const std::uint8_t>(good.data(), length));
        // A cut in the meta box leaves nothing; one after it, the whole structure.
        EXPECT_EQ(cut.has_value(), length >= metaEnd) << length;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (std::uint8_t value : {std::uint8_t{0xFF}, std::uint8_t{0}}) {
            Bytes changed = good;
            changed[at] = value;
            (void)HeifBoxes::read(changed);
        }
    }
}

TEST(HeifBoxes, MetaBoxesPastTheCapAreNotRead) {
    // A file that claims a meta box one byte past the cap: refused before anything is allocated.
    const std::uint64_t claimed = HeifBoxes::maxMetaBytes + 12 + 1;
    const Bytes head = join({ftyp(), u32(static_cast<std::uint32_t>(claimed)), text("meta", false), u32(0)});
    // The head, then zeros as far as the file claims, counting the largest read asked for.
    struct Padded final : Files::ByteSource {
        Padded(const Bytes& head, std::uint64_t size) : ByteSource(size), head(head) {}
        std::size_t readInto(std::uint64_t offset, std::uint8_t* out, std::size_t length) const override {
            asked = std::max(asked, length);
            if (offset >= head.size()) {
                std::memset(out, 0, length);
                return length;
            }
            const std::size_t count = std::min<std::size_t>(length, head.size() - static_cast<std::size_t>(offset));
            std::memcpy(out, head.data() + offset, count);
            std::memset(out + count, 0, length - count);
            return length;
        }
        const Bytes& head;
        mutable std::size_t asked = 0;
    };
    const Padded reader(head, head.size() - 4 + claimed);
    const std::size_t& asked = reader.asked;
    EXPECT_FALSE(HeifBoxes::read(reader, head.size() - 4 + claimed));
    EXPECT_LE(asked, 16u);
}

TEST(HeifBoxes, SamplingComesFromTheDecoderConfiguration) {
    using Chroma = HeifBoxes::Sampling::Chroma;
    TemporaryDirectory folder;
    // Files as vips writes them, each read back by its primary item: their configurations agree
    // with the parameter sets they carry.
    const struct {
        const char* name;
        const char* options;
        HeifBoxes::Sampling expected;
    } rows[] = {
        {"quarter.heic", "bitdepth=8", {Chroma::quarter, 8}},
        {"full.heic", "bitdepth=8,subsample-mode=off", {Chroma::full, 8}},
        {"deep.heic", "bitdepth=10", {Chroma::quarter, 10}},
        {"quarter.avif", "bitdepth=8,compression=av1,effort=0", {Chroma::quarter, 8}},
        {"full.avif", "bitdepth=8,compression=av1,effort=0,subsample-mode=off", {Chroma::full, 8}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / row.name;
        run("vips black " + quoted(std::filesystem::path(path.string() + "[" + row.options + "]")) + " 64 48 --bands 3");
        auto structure = HeifBoxes::readFile(path);
        ASSERT_TRUE(structure && structure->primary);
        EXPECT_EQ(structure->sampling(*structure->primary), row.expected);
    }
    // A grid without a configuration of its own has its first tile's. An `hvcC` that carries no
    // sequence parameter set leaves the item's data to decide: its figures are not certain. A
    // configuration cut short is as good as none: chroma in full, not certain.
    const Bytes hvcC = box("hvcC", join({Bytes(16, 0), u8(0xFC | 3), u8(0xF8 | 2), u8(0xF8 | 2), Bytes(3, 0), u8(0)}));
    const Bytes cut = box("hvcC", Bytes(16, 0));
    auto structure = HeifBoxes::read(file({pitm(1), iinf({infe(1, "grid"), infe(2, "hvc1", true), infe(3, "hvc1"), infe(4, "av01")}),
                                           iref({reference("dimg", 1, {2})}),
                                           iprp({hvcC, cut}, ipma({{2, {1}}, {3, {2}}}))}));
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->sampling(1), (HeifBoxes::Sampling{Chroma::full, 10, false}));
    EXPECT_EQ(structure->sampling(3), (HeifBoxes::Sampling{Chroma::full, 8, false}));
    EXPECT_EQ(structure->sampling(4), (HeifBoxes::Sampling{Chroma::full, 8, false}));
}

namespace {

// The boxes of a payload with 32-bit sizes, as (type, payload) in order.
std::vector<std::pair<std::string, Bytes>> boxesOf(const Bytes& payload) {
    std::vector<std::pair<std::string, Bytes>> boxes;
    for (std::size_t at = 0; at + 8 <= payload.size();) {
        const std::size_t size = std::size_t{payload[at]} << 24 | std::size_t{payload[at + 1]} << 16 | std::size_t{payload[at + 2]} << 8 | payload[at + 3];
        if (size < 8 || size > payload.size() - at) break;
        boxes.emplace_back(std::string(payload.begin() + static_cast<std::ptrdiff_t>(at + 4), payload.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                           Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at + 8), payload.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
    }
    return boxes;
}
Bytes boxesBytes(const std::vector<std::pair<std::string, Bytes>>& boxes) {
    Bytes out;
    for (const auto& [type, payload] : boxes) out = join({out, box(type.c_str(), payload)});
    return out;
}
Bytes& payloadOf(std::vector<std::pair<std::string, Bytes>>& boxes, const std::string& type) {
    for (auto& [name, payload] : boxes)
        if (name == type) return payload;
    ADD_FAILURE() << "no " << type << " box";
    static Bytes none;
    return none;
}

// A file as vips writes it, with its `ipco` properties edited: `edit` changes the properties and
// the associations of each item (1-based indexes, with their essential bit). The file keeps its
// `ftyp` and `meta` boxes, all the box reader reads.
template <class Edit>
Bytes withProperties(const Bytes& original, Edit edit) {
    auto top = boxesOf(original);
    Bytes& metaPayload = payloadOf(top, "meta");
    auto children = boxesOf(Bytes(metaPayload.begin() + 4, metaPayload.end()));
    auto parts = boxesOf(payloadOf(children, "iprp"));
    auto properties = boxesOf(payloadOf(parts, "ipco"));
    const Bytes& map = payloadOf(parts, "ipma");
    const std::uint8_t version = map[0], flags = map[3];
    std::vector<Association> associations;
    std::size_t at = 8;
    const std::size_t entries = std::size_t{map[4]} << 24 | std::size_t{map[5]} << 16 | std::size_t{map[6]} << 8 | map[7];
    for (std::size_t entry = 0; entry < entries; ++entry) {
        Association association;
        for (int i = 0; i < (version == 0 ? 2 : 4); ++i) association.item = association.item << 8 | map[at++];
        const std::size_t count = map[at++];
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t index = map[at++];
            if (flags & 1) index = index << 8 | map[at++];
            association.indexes.push_back(index);
        }
        associations.push_back(association);
    }
    edit(properties, associations);
    payloadOf(parts, "ipco") = boxesBytes(properties);
    const Bytes rewritten = ipma(associations, version, flags);
    payloadOf(parts, "ipma") = Bytes(rewritten.begin() + 8, rewritten.end());
    payloadOf(children, "iprp") = boxesBytes(parts);
    metaPayload = join({Bytes(metaPayload.begin(), metaPayload.begin() + 4), boxesBytes(children)});
    return join({box("ftyp", payloadOf(top, "ftyp")), box("meta", metaPayload)});
}

// The first sequence header OBU, with its header, among the OBUs that start the `mdat` box of an
// AVIF file as libheif writes it (a temporal delimiter, the sequence header, the frame).
Bytes sequenceHeader(const Bytes& file) {
    auto top = boxesOf(file);
    const Bytes& data = payloadOf(top, "mdat");
    for (std::size_t at = 0; at + 2 <= data.size();) {
        const std::size_t start = at;
        const std::uint8_t header = data[at++];
        if (header & 0x04) ++at;
        std::size_t size = 0;
        for (int shift = 0; at < data.size(); shift += 7) {
            size |= std::size_t{data[at] & 0x7Fu} << shift;
            if (!(data[at++] & 0x80)) break;
        }
        if (((header >> 3) & 15) == 1) return Bytes(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    ADD_FAILURE() << "no sequence header";
    return {};
}

}  // namespace

// Configurations that lie: libheif decodes an `hvc1` item by its `hvcC` alone (an `av01` item by
// its `av1C`), and the decoder follows the parameter sets the stream carries, not the box's fields.
TEST(HeifBoxes, SamplingIsTheItemTypesOwnAndAgreedByItsParameterSets) {
    using Chroma = HeifBoxes::Sampling::Chroma;
    TemporaryDirectory folder;
    run("vips black " + quoted(folder / "full.heic[bitdepth=8,subsample-mode=off]") + " 64 48 --bands 3");
    run("vips black " + quoted(folder / "deep.heic[bitdepth=10,subsample-mode=off]") + " 64 48 --bands 3");
    run("vips black " + quoted(folder / "full.avif[bitdepth=8,compression=av1,effort=0,subsample-mode=off]") + " 64 48 --bands 3");
    const Bytes full = readBytes(folder / "full.heic"), deep = readBytes(folder / "deep.heic"), avif = readBytes(folder / "full.avif");
    // libheif writes no OBUs in an `av1C`: its item's own sequence header (4:4:4) is put there,
    // the box's fields left as they are or made to say 4:2:0.
    const Bytes sequence = sequenceHeader(avif);
    const auto carryingSequence = [&](bool sayingQuarter) {
        return [&, sayingQuarter](std::vector<std::pair<std::string, Bytes>>& properties, std::vector<Association>&) {
            Bytes& configuration = payloadOf(properties, "av1C");
            configuration.resize(4);
            if (sayingQuarter) configuration[2] = static_cast<std::uint8_t>((configuration[2] & 0xE3) | 0x0C);
            configuration.insert(configuration.end(), sequence.begin(), sequence.end());
        };
    };
    // Monochrome 8-bit AV1, in no stream at all.
    const Bytes av1C = box("av1C", join({u8(0x81), u8(0), u8(0x1C), u8(0)}));
    // The `hvcC` whose chroma format field (the low two bits of its 17th byte) is set to 4:2:0.
    const auto sayingQuarter = [](std::vector<std::pair<std::string, Bytes>>& properties, std::vector<Association>&) {
        payloadOf(properties, "hvcC")[16] = 0xFC | 1;
    };
    // An `av1C` associated with every item ahead of its own properties.
    const auto withAv1C = [&](std::vector<std::pair<std::string, Bytes>>& properties, std::vector<Association>& associations) {
        properties.emplace_back("av1C", Bytes(av1C.begin() + 8, av1C.end()));
        for (Association& association : associations)
            association.indexes.insert(association.indexes.begin(), static_cast<std::uint32_t>(properties.size()));
    };
    // The item's `hvcC` taken for an `av1C`: an `hvc1` item without its own configuration.
    const auto withoutHvcC = [&](std::vector<std::pair<std::string, Bytes>>& properties, std::vector<Association>& associations) {
        for (auto& [type, payload] : properties)
            if (type == "hvcC") type = "hvcX";
        withAv1C(properties, associations);
    };
    const struct {
        const char* name;
        Bytes file;
        HeifBoxes::Sampling expected;
    } rows[] = {
        {"an av1C beside the hvcC", withProperties(deep, withAv1C), {Chroma::full, 10, true}},
        {"an hvcC saying 4:2:0 of a 4:4:4 stream", withProperties(full, sayingQuarter), {Chroma::full, 8, false}},
        {"an av1C instead of the hvcC", withProperties(deep, withoutHvcC), {Chroma::full, 8, false}},
        {"the file as written", withProperties(full, [](auto&, auto&) {}), {Chroma::full, 8, true}},
        {"an av1C carrying its sequence header", withProperties(avif, carryingSequence(false)), {Chroma::full, 8, true}},
        {"an av1C saying 4:2:0 of a 4:4:4 sequence header", withProperties(avif, carryingSequence(true)), {Chroma::full, 8, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto structure = HeifBoxes::read(row.file);
        ASSERT_TRUE(structure && structure->primary);
        EXPECT_EQ(structure->sampling(*structure->primary), row.expected);
    }
}

TEST(HeifBoxes, AFileOfHeifEncAgreesWithLibheif) {
    TemporaryDirectory folder;
    run("convert -size 64x48 xc:red PNG24:" + quoted(folder / "red.png"));
    run("convert -size 64x48 xc:blue PNG24:" + quoted(folder / "blue.png"));
    // Three images, the first with a thumbnail: thumbnails are no top-level images.
    run("heif-enc -t 16 " + quoted(folder / "red.png") + " " + quoted(folder / "blue.png") + " " + quoted(folder / "red.png") +
        " -o " + quoted(folder / "three.heic"));
    auto structure = HeifBoxes::readFile(folder / "three.heic");
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->topLevel.size(), 3u);
    EXPECT_EQ(structure->primaryPosition(), 0u);
    auto source = PictureSource::open(folder / "three.heic");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->count(), 3u);
    auto second = source->thumbnail(1, {16, false});
    ASSERT_TRUE(second);
    const Picture& blue = second.value();
    const int bytes = blue.format().bytesPerSample();
    const std::uint8_t* pixel = blue.row(blue.height() / 2) + (blue.width() / 2) * blue.format().bytesPerPixel();
    EXPECT_LT(pixel[bytes - 1], 60);      // red, high byte
    EXPECT_GT(pixel[3 * bytes - 1], 200);  // blue
    EXPECT_TRUE(source->fileProperties().empty());
}

namespace {

// An `iloc` box of version 1 with 4-byte offsets and lengths, no base offset: each item its
// construction method and extents.
struct Location {
    std::uint32_t item;
    std::uint16_t method;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
};
Bytes iloc(const std::vector<Location>& locations) {
    std::vector<Bytes> parts{u16(0x4400), u16(static_cast<std::uint32_t>(locations.size()))};
    for (const Location& location : locations) {
        parts.push_back(join({u16(location.item), u16(location.method), u16(0), u16(static_cast<std::uint32_t>(location.extents.size()))}));
        for (auto [offset, length] : location.extents) parts.push_back(join({u32(offset), u32(length)}));
    }
    return fullBox("iloc", 1, 0, join(parts));
}

}  // namespace

TEST(HeifBoxes, TheExifItemIsLocatedByItsFileExtents) {
    struct Row {
        const char* name;
        std::vector<Location> locations;
        std::vector<PlatformImage::HeifBoxes::Extent> expected;
    };
    const Row rows[] = {
        {"two extents", {{1, 0, {{100, 20}}}, {2, 0, {{500, 10}, {600, 4}}}}, {{500, 10}, {600, 4}}},
        {"kept in the idat box", {{2, 1, {{0, 10}}}}, {}},
        {"not located", {{1, 0, {{100, 20}}}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = file({pitm(1), iinf({infe(1, "hvc1"), infe(2, "Exif")}), iloc(row.locations)});
        auto structure = PlatformImage::HeifBoxes::read(bytes);
        ASSERT_TRUE(structure);
        ASSERT_EQ(structure->exif.size(), row.expected.size());
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(structure->exif[i].offset, row.expected[i].offset);
            EXPECT_EQ(structure->exif[i].length, row.expected[i].length);
        }
        EXPECT_EQ(structure->topLevel, std::vector<std::uint32_t>{1});
    }
}
