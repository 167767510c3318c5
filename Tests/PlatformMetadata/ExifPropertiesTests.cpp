// The metadata groups read from EXIF blocks built tag by tag in both byte orders, and from a
// JPEG whose IPTC datasets exiv2 wrote.
#include "Platform/Metadata/ExifProperties.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using TestSupport::Bytes;

// A property value written out, so that a row can state it exactly: numbers in their shortest
// round-trip form, texts in quotes, lists in brackets.
std::string written(const PropertyValue& value) {
    // Kinds are tried in order. An integer prints bare and a double gets an r suffix, so the
    // rational 72/1 reads 72r and stays distinct from an integer 72.
    if (auto number = value.as<std::int64_t>()) return std::to_string(*number);
    if (auto real = value.as<double>()) {
        char text[32];
        // to_chars with no format gives the shortest text that reads back as the same double, so
        // 1/250 prints 0.004 and 28/10 prints 2.8. A 32-char buffer holds any such text.
        auto end = std::to_chars(text, text + sizeof text, *real).ptr;
        return std::string(text, end) + "r";
    }
    if (auto text = value.as<std::string>()) return "\"" + *text + "\"";
    if (auto list = value.as<PropertyArray>()) {
        std::string text = "[";
        // The separator is added only once text holds more than the opening bracket. Items are
        // written recursively, so nested lists print as well.
        for (const auto& item : *list) text += (text.size() > 1 ? ", " : "") + written(item);
        return text + "]";
    }
    return "(another kind)";
}

enum class Order { little, big };
// These are field type codes as the TIFF format numbers them. shortType and longType keep clear of
// the C++ keywords.
enum Type : std::uint16_t { byte = 1, ascii = 2, shortType = 3, longType = 4, rational = 5, undefined = 7 };

// count is the number of elements of the type, not of bytes: one rational has count 1 and eight
// value bytes.
struct Entry {
    std::uint16_t tag;
    Type type;
    std::uint32_t count;
    Bytes value;  // already in the block's byte order
};

// Writes a TIFF-structured EXIF block: the first directory, then the EXIF and GPS directories it
// points to, each followed by the values too long to sit in their entries.
class ExifBlock {
public:
    explicit ExifBlock(Order order) : order_(order) {}

    Bytes u16(std::uint32_t v) const { return order_ == Order::little ? Bytes{b(v), b(v >> 8)} : Bytes{b(v >> 8), b(v)}; }
    Bytes u32(std::uint32_t v) const {
        return order_ == Order::little ? Bytes{b(v), b(v >> 8), b(v >> 16), b(v >> 24)} : Bytes{b(v >> 24), b(v >> 16), b(v >> 8), b(v)};
    }
    // The terminating NUL is appended and counted, so Acme gives count 5.
    Entry text(std::uint16_t tag, std::string_view text) const {
        Bytes value(text.begin(), text.end());
        value.push_back(0);
        return {tag, ascii, static_cast<std::uint32_t>(value.size()), value};
    }
    Entry shortValue(std::uint16_t tag, std::uint16_t v) const { return {tag, shortType, 1, u16(v)}; }
    Entry raw(std::uint16_t tag, Type type, const Bytes& value) const {
        return {tag, type, static_cast<std::uint32_t>(value.size()), value};
    }
    // Each pair is written as two words in the block's byte order, 8 bytes per value. Three pairs
    // make 24 bytes, which build places outside the entry.
    Entry rationals(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) const {
        Bytes value;
        for (auto [numerator, denominator] : values) append(value, u32(numerator)), append(value, u32(denominator));
        return {tag, rational, static_cast<std::uint32_t>(values.size()), value};
    }

    Bytes build(std::vector<Entry> first, const std::vector<Entry>& exif, const std::vector<Entry>& gps) const {
        // The TIFF header is the byte-order mark, then 42 in that order, then 8. That 8 is the
        // offset of the first directory, which directory() writes right after.
        Bytes out = order_ == Order::little ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
        append(out, u32(8));
        // The pointer entries' values are known once the first directory's size is.
        if (!exif.empty()) first.push_back({0x8769, longType, 1, u32(0)});
        if (!gps.empty()) first.push_back({0x8825, longType, 1, u32(0)});
        // In the first test the first directory has five entries, both pointers included: 2 + 5 ×
        // 12 + 4 = 66 bytes. Add 10 for the padded nine-byte Make text and 8 for one rational, and
        // the EXIF directory starts at 8 + 84 = 92.
        const std::uint32_t exifAt = 8 + size(first);
        const std::uint32_t gpsAt = exifAt + (exif.empty() ? 0 : size(exif));
        // The placeholders are four bytes, like the final values, so patching them leaves the
        // computed sizes and offsets correct.
        for (auto& entry : first) {
            if (entry.tag == 0x8769) entry.value = u32(exifAt);
            if (entry.tag == 0x8825) entry.value = u32(gpsAt);
        }
        // Directories must be written in the order their offsets were computed: first, then EXIF,
        // then GPS.
        directory(out, first);
        if (!exif.empty()) directory(out, exif);
        if (!gps.empty()) directory(out, gps);
        return out;
    }

private:
    static std::uint8_t b(std::uint32_t v) { return static_cast<std::uint8_t>(v); }
    static void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
    // Values over four bytes go out of line, rounded up to an even length: nine bytes take 10, and
    // the 15-byte comment takes 16.
    static std::uint32_t outside(const Entry& entry) {
        return entry.value.size() > 4 ? static_cast<std::uint32_t>((entry.value.size() + 1) / 2 * 2) : 0;
    }
    // The size is the count word, 12 bytes per entry and the 4-byte next-directory link, plus
    // every out-of-line value.
    static std::uint32_t size(const std::vector<Entry>& entries) {
        std::uint32_t total = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
        for (const auto& entry : entries) total += outside(entry);
        return total;
    }
    void directory(Bytes& out, const std::vector<Entry>& entries) const {
        const auto start = static_cast<std::uint32_t>(out.size());
        // Offsets are absolute within the block, since out already holds the header and any
        // earlier directories. Out-of-line values start just after this directory's link word.
        std::uint32_t data = start + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
        Bytes values;
        append(out, u16(static_cast<std::uint32_t>(entries.size())));
        for (const auto& entry : entries) {
            append(out, u16(entry.tag));
            append(out, u16(entry.type));
            append(out, u32(entry.count));
            if (entry.value.size() > 4) {
                append(out, u32(data + static_cast<std::uint32_t>(values.size())));
                append(values, entry.value);
                // The odd byte pads as outside() reckoned, which keeps the next directory at the
                // offset build computed.
                if (entry.value.size() % 2) values.push_back(0);
            } else {
                Bytes inPlace = entry.value;
                // Short values sit left-aligned in the four-byte field, padded with zeros.
                inPlace.resize(4, 0);
                append(out, inPlace);
            }
        }
        // A zero link ends the directory chain; EXIF and GPS are reached only through pointer
        // entries.
        append(out, u32(0));
        append(out, values);
    }

    Order order_;
};

TEST(ExifProperties, ReadsTheGroupsOfABareBlockInBothByteOrders) {
    // The expected values follow from the entries: 1/250 shows as 0.004r and 28/10 as 2.8r. The
    // latitude 52, 30, 0 shows as 52 + 30/60 = 52.5r. The time 12, 5, 305/10 shows as 12:05:30.50.
    // The character digits 0232 are expected as [2, 3, 2].
    const struct Row {
        const char* group;
        const char* key;
        std::string value;
    } rows[] = {
        {"{TIFF}", "Make", "\"Acme\""},  // the padding of a fixed field goes
        {"{TIFF}", "Orientation", "6"},
        {"{TIFF}", "XResolution", "72r"},
        {"{Exif}", "ExposureTime", "0.004r"},
        {"{Exif}", "FNumber", "2.8r"},
        {"{Exif}", "ISOSpeedRatings", "[200]"},  // a list even of one
        {"{Exif}", "ExifVersion", "[2, 3, 2]"},
        {"{Exif}", "ComponentsConfiguration", "[1, 2, 3, 0]"},
        {"{Exif}", "SubjectDistance", "0r"},  // a zero denominator
        {"{Exif}", "UserComment", "\"Hello\""},
        {"{Exif}", "SubsecTime", "\"25\""},
        {"{Exif}", "FileSource", "3"},
        {"{Exif}", "FocalLenIn35mmFilm", "50"},
        {"{GPS}", "GPSVersion", "[2, 3, 0, 0]"},
        {"{GPS}", "LatitudeRef", "\"N\""},
        {"{GPS}", "Latitude", "52.5r"},
        {"{GPS}", "TimeStamp", "\"12:05:30.50\""},
    };
    for (Order order : {Order::little, Order::big}) {
        SCOPED_TRACE(order == Order::little ? "little endian" : "big endian");
        const ExifBlock block(order);
        // The first eight bytes name the comment's character code. The row expects the trailing
        // spaces after Hello to be dropped.
        const Bytes comment = {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'H', 'e', 'l', 'l', 'o', ' ', ' '};
        const Bytes exif = block.build(
            {block.text(0x010F, "Acme    "), block.shortValue(0x0112, 6), block.rationals(0x011A, {{72, 1}})},
            {block.rationals(0x829A, {{1, 250}}), block.rationals(0x829D, {{28, 10}}), block.shortValue(0x8827, 200),
             block.raw(0x9000, undefined, {'0', '2', '3', '2'}), block.raw(0x9101, undefined, {1, 2, 3, 0}),
             block.rationals(0x9206, {{5, 0}}), block.raw(0x9286, undefined, comment), block.text(0x9290, "25"),
             block.raw(0xA300, undefined, {3}), block.shortValue(0xA405, 50)},
            {block.raw(0x0000, byte, {2, 3, 0, 0}), block.text(0x0001, "N"),
             block.rationals(0x0002, {{52, 1}, {30, 1}, {0, 1}}), block.rationals(0x0007, {{12, 1}, {5, 1}, {305, 10}})});

        // Each block is read bare, and again after an Exif\0\0 prefix. Offsets count from the TIFF
        // header, not the prefix, so the prefixed copy needs no change.
        for (const Bytes& bytes : {exif, [&] {
                 Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
                 prefixed.insert(prefixed.end(), exif.begin(), exif.end());
                 return prefixed;
             }()}) {
            SCOPED_TRACE(bytes.size() == exif.size() ? "bare" : "after Exif\\0\\0");
            const auto found = ExifProperties::fromExifBlock(bytes);
            EXPECT_EQ(found.orientation, 6);
            EXPECT_EQ(found.groups.size(), 3u);  // no {IPTC} or {ExifAux}: empty groups are left out
            for (const auto& row : rows) {
                SCOPED_TRACE(row.key);
                auto group = found.groups.find(row.group);
                ASSERT_NE(group, found.groups.end());
                const auto& keys = *group->second.as<PropertyMap>();
                auto value = keys.find(row.key);
                ASSERT_NE(value, keys.end());
                EXPECT_EQ(written(value->second), row.value);
            }
        }
    }
}

// Whole seconds have no fraction; hundredths never show 60 seconds.
TEST(ExifProperties, TimeStampsShowWholeSecondsBareAndNeverSixty) {
    // Each row gives the GPS time as three rationals: hours and minutes over 1, and the seconds
    // over per. 59994/1000 = 59.994 shows as 59.99, while 59999/1000 rounds to 60.00 and carries
    // into the minute, giving 08:31:00.00.
    const struct {
        std::uint32_t hours, minutes, seconds, per;  // seconds / per
        const char* expected;
    } rows[] = {
        {9, 0, 7, 1, "\"09:00:07\""},
        {8, 30, 59994, 1000, "\"08:30:59.99\""},
        {8, 30, 59999, 1000, "\"08:31:00.00\""},
        {8, 59, 59996, 1000, "\"09:00:00.00\""},
        {23, 59, 59999, 1000, "\"23:59:59.99\""},  // the clock cannot pass the day's end
        {23, 59, 605, 10, "\"23:59:60.50\""},      // a leap second is shown as it comes
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        const ExifBlock block(Order::little);
        // Only Make goes in the first directory and no EXIF directory is built, so the test
        // expects no orientation and no {Exif} group.
        const auto found = ExifProperties::fromExifBlock(block.build(
            {block.text(0x010F, "Acme")}, {}, {block.rationals(0x0007, {{row.hours, 1}, {row.minutes, 1}, {row.seconds, row.per}})}));
        const auto& gps = *found.groups.at("{GPS}").as<PropertyMap>();
        EXPECT_EQ(written(gps.at("TimeStamp")), row.expected);
        EXPECT_FALSE(found.orientation);
        EXPECT_FALSE(found.groups.count("{Exif}"));
    }
}

TEST(ExifProperties, UnreadableMetadataGivesNothing) {
    const ExifBlock block(Order::big);
    const Bytes whole = block.build({block.text(0x010F, "Acme")}, {}, {});
    Bytes pointsOutside = whole;
    // Bytes 4 to 7 hold the big-endian offset 8, so byte 7 is its low byte. Setting it to 0xF0
    // makes the offset 240, while the block is only 32 bytes long.
    pointsOutside[7] = 0xF0;  // the first directory far past the end
    const struct Row {
        const char* name;
        Bytes bytes;
    } rows[] = {
        {"nothing", {}},
        {"shorter than a TIFF header", {'I', 'I', 42, 0, 8, 0, 0}},
        {"only the prefix", {'E', 'x', 'i', 'f', 0, 0}},
        {"not TIFF", TestSupport::bytes("just some words, no header")},
        {"a directory past the end", pointsOutside},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto fromBlock = ExifProperties::fromExifBlock(row.bytes);
        EXPECT_TRUE(fromBlock.groups.empty());
        EXPECT_FALSE(fromBlock.orientation);
        // fromBytes, given the same bytes as a whole file, is expected to find nothing either.
        auto fromFile = ExifProperties::fromBytes(row.bytes);
        EXPECT_TRUE(fromFile.groups.empty());
        EXPECT_FALSE(fromFile.orientation);
    }
}

TEST(ExifProperties, GathersRepeatedIPTCDatasetsAndWritesDatesCompactly) {
    TestSupport::TemporaryDirectory folder;
    const auto path = folder / "tagged.jpg";
    // The test runs the external convert and exiv2 tools. The first makes an 8 × 8 red JPEG, and
    // the second writes IPTC datasets and an EXIF orientation into it.
    TestSupport::run("convert -size 8x8 xc:red " + TestSupport::quoted(path));
    // Keywords is added twice, and the test expects both datasets gathered into one list in order.
    // The date and time are expected back without their dashes and colons.
    TestSupport::run("exiv2 -M'add Iptc.Application2.Keywords beach' -M'add Iptc.Application2.Keywords dusk' "
                     "-M'set Iptc.Application2.DateCreated 2024-01-31' "
                     "-M'set Iptc.Application2.TimeCreated 12:20:05-02:30' -M'set Iptc.Application2.City Lyon' "
                     "-M'set Exif.Image.Orientation 3' " +
                     TestSupport::quoted(path));
    const auto found = ExifProperties::fromBytes(TestSupport::readBytes(path));
    EXPECT_EQ(found.orientation, 3);
    ASSERT_TRUE(found.groups.count("{IPTC}"));
    const auto& iptc = *found.groups.at("{IPTC}").as<PropertyMap>();
    const struct Row {
        const char* key;
        std::string value;
    } rows[] = {
        {"Keywords", "[\"beach\", \"dusk\"]"},
        {"DateCreated", "\"20240131\""},
        {"TimeCreated", "\"122005-0230\""},
        {"City", "\"Lyon\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        ASSERT_TRUE(iptc.count(row.key));
        EXPECT_EQ(written(iptc.at(row.key)), row.value);
    }
}

}  // namespace
