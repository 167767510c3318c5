/*
 * Checks QuickTime track reading against byte fixtures built in memory. samplesOf wraps
 * helper-built tables in an stbl atom and reads them through a byte source. Each expected sample
 * is an offset and a size, derived from the chunk offsets, the sample-to-chunk runs and the sample
 * sizes. Further tests read a whole trak atom, and parse a nested atom container, including where
 * that parse stops.
 */
#include "Platform/Media/AtomContainer.hpp"
#include "Platform/Media/Track.hpp"

#include "TestSupport/QTVRMovie.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace TestSupport::QTVRMovie;
using AtomReader::Sample;
using TestSupport::Bytes;

std::vector<Sample> samplesOf(const std::vector<Bytes>& tables, std::size_t limit = AtomReader::maxSamplesPerTrack) {
    const Bytes stbl = atom("stbl", join(tables));
    Files::ByteSource source(stbl);
    return AtomReader::sampleTable(source, AtomReader::Atom{"stbl", 8, stbl.size()}, limit);
}

// The payload is a zero version-and-flags word, then the entry count as given, then each value as
// a 32-bit word. An stsc entry takes three values: first chunk, samples per chunk and description
// index.
Bytes table(const std::string& type, std::uint32_t count, const std::vector<std::uint32_t>& values) {
    Bytes payload = join({u32(0), u32(count)});
    for (std::uint32_t value : values) payload = join({payload, u32(value)});
    return atom(type, payload);
}

TEST(Track, SampleTablesLayOutChunks) {
    struct Row {
        const char* name;
        std::vector<Bytes> tables;
        std::vector<Sample> expected;
    };
    const Bytes fixedThree = atom("stsz", join({u32(0), u32(1000), u32(3)}));
    // In the first row, one run puts two samples in each chunk from chunk 1. So chunk 1 at 100
    // yields samples at 100 and 1100, and chunk 2 at 5000 yields only 5000, because the size count
    // stops at 3. The co64 words 1,0 and 0,64 are the offsets 1<<32 and 64. The two-run row gives
    // chunk 1 one sample and chunk 2 two samples, at 5000 and 6000.
    const std::vector<Row> rows{
        {"fixed size, two chunks", {fixedThree, table("stsc", 1, {1, 2, 1}), table("stco", 2, {100, 5000})},
         {{100, 1000}, {1100, 1000}, {5000, 1000}}},
        {"listed sizes, 64-bit offsets",
         {atom("stsz", join({u32(0), u32(0), u32(2), u32(10), u32(20)})), table("stsc", 1, {1, 1, 1}),
          table("co64", 2, {1, 0, 0, 64})},
         {{std::int64_t{1} << 32, 10}, {64, 20}}},
        {"a run from chunk 0 places nothing", {fixedThree, table("stsc", 1, {0, 2, 1}), table("stco", 2, {100, 5000})}, {}},
        {"no stsc", {fixedThree, table("stco", 2, {100, 5000})}, {}},
        {"sizes cut to what the atom holds",
         {atom("stsz", join({u32(0), u32(0), u32(1000000), u32(7)})), table("stsc", 1, {1, 5, 1}), table("stco", 1, {40})},
         {{40, 7}}},
        {"two runs", {fixedThree, table("stsc", 2, {1, 1, 1, 2, 2, 1}), table("stco", 2, {100, 5000})},
         {{100, 1000}, {5000, 1000}, {6000, 1000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(samplesOf(row.tables), row.expected);
    }
}

// Zero-sample runs give nothing, however many there are. One run of 0x7FFFFFFF samples is cut to
// the default cap, or to 10 when that limit is passed.
TEST(Track, HostileSampleCountsAreCapped) {
    // Four billion samples claimed, in one chunk with a run that overlaps itself many times.
    const Bytes stsz = atom("stsz", join({u32(0), u32(16), u32(0xFFFFFFF0)}));
    Bytes runs = join({u32(0), u32(50000)});
    const Bytes run = join({u32(1), u32(0), u32(1)});
    for (int i = 0; i < 50000; ++i) runs.insert(runs.end(), run.begin(), run.end());
    EXPECT_TRUE(samplesOf({stsz, atom("stsc", runs), table("stco", 1, {8})}).empty());
    EXPECT_EQ(samplesOf({stsz, table("stsc", 1, {1, 0x7FFFFFFF, 1}), table("stco", 1, {8})}).size(),
              AtomReader::maxSamplesPerTrack);
    EXPECT_EQ(samplesOf({stsz, table("stsc", 1, {1, 0x7FFFFFFF, 1}), table("stco", 1, {8})}, 10).size(), 10u);
}

TEST(Track, ReadsHeaderHandlerReferencesAndDataReference) {
    // Track id 7 is the fourth word. Width and height are 16.16 fixed-point values, so 640 << 16
    // reads back as 640.
    const Bytes tkhd = atom("tkhd", join({u32(0), u32(0), u32(0), u32(7), Bytes(64, 0), u32(640 << 16), u32(480 << 16)}));
    const Bytes tref = atom("tref", join({atom("imgt", join({u32(3), u32(4)})), atom("pano", u32(2))}));
    const Bytes hdlr = atom("hdlr", join({u32(0), TestSupport::bytes("mhlr"), TestSupport::bytes("pano")}));
    // The alis entry's flags word is zero, and the test expects that to mean the media data lies
    // outside this file.
    const Bytes dref = atom("dinf", atom("dref", join({u32(0), u32(1), atom("alis", u32(0))})));
    const Bytes trak = atom("trak", join({tkhd, tref, atom("mdia", join({hdlr, atom("minf", dref)}))}));
    Files::ByteSource source(trak);
    const auto track = AtomReader::Track::read(source, AtomReader::Atom{"trak", 8, trak.size()});
    EXPECT_EQ(track.id, 7u);
    EXPECT_EQ(track.width, 640);
    EXPECT_EQ(track.height, 480);
    EXPECT_EQ(track.handler, "pano");
    EXPECT_EQ(track.references.at("imgt"), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(track.references.at("pano"), (std::vector<std::uint32_t>{2}));
    EXPECT_FALSE(track.dataIsInFile);
    EXPECT_EQ(track.sampleDescription(source).error(), AtomReader::Track::DescriptionFault::missing);
}

TEST(AtomContainer, ReadsNestedAtomsWithinTheirBounds) {
    const Bytes data = container({parent("vrni", 5, {leaf("nloc", 1, TestSupport::bytes("xxxxpano")), parent("nloc", 2, {})}),
                                  leaf("vrsc", 1, u32(9))});
    const auto root = AtomContainer::root(data, 12);
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].id, 5u);
    ASSERT_NE(root.first("nloc"), nullptr);
    // first() looks below the top level. vrni and vrsc are the only top-level children, yet the
    // nloc inside vrni is found, and its count is its eight data bytes.
    EXPECT_EQ(root.first("nloc")->count(), 8u);
    EXPECT_EQ(root.all("nloc").size(), 2u);  // an atom without children is a leaf, here without data
    EXPECT_EQ(root.first("vrsc")->data, u32(9));
    EXPECT_EQ(root.first(""), nullptr);

    // An atom smaller than its head ends its level; the 17th level is never read.
    Bytes tooSmall = join({data, u32(12), TestSupport::bytes("bad "), Bytes(12, 0)});
    EXPECT_EQ(AtomContainer::root(tooSmall, 12).children.size(), 2u);
    Bytes nested = leaf("deep", 0, {});
    // Twenty parents around one leaf make 21 nested deep atoms, of which all() finds 16.
    for (int depth = 0; depth < 20; ++depth) nested = parent("deep", static_cast<std::uint32_t>(depth), {nested});
    const auto deep = AtomContainer::root(container({nested}), 12);
    EXPECT_EQ(deep.all("deep").size(), 16u);
}

}  // namespace
