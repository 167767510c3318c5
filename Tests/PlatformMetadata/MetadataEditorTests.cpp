// The metadata editor: values set by image-property key read back in the form the property map
// holds them after a write and a fresh read, the values and paths it refuses, the formats it will
// not hand to exiv2, and texts compared as canonically equivalent Unicode.
#include "Platform/Metadata/CanonicalText.hpp"
#include "Platform/Metadata/MetadataEditor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using MetadataEditor::Editor;
using MetadataEditor::Value;

// A small picture made by ImageMagick in the format of the extension.
Bytes picture(const std::string& extension) {
    // The process id in the file name keeps test processes running at the same time from writing
    // to the same temporary file.
    const auto path = std::filesystem::temp_directory_path() / ("metadata-editor-" + std::to_string(::getpid()) + "." + extension);
    const std::string command = "convert -size 32x24 gradient:red-blue '" + path.string() + "'";
    // When convert exits non-zero, an empty vector comes back with no message, so the failure
    // shows up only in the caller's checks.
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses stop this line from being read as a function declaration. The braced
    // second argument is a default (end-of-stream) iterator, so the whole file is read.
    Bytes bytes((std::istreambuf_iterator<char>(file)), {});
    // The temporary file is removed once it has been read, so only the bytes outlive the call.
    std::filesystem::remove(path);
    return bytes;
}

// Writes the editor out and opens the written bytes again, so the checks see what survives a round
// trip and not the editor's in-memory state. EXPECT is used here instead of ASSERT because gtest's
// ASSERT macros work only in functions that return void.
Editor reopened(Editor& editor) {
    auto written = editor.write();
    // The error's description is printed only when the write fails.
    EXPECT_TRUE(written) << written.error().description();
    auto again = Editor::open(*written);
    EXPECT_TRUE(again);
    return std::move(again.value());
}

// Each row pairs a value as set with the form it reads back in. IPTC dates and times come back as
// compact digits: 2024-01-02 becomes 20240102, and 12:30:45+02:00 becomes 123045+0200. Whole
// numbers set as doubles for TIFF Orientation and GPS AltitudeRef come back as int64.
TEST(MetadataEditor, ValuesReadBackAsThePropertyMapHoldsThem) {
    struct Row {
        const char* group;
        const char* name;
        Value value;
        PropertyValue expected;
    } rows[] = {
        {"{IPTC}", "Keywords", std::vector<std::string>{"a", "b"}, PropertyArray{"a", "b"}},
        {"{IPTC}", "Caption/Abstract", std::string("Ünïcode caption"), "Ünïcode caption"},
        {"{IPTC}", "StarRating", 3.0, 3.0},
        {"{IPTC}", "DateCreated", std::string("2024-01-02"), "20240102"},
        {"{IPTC}", "TimeCreated", std::string("12:30:45+02:00"), "123045+0200"},
        {"{Exif}", "DateTimeOriginal", std::string("2024:01:02 12:30:45"), "2024:01:02 12:30:45"},
        {"{Exif}", "UserComment", std::string("a comment"), "a comment"},
        {"{TIFF}", "Orientation", 6.0, std::int64_t{6}},
        {"{GPS}", "Latitude", 51.477928, 51.477928},
        {"{GPS}", "Altitude", 45.25, 45.25},
        {"{GPS}", "AltitudeRef", 1.0, std::int64_t{1}},
        {"{GPS}", "TimeStamp", std::string("08:15:30"), "08:15:30"},
    };
    // A JPEG is used because one file can carry the IPTC, EXIF, TIFF and GPS groups together.
    auto editor = Editor::open(picture("jpg"));
    ASSERT_TRUE(editor);
    // Every row is set before one single write and reopen, so each value must survive next to all
    // the others.
    for (const auto& row : rows) EXPECT_TRUE(editor->setProperty(row.group, row.name, row.value)) << row.name;
    Editor written = reopened(*editor);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = written.property(row.group, row.name);
        ASSERT_TRUE(value);
        // Numbers are compared within 1e-7 whatever type holds them. So int64 6 matches 6.0, and
        // 51.477928 may come back slightly rounded by the stored form.
        double number = 0, expected = 0;
        // number() succeeds only for numeric expectations and fills expected. Arrays and texts
        // fall through to the branches below.
        if (row.expected.number(expected)) {
            ASSERT_TRUE(value->number(number));
            EXPECT_NEAR(number, expected, 1e-7);
        } else if (auto list = row.expected.as<PropertyArray>()) {
            ASSERT_TRUE(value->as<PropertyArray>());
            ASSERT_EQ(value->as<PropertyArray>()->size(), list->size());
            for (std::size_t i = 0; i < list->size(); ++i)
                EXPECT_EQ(*(*value->as<PropertyArray>())[i].as<std::string>(), *(*list)[i].as<std::string>());
        } else {
            ASSERT_TRUE(value->as<std::string>());
            EXPECT_EQ(*value->as<std::string>(), *row.expected.as<std::string>());
        }
    }
    // Keywords are mirrored in XMP, where a file without IPTC keeps them.
    auto mirror = written.matchingTag("{IPTC}", "Keywords");
    ASSERT_TRUE(mirror);
    // matchingTag yields a variant, which must hold the string list in the order it was set.
    EXPECT_EQ(std::get<std::vector<std::string>>(*mirror), (std::vector<std::string>{"a", "b"}));

    // Every row is removed, and the editor is then written and reopened, so removals are checked
    // after a round trip as well. The results of removeProperty are not checked.
    for (const auto& row : rows) written.removeProperty(row.group, row.name);
    Editor cleared = reopened(written);
    for (const auto& row : rows) EXPECT_FALSE(cleared.property(row.group, row.name)) << row.name;
}

// Each row must be refused. The rows cover unknown names or groups, a value of the wrong type or
// count, and a value outside its key's range or calendar (month 13, hour 25, a NaN second, and 29
// February in the common year 2023).
TEST(MetadataEditor, RefusesValuesThatDoNotFitAndPropertiesItDoesNotPlace) {
    struct Row {
        const char* name;
        const char* group;
        const char* property;
        Value value;
    } rows[] = {
        {"unknown property", "{Exif}", "NoSuchThing", std::string("x")},
        {"unknown group", "{Nope}", "Keywords", std::string("x")},
        {"text for degrees", "{GPS}", "Latitude", std::string("north")},
        {"negative degrees", "{GPS}", "Latitude", -3.0},
        {"two texts for one", "{IPTC}", "Caption/Abstract", std::vector<std::string>{"a", "b"}},
        {"fractional orientation", "{TIFF}", "Orientation", 2.5},
        {"orientation past a short", "{TIFF}", "Orientation", 70000.0},
        {"a date that is none", "{IPTC}", "DateCreated", std::string("2024-13-01")},
        {"a clock past midnight", "{GPS}", "TimeStamp", std::string("25:00:00")},
        {"a clock of no number", "{GPS}", "TimeStamp", std::string("12:30:nan")},
        // Values the forms would hold but the keys do not take.
        {"orientation 0", "{TIFF}", "Orientation", 0.0},
        {"orientation 9", "{TIFF}", "Orientation", 9.0},
        {"a rating of 7", "{IPTC}", "StarRating", 7.0},
        {"a rating of -2", "{IPTC}", "StarRating", -2.0},
        {"a rating of 2.5", "{IPTC}", "StarRating", 2.5},
        {"a latitude past the pole", "{GPS}", "Latitude", 90.5},
        {"a longitude past 180", "{GPS}", "Longitude", 180.5},
        {"a hemisphere of X", "{GPS}", "LatitudeRef", std::string("X")},
        {"an altitude reference of 2", "{GPS}", "AltitudeRef", 2.0},
        {"a zone of banana", "{Exif}", "OffsetTime", std::string("banana")},
        {"a capture time of yesterday", "{Exif}", "DateTimeOriginal", std::string("yesterday")},
        {"a 29 February of a common year", "{IPTC}", "DateCreated", std::string("20230229")},
    };
    auto editor = Editor::open(picture("jpg"));
    ASSERT_TRUE(editor);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // setProperty returns false for every row. The editor is kept and reused for all of them.
        EXPECT_FALSE(editor->setProperty(row.group, row.property, row.value));
    }
    // A refused value leaves no half of itself behind.
    Editor written = reopened(*editor);
    // Orientation was refused four times above (2.5, 70000, 0 and 9); after a write and reopen it
    // must still be absent.
    EXPECT_FALSE(written.property("{TIFF}", "Orientation"));
}

// WebP is used for XMP paths. The accepted paths are a known prefix, a colon and a name. A bare
// name, an empty prefix or name, an unknown prefix and an array index are refused.
TEST(MetadataEditor, XmpPathsSetReadBackAndRemove) {
    auto editor = Editor::open(picture("webp"));
    ASSERT_TRUE(editor);
    struct Row {
        const char* path;
        bool accepted;
    } rows[] = {
        {"xmp:Label", true},  {"photoshop:Headline", true}, {"Iptc4xmpCore:Location", true}, {"dc:title", true},
        {"nope:Thing", false}, {"xmp:", false},             {":Label", false},              {"xmp:Rating[1]", false},
        {"Label", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Each value is built from its own path, so a value read back under the wrong path would
        // not match.
        EXPECT_EQ(editor->setPath(row.path, std::string("value of ") + row.path), row.accepted);
    }
    Editor written = reopened(*editor);
    for (const auto& row : rows) {
        if (!row.accepted) continue;
        SCOPED_TRACE(row.path);
        // value_or("") turns a missing value into a mismatch instead of a dereference of an empty
        // result.
        EXPECT_EQ(written.textAtPath(row.path).value_or(""), std::string("value of ") + row.path);
        EXPECT_TRUE(written.hasPath(row.path));
        // Removing inside the loop leaves no accepted path by the time of the next write.
        written.removePath(row.path);
    }
    // With no XMP property left, none survives in the WebP file either.
    Editor cleared = reopened(written);
    // Refused paths are checked too; they were never set, so they must be absent as well.
    for (const auto& row : rows) EXPECT_FALSE(cleared.hasPath(row.path)) << row.path;
}

TEST(MetadataEditor, OnlyJpegPngTiffAndWebpAreHandedToExiv2) {
    // isWritable decides from the bytes alone, so ImageMagick's output in each of the four formats
    // must pass.
    for (const char* extension : {"jpg", "png", "tif", "webp"}) EXPECT_TRUE(MetadataEditor::isWritable(picture(extension))) << extension;
    const Bytes heif = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
    EXPECT_FALSE(MetadataEditor::isWritable(heif));
    EXPECT_FALSE(MetadataEditor::isWritable(picture("gif")));
    EXPECT_FALSE(MetadataEditor::isWritable({}));
    // open refuses a format that isWritable rejects, and the refusal carries this exact
    // description.
    auto refused = Editor::open(heif);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "this format can't be rewritten");
}

TEST(MetadataEditor, AnXmpPacketPastTheCapIsNotHandedToExiv2) {
    Bytes bytes = picture("png");
    ASSERT_FALSE(bytes.empty());
    // The packet is the xmpmeta start tag followed by maxXmpPacketBytes spaces, so it is longer
    // than the cap by the length of that tag.
    const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + std::string(MetadataEditor::maxXmpPacketBytes, ' ');
    Bytes withPacket = bytes;
    withPacket.insert(withPacket.end(), packet.begin(), packet.end());
    auto refused = Editor::open(withPacket);
    ASSERT_FALSE(refused);
    // The description gives the packet's full size and names 1048576 as the cap.
    EXPECT_EQ(refused.error().description(),
              "the file's XMP packet is " + std::to_string(packet.size()) + " bytes, more than 1048576");
    // At the cap exactly, it is read.
    Bytes atCap = bytes;
    // Only the first maxXmpPacketBytes bytes of the same packet are appended, a packet exactly at
    // the cap, and open accepts it. So the limit includes the cap itself.
    atCap.insert(atCap.end(), packet.begin(), packet.begin() + MetadataEditor::maxXmpPacketBytes);
    EXPECT_TRUE(Editor::open(atCap));
}

TEST(CanonicalText, ComparesCanonicallyEquivalentTexts) {
    struct Row {
        const char* name;
        std::string a, b;
        bool equal;
    } rows[] = {
        {"same bytes", "abc", "abc", true},
        {"composed and decomposed", "caf\xC3\xA9", "cafe\xCC\x81", true},
        {"different letters", "cafe", "caf\xC3\xA9", false},
        {"ill-formed is compared byte for byte", "a\xFF", "a\xFE", false},
        {"empty", "", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // equal treats canonically equivalent encodings of one text as equal. Bytes that are not
        // well-formed UTF-8 are compared byte for byte, and two empty texts are equal.
        EXPECT_EQ(CanonicalText::equal(row.a, row.b), row.equal);
    }
}

}  // namespace
