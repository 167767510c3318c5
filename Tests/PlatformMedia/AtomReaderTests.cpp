/*
 * Builds QuickTime-style atoms by hand, each a big-endian 32-bit size, a four-character type and a
 * payload, and checks how AtomReader walks them. children lists the types of a byte range and
 * stops at the first malformed atom or after maxAtoms. fourCC turns a code into UTF-8 through Mac
 * Roman. videoSampleDescription finds a track by ID and gathers the extension atoms of its first
 * sample entry. The helpers put32, atom and joined compose the bytes, and typesOf walks a whole
 * buffer from offset 0.
 */
#include "Platform/Media/AtomReader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& bytes, std::uint32_t value) {
    // Big-endian, most significant byte first: 24 is written as 00 00 00 18.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// An atom of the given size field (the real payload follows whatever the field says).
Bytes atom(const std::string& type, const Bytes& payload, std::optional<std::uint32_t> sizeField = std::nullopt) {
    Bytes bytes;
    // By default the size is the 8 header bytes plus the payload. An override writes a size that
    // may disagree with the payload actually appended.
    put32(bytes, sizeField.value_or(static_cast<std::uint32_t>(8 + payload.size())));
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::string> typesOf(const Bytes& bytes) {
    Files::ByteSource source(bytes);
    std::vector<std::string> types;
    // Walks the top level only, over the whole buffer.
    for (const auto& found : AtomReader::children(source, 0, bytes.size())) types.push_back(found.type);
    return types;
}

TEST(AtomReader, WalksUntilTheFirstMalformedAtom) {
    // A size field of 1 means a 64-bit size follows the type: high word 0, low word 24. The resize
    // pads 8 zero bytes of payload after the 16-byte header.
    Bytes wide;  // a 64-bit size of 24: 16 bytes of header, 8 of payload
    put32(wide, 1);
    wide.insert(wide.end(), {'w', 'i', 'd', 'e'});
    put32(wide, 0);
    put32(wide, 24);
    wide.resize(24, 0);
    // No payload follows; the atom is refused on its size alone, so the walk ends after ftyp.
    Bytes tooHigh;  // a 64-bit size whose high word passes 0x3FFFFFFF
    put32(tooHigh, 1);
    tooHigh.insert(tooHigh.end(), {'h', 'i', 'g', 'h'});
    put32(tooHigh, 0x40000000);
    put32(tooHigh, 0);
    struct Row {
        const char* name;
        Bytes bytes;
        std::vector<std::string> types;
    } rows[] = {
        {"plain atoms", joined({atom("ftyp", Bytes(4)), atom("moov", {})}), {"ftyp", "moov"}},
        {"size 0 takes the rest", joined({atom("mdat", Bytes(4), 0), atom("free", {})}), {"mdat"}},
        {"64-bit size", joined({wide, atom("free", {})}), {"wide", "free"}},
        {"64-bit size too high", joined({atom("ftyp", {}), tooHigh}), {"ftyp"}},
        {"size below 8", joined({atom("ftyp", {}), atom("bad ", {}, 7)}), {"ftyp"}},
        {"size past the range", joined({atom("ftyp", {}), atom("long", Bytes(4), 100)}), {"ftyp", }},
        {"fewer than 8 bytes left", joined({atom("ftyp", {}), Bytes(7)}), {"ftyp"}},
    };
    // Rows show the rules in action. With size 0, mdat spans to the end, so the free after it lies
    // inside it and is not listed. With a size of 100 but only 12 bytes present, the atom is
    // dropped.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(typesOf(row.bytes), row.types);
    }
}

TEST(AtomReader, StopsAtItsMaximumOfAtoms) {
    Bytes many;
    // Ten more empty 8-byte atoms than the cap; exactly maxAtoms are listed.
    for (std::size_t i = 0; i < AtomReader::maxAtoms + 10; ++i) {
        Bytes one = atom("free", {});
        many.insert(many.end(), one.begin(), one.end());
    }
    EXPECT_EQ(typesOf(many).size(), AtomReader::maxAtoms);
}

TEST(AtomReader, FourCharacterCodesAreMacRoman) {
    EXPECT_EQ(AtomReader::fourCC(0x72676220), "rgb ");
    EXPECT_EQ(AtomReader::fourCC(0xA9646179), "\xC2\xA9" "day");  // the copyright sign of user data
    // 0x8A is ä (C3 A4 in UTF-8); only those two bytes are checked, since the zero bytes after
    // them also become characters.
    EXPECT_EQ(AtomReader::fourCC(0x8A000000).substr(0, 2), "\xC3\xA4");
}

// A movie header with one track of this ID whose first sample description carries `extensions`.
Bytes movieWith(std::uint32_t trackID, const Bytes& extensions, std::uint32_t format = 0x68766331) {
    // Twelve zero bytes of version, flags and times come before the track ID; the atom is padded
    // to 84 bytes.
    Bytes tkhd(12, 0);
    put32(tkhd, trackID);
    tkhd.resize(84, 0);
    Bytes entry;
    // 86 is the 8-byte entry header plus 78 zero bytes of visual sample fields, followed by the
    // extension atoms.
    put32(entry, static_cast<std::uint32_t>(86 + extensions.size()));
    put32(entry, format);
    entry.resize(86, 0);
    entry.insert(entry.end(), extensions.begin(), extensions.end());
    // Version and flags, then an entry count of 1.
    Bytes stsd(4, 0);
    put32(stsd, 1);
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    Bytes trak = joined({atom("tkhd", tkhd),
                         atom("mdia", atom("minf", atom("stbl", atom("stsd", stsd))))});
    return joined({atom("ftyp", Bytes(8)), atom("moov", atom("trak", trak))});
}

TEST(AtomReader, ReadsTheExtensionAtomsOfTheTracksSampleDescription) {
    Bytes stri = {0, 0, 0, 0, 0x03};
    Bytes hero = {0, 0, 0, 0, 0x01};
    // stri and hero sit inside vexu and eyes, yet are looked up by type alone at 552 and 553.
    Bytes extensions = joined({atom("hvcC", Bytes(23, 7)), atom("vexu", atom("eyes", joined({atom("stri", stri),
                                                                                            atom("hero", hero)}))),
                               atom("dvvC", Bytes(24, 1))});
    Bytes movie = movieWith(2, extensions);
    Files::ByteSource source(movie);
    auto description = AtomReader::videoSampleDescription(source, 2);
    ASSERT_TRUE(description);
    EXPECT_EQ(AtomReader::fourCC(description->format), "hvc1");
    EXPECT_EQ(description->atoms.at("hvcC").front(), Bytes(23, 7));
    EXPECT_EQ(description->atoms.at("stri").front(), stri);
    EXPECT_EQ(description->atoms.at("hero").front(), hero);
    EXPECT_EQ(description->atoms.at("dvvC").size(), 1u);
    EXPECT_FALSE(AtomReader::videoSampleDescription(source, 3)) << "no track of that ID";

    Bytes cut = movieWith(2, extensions);
    // The sample entry ends the file, so trimming 30 bytes leaves its size field claiming more
    // than its table holds. The whole description is refused, not returned in part.
    cut.resize(cut.size() - 30);  // the sample entry now claims more than its table holds
    Files::ByteSource cutSource(cut);
    EXPECT_FALSE(AtomReader::videoSampleDescription(cutSource, 2));
}

}  // namespace
