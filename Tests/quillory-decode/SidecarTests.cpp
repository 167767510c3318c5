// XMP sidecars: reading files, the properties taken from a packet, the pure text readers, and the
// merge over a property map.
#include "Metadata/Sidecar.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A view over the string's bytes, not a copy, so the string must outlive the span. The temporary
// packet built in parsed lives until the end of that full expression, which covers the
// Sidecar::parse call.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A packet with one description holding `body`, every namespace of the reader declared under its
// usual prefix.
std::string packet(const std::string& body, const std::string& attributes = "") {
    // attributes lands inside the Description start tag after the namespace declarations, so
    // properties can also be tested in attribute form; body becomes the description's content.
    return R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about=""
  xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
  xmlns:lr="http://ns.adobe.com/lightroom/1.0/" xmlns:xmpRights="http://ns.adobe.com/xap/1.0/rights/"
  xmlns:Iptc4xmpCore="http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/" xmlns:exif="http://ns.adobe.com/exif/1.0/"
  xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
  xmlns:darktable="http://darktable.sf.net/" )" +
           attributes + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

std::string element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// kind names the RDF container (Bag, Seq or Alt) and each item becomes one rdf:li. Items are
// inserted raw, so an item may itself hold nested markup.
std::string array(const std::string& name, const std::string& kind, const std::vector<std::string>& items) {
    std::string body = "<" + name + "><rdf:" + kind + ">";
    for (const auto& item : items) body += "<rdf:li>" + item + "</rdf:li>";
    return body + "</rdf:" + kind + "></" + name + ">";
}

// On a parse failure the expectation fails and an empty Parsed is returned, so later checks report
// absent fields instead of throwing.
Sidecar::Parsed parsed(const std::string& body, const std::string& attributes = "") {
    auto result = Sidecar::parse(bytesOf(packet(body, attributes)));
    EXPECT_TRUE(result.has_value());
    return result.value_or(Sidecar::Parsed{});
}

std::string repeated(const std::string& unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

class SidecarFiles : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& contents) { return folder_.write(name, contents); }
    // Gives the error's description, or the marker "(read)" on success, so a comparison with an
    // expected message reads clearly when the read unexpectedly works.
    static std::string failure(const Result<Sidecar::Parsed, Sidecar::Error>& outcome) {
        return outcome ? "(read)" : outcome.error().description();
    }

    TestSupport::TemporaryDirectory folder_;
    // Must stay declared after folder_: members initialise in declaration order, and above it this
    // would ask a folder that does not yet exist for its path.
    const fs::path directory_ = folder_.path();
};

TEST_F(SidecarFiles, reportsEachWayAFileCannotBeRead) {
    fs::path empty = write("empty.xmp", "");
    fs::path words = write("words.xmp", "these are notes, not metadata\n");
    fs::path wrapperOnly = write("wrapper.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    fs::create_directory(directory_ / "folder.xmp");
    struct Row {
        const char* name;
        std::string path;
        std::string message;
    } rows[] = {
        {"relative", "photos/picture.xmp", "the sidecar path is not absolute"},
        {"empty path", "", "the sidecar path is not absolute"},
        {"NUL inside", empty.string() + std::string("\0.jpg", 5), "the sidecar could not be read: Invalid argument"},
        {"missing", (directory_ / "missing.xmp").string(), "the sidecar could not be read: No such file or directory"},
        {"directory", (directory_ / "folder.xmp").string(), "the sidecar is not a regular file"},
        {"empty file", empty.string(), "the sidecar is not readable XMP"},
        {"plain text", words.string(), "the sidecar is not readable XMP"},
        {"no RDF", wrapperOnly.string(), "the sidecar is not readable XMP"},
    };
    // Relative and empty paths are refused as not absolute. The NUL row needs the length-taking
    // string constructor, since a NUL in a plain literal would end it. Empty, plain-text and
    // RDF-less files open but are not readable XMP, while a directory is refused as not a regular
    // file.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failure(Sidecar::read(row.path)), row.message);
    }
}

TEST_F(SidecarFiles, readsUpToThirtyTwoMebibytesAndNoMore) {
    std::string body = packet(element("xmp:Rating", "3"));
    // XMP packets carry white-space padding, so a packet of exactly the cap is a real case.
    std::string atCap = body + std::string(Sidecar::maxSidecarBytes - body.size(), ' ');
    fs::path exact = write("exact.xmp", atCap);
    fs::path over = write("over.xmp", atCap + " ");
    // 33554432 bytes is 32 x 1024 x 1024, the 32 MB named in the refusal; the over file is one
    // byte longer.
    ASSERT_EQ(fs::file_size(exact), 33554432u);

    auto read = Sidecar::read(exact);
    ASSERT_TRUE(read.ok()) << failure(read);
    // The trailing padding does not stop the rating inside from being read.
    EXPECT_EQ(read->marks.rating, 3);
    EXPECT_EQ(failure(Sidecar::read(over)), "the sidecar is larger than 32 MB");

    // A link is followed to the file it names.
    fs::path link = directory_ / "link.xmp";
    fs::create_symlink(exact, link);
    EXPECT_TRUE(Sidecar::read(link).ok());
}

TEST_F(SidecarFiles, readsAndMergesASidecarWrittenByAPeerTool) {
    // command -v exits nonzero when exiftool is absent, so the test is skipped rather than failed.
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
    fs::path path = directory_ / "peer.xmp";
    std::string command = "exiftool -q -o '" + path.string() +
                          "' '-XMP-dc:Description=Evening at the harbour' -XMP-dc:Subject=harbour"
                          " -XMP-dc:Subject=boats -XMP-xmp:Rating=4 -XMP-xmp:Label=Red"
                          " '-XMP-photoshop:DateCreated=2021:07:04 18:30:15+02:00'"
                          " '-XMP-exif:GPSLatitude=48.8566 N' '-XMP-exif:GPSLongitude=2.3522 W'"
                          " -XMP-tiff:Orientation#=6";
    // The # suffix makes exiftool write the orientation as the plain number 6 instead of
    // converting it from a name.
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto outcome = Sidecar::read(path);
    ASSERT_TRUE(outcome.ok()) << failure(outcome);
    const auto& sidecar = outcome.value();
    EXPECT_EQ(sidecar.marks.rating, 4);
    EXPECT_EQ(sidecar.marks.label, "Red");
    EXPECT_FALSE(sidecar.marks.reject.has_value());

    // The file map brings a city, an old keyword, and an EXIF clock and zone that the sidecar must
    // keep or override.
    PropertyMap file{{"PixelWidth", 4000},
                     {"{IPTC}", PropertyMap{{"City", "Paris"}, {"Keywords", PropertyArray{"old"}}}},
                     {"{Exif}", PropertyMap{{"DateTimeOriginal", "2020:01:01 00:00:00"}, {"OffsetTimeOriginal", "-05:00"}}}};
    PropertyMap merged = Sidecar::merge(sidecar.fields, file, Sidecar::Orientation::write);
    const auto& iptc = *merged.at("{IPTC}").as<PropertyMap>();
    EXPECT_EQ(*iptc.at("Caption/Abstract").as<std::string>(), "Evening at the harbour");
    // The sidecar has no city, so the file's Paris survives the merge.
    EXPECT_EQ(*iptc.at("City").as<std::string>(), "Paris");
    const auto& keywords = *iptc.at("Keywords").as<PropertyArray>();
    // The sidecar's two subjects replace the file's single old keyword instead of adding to it.
    ASSERT_EQ(keywords.size(), 2u);
    EXPECT_EQ(*keywords[1].as<std::string>(), "boats");
    const auto& exif = *merged.at("{Exif}").as<PropertyMap>();
    EXPECT_EQ(*exif.at("DateTimeOriginal").as<std::string>(), "2021:07:04 18:30:15");
    // The sidecar date wins over the file's clock and -05:00 zone, and is written in EXIF's colon
    // form.
    EXPECT_EQ(*exif.at("OffsetTimeOriginal").as<std::string>(), "+02:00");
    const auto& gps = *merged.at("{GPS}").as<PropertyMap>();
    EXPECT_NEAR(*gps.at("Latitude").as<double>(), 48.8566, 1e-4);
    // Coordinates stay positive and the hemisphere lives only in the Ref text, so the W longitude
    // is still 2.3522.
    EXPECT_EQ(*gps.at("LatitudeRef").as<std::string>(), "N");
    EXPECT_NEAR(*gps.at("Longitude").as<double>(), 2.3522, 1e-4);
    EXPECT_EQ(*gps.at("LongitudeRef").as<std::string>(), "W");
    EXPECT_EQ(*merged.at("Orientation").as<std::int64_t>(), 6);
    EXPECT_EQ(*merged.at("PixelWidth").as<std::int64_t>(), 4000);
}

TEST(Sidecar, takesTextsFromTheFirstUsableValue) {
    auto sidecar = parsed(
        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Sunset</rdf:li><rdf:li xml:lang=\"fr\">Soir</rdf:li>"
        "</rdf:Alt></dc:title>" +
        array("dc:description", "Alt", {" \n "}) + element("photoshop:Headline", "  kept as written  ") +
        array("dc:rights", "Alt", {"", "<rdf:Bag><rdf:li>nested</rdf:li></rdf:Bag>", "© Someone"}) +
        "<photoshop:City rdf:parseType=\"Resource\"><photoshop:Name>x</photoshop:Name></photoshop:City>" +
        element("photoshop:State", "\xE3\x80\x80") + element("photoshop:Country", "Norway") +
        element("xmpRights:UsageTerms", "No reuse") + element("Iptc4xmpCore:Location", "Harbour") +
        element("photoshop:Credit", "Agency"));
    const auto& fields = sidecar.fields;
    // The x-default alternative comes first and is taken; the French one is not used.
    EXPECT_EQ(fields.title, "Sunset");
    EXPECT_FALSE(fields.caption.has_value());  // its only item is blank
    // Blankness decides whether a text is absent, but a text that is not blank keeps its
    // surrounding spaces.
    EXPECT_EQ(fields.headline, "  kept as written  ");
    // The empty item and the nested Bag are skipped, so the third item is the first usable one.
    EXPECT_EQ(fields.rights, "© Someone");
    EXPECT_FALSE(fields.city.has_value());   // a structure
    EXPECT_FALSE(fields.state.has_value());  // an ideographic space is blank too
    EXPECT_EQ(fields.country, "Norway");
    EXPECT_EQ(fields.usageTerms, "No reuse");
    EXPECT_EQ(fields.sublocation, "Harbour");
    EXPECT_EQ(fields.credit, "Agency");
}

TEST(Sidecar, cutsTextsByCharactersNotBytes) {
    // "e" and a combining acute accent: one character of two code points and three bytes.
    std::string accented = repeated("e\xCC\x81", 40000);
    auto sidecar = parsed(element("dc:description", accented) +
                          array("dc:subject", "Bag", {repeated("k", 2000), "short"}));
    ASSERT_TRUE(sidecar.fields.caption.has_value());
    // 40000 three-byte characters are cut to 32768 characters, which is 98304 bytes; a cut by
    // bytes could split a character.
    EXPECT_EQ(sidecar.fields.caption->size(), 32768u * 3);
    ASSERT_TRUE(sidecar.fields.keywords.has_value());
    // The 2000-character keyword is cut to 1024, and the short keyword after it is unaffected.
    EXPECT_EQ(sidecar.fields.keywords->at(0).size(), 1024u);
    EXPECT_EQ(sidecar.fields.keywords->at(1), "short");
}

TEST(Sidecar, readsListsUpToTheirLimits) {
    std::vector<std::string> many, creators;
    for (int i = 0; i < 1500; ++i) many.push_back("k" + std::to_string(i));
    // Every odd index is a single space, which leaves 75 named creators among the 150.
    for (int i = 0; i < 150; ++i) creators.push_back(i % 2 ? " " : "c" + std::to_string(i));
    auto sidecar = parsed(array("dc:subject", "Bag", many) + array("dc:creator", "Seq", creators));
    ASSERT_TRUE(sidecar.fields.keywords.has_value());
    // The first 1000 of the 1500 keywords are kept in order, ending at k999.
    EXPECT_EQ(sidecar.fields.keywords->size(), 1000u);
    EXPECT_EQ(sidecar.fields.keywords->back(), "k999");
    ASSERT_TRUE(sidecar.fields.creators.has_value());
    EXPECT_EQ(sidecar.fields.creators->size(), 75u);  // blank entries do not count

    auto single = parsed(element("dc:subject", "one keyword"));
    // A subject written as plain text rather than a Bag still reads as a one-item list.
    EXPECT_EQ(single.fields.keywords, std::vector<std::string>{"one keyword"});
}

TEST(Sidecar, fallsBackToTheLeavesOfHierarchicalKeywords) {
    auto sidecar = parsed(array("dc:subject", "Bag", {" ", ""}) +
                          array("lr:hierarchicalSubject", "Bag",
                                {"Places|Europe|Paris", "Places|Europe|Paris", "People|", "Animals| ", "||"}));
    // Every subject is blank, so the hierarchical leaves are used. The repeated Paris path gives a
    // single Paris and People| gives People, while Animals| with a blank leaf and the all-empty ||
    // give nothing.
    EXPECT_EQ(sidecar.fields.keywords, (std::vector<std::string>{"Paris", "People"}));

    // Subject keywords, when there are any, win.
    auto both = parsed(element("dc:subject", "flat") + array("lr:hierarchicalSubject", "Bag", {"a|b"}));
    EXPECT_EQ(both.fields.keywords, std::vector<std::string>{"flat"});
}

TEST(Sidecar, readsPropertiesWrittenAsAttributes) {
    // Rating, label and capture arrive as attributes of the description, and the Z suffix becomes
    // the +00:00 offset.
    auto sidecar = parsed("", R"(xmp:Rating="2" exif:DateTimeOriginal="2020:02:29 23:59:59Z" xmp:Label="Blue")");
    EXPECT_EQ(sidecar.marks.rating, 2);
    EXPECT_EQ(sidecar.marks.label, "Blue");
    EXPECT_EQ(sidecar.fields.capture, (Sidecar::Capture{"2020:02:29 23:59:59", "+00:00"}));
}

TEST(Sidecar, matchesNamespacesByTheirURI) {
    // Prefixes do not matter. other is bound to the xmp namespace URI, so it is read as a rating.
    // dc is rebound to an unknown URI, so its Label is not a label.
    std::string body = R"(<other:Rating xmlns:other="http://ns.adobe.com/xap/1.0/">5</other:Rating>
        <dc:Label xmlns:dc="urn:not-dublin-core/">Approved</dc:Label>)";
    auto sidecar = parsed(body);
    EXPECT_EQ(sidecar.marks.rating, 5);
    EXPECT_FALSE(sidecar.marks.label.has_value());
}

TEST(Sidecar, readsTheCaptureTimeWithItsFallback) {
    struct Row {
        const char* name;
        std::string body;
        std::optional<Sidecar::Capture> capture;
    } rows[] = {
        {"created", element("photoshop:DateCreated", "2021-07-04T18:30:15.250+02:00"),
         Sidecar::Capture{"2021:07:04 18:30:15", "+02:00"}},
        {"malformed zone falls to the original",
         element("photoshop:DateCreated", "2021-07-04T18:30:15+2:00") +
             element("exif:DateTimeOriginal", "2021-07-04T18:30:15"),
         Sidecar::Capture{"2021:07:04 18:30:15", std::nullopt}},
        {"date alone falls to nothing", element("photoshop:DateCreated", "2021-07-04"), std::nullopt},
    };
    // A DateCreated with a one-digit zone hour is rejected whole, so the reader falls back to
    // DateTimeOriginal, which has no zone. A DateCreated that is only a date has no fallback here
    // and gives no capture.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parsed(row.body).fields.capture, row.capture);
    }
}

TEST(Sidecar, readsCaptureTexts) {
    struct Row {
        const char* text;
        std::optional<Sidecar::Capture> capture;
    } rows[] = {
        {"2021-07-04T18:30:15.250+02:00", Sidecar::Capture{"2021:07:04 18:30:15", "+02:00"}},
        {"2021-07-04T18:30", Sidecar::Capture{"2021:07:04 18:30:00", std::nullopt}},
        {"2021-07-04T18:30Z", Sidecar::Capture{"2021:07:04 18:30:00", "+00:00"}},
        {" \t2021:07:04 18:30:15 ", Sidecar::Capture{"2021:07:04 18:30:15", std::nullopt}},
        {"2021-07-04T18:30:15-0530", Sidecar::Capture{"2021:07:04 18:30:15", "-05:30"}},
        {"2021-07-04T18:30:15.", Sidecar::Capture{"2021:07:04 18:30:15", std::nullopt}},
        {"2024-02-29T00:00:00", Sidecar::Capture{"2024:02:29 00:00:00", std::nullopt}},
        {"2021-07-04", std::nullopt},
        {"2021-07-04T18:30:15+2:00", std::nullopt},
        {"2021-07-04T18:30:1", std::nullopt},
        {"2021-07:04T18:30:15", std::nullopt},
        {"2023-02-29T10:00:00", std::nullopt},
        {"2021-07-04T24:00:00", std::nullopt},
        {"0099-07-04T10:00:00", std::nullopt},
        {"2021-07-04T18:30:15 Europe/Oslo", std::nullopt},
    };
    // Fractional seconds are dropped, missing seconds become :00, Z and -0530 become +00:00 and
    // -05:30, and surrounding white space is trimmed. Refused: a missing time, a one-digit second
    // or zone hour, mixed date separators, 29 February outside a leap year, hour 24, year 0099 and
    // a named zone.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Sidecar::capture(row.text), row.capture);
    }
}

TEST(Sidecar, readsCoordinates) {
    struct Row {
        const char* text;
        double limit;
        const char* refs;
        std::optional<double> degrees;
        char ref;
    } rows[] = {
        {"48,51.4N", 90, "NS", 48.85667, 'N'},
        {"48,51,24s", 90, "NS", 48.85667, 'S'},
        {" 2 , 21.132 W\t", 180, "EW", 2.3522, 'W'},
        {"90N", 90, "NS", 90, 'N'},
        {"180,0E", 180, "EW", 180, 'E'},
        {"91,0.0N", 90, "NS", std::nullopt, 0},
        {"48,61.0N", 90, "NS", std::nullopt, 0},
        {"48,51,60N", 90, "NS", std::nullopt, 0},
        {"-48,51.4N", 90, "NS", std::nullopt, 0},
        {"48,51.4X", 90, "NS", std::nullopt, 0},
        {"48,51.4E", 90, "NS", std::nullopt, 0},
        {"48.85", 90, "NS", std::nullopt, 0},
        {"1,2,3,4N", 90, "NS", std::nullopt, 0},
        {"48,,1N", 90, "NS", std::nullopt, 0},
        {"N", 90, "NS", std::nullopt, 0},
        {"inf,0N", 90, "NS", std::nullopt, 0},
    };
    // Degrees, minutes and optional seconds add up: 48 + 51.4/60 and 48 + 51/60 + 24/3600 both
    // give 48.85667. A value equal to the limit passes but 91 does not. Minutes of 61, seconds of
    // 60, a sign, a letter outside refs, no letter, a fourth part, an empty part and an infinity
    // are all refused. Lowercase s reads as S.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto found = Sidecar::coordinate(row.text, row.limit, row.refs);
        ASSERT_EQ(found.has_value(), row.degrees.has_value());
        if (!found) continue;
        EXPECT_NEAR(found->degrees, *row.degrees, 5e-6);
        EXPECT_EQ(found->ref, row.ref);
    }

    // A location needs both coordinates.
    auto half = parsed(element("exif:GPSLatitude", "48,51.4N") + element("exif:GPSLongitude", "2,21.1X"));
    EXPECT_FALSE(half.fields.location.has_value());
}

TEST(Sidecar, readsWholeNumbers) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> integral;
        std::optional<std::int64_t> orientation;
    } rows[] = {
        {"6", 6, 6},       {" +6\t", 6, 6},   {"-1", -1, std::nullopt}, {"3.0", 3, std::nullopt},
        {"-1.0", -1, std::nullopt}, {"2.5", std::nullopt, std::nullopt}, {"1000.0", std::nullopt, std::nullopt},
        {"1e2", 100, std::nullopt}, {"9", 9, std::nullopt}, {"0", 0, std::nullopt},
        {"six", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt}, {"nan", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // integral accepts a sign, padding, whole-valued decimals and exponents, and refuses
        // fractions, overflow, nan and also 1000.0. orientation takes only 1 through 8, and even
        // 3.0 gives nothing although it is whole.
        EXPECT_EQ(Sidecar::integral(row.text), row.integral);
        EXPECT_EQ(Sidecar::orientation(row.text), row.orientation);
    }
}

TEST(Sidecar, readsRatingsAndLabels) {
    struct Row {
        const char* name;
        std::string body;
        std::optional<std::int64_t> rating;
        bool reject;
        std::optional<std::string> label;
    } rows[] = {
        {"five", element("xmp:Rating", "5"), 5, false, std::nullopt},
        {"rejected", element("xmp:Rating", "-1"), std::nullopt, true, std::nullopt},
        {"zero", element("xmp:Rating", "0"), std::nullopt, false, std::nullopt},
        {"six", element("xmp:Rating", "6"), std::nullopt, false, std::nullopt},
        {"half", element("xmp:Rating", "2.5"), std::nullopt, false, std::nullopt},
        {"whole float", element("xmp:Rating", "3.0"), 3, false, std::nullopt},
        {"label wins", element("xmp:Label", "Approved") + array("darktable:colorlabels", "Seq", {"2"}),
         std::nullopt, false, "Approved"},
        {"colour labels", array("darktable:colorlabels", "Seq", {"7", "x", " 2 ", "0"}), std::nullopt, false,
         "Green"},
        {"no usable colour", array("darktable:colorlabels", "Seq", {"5", "-1"}), std::nullopt, false, std::nullopt},
    };
    // A rating of -1 becomes reject with no rating, 0, 6 and 2.5 give neither, and 3.0 counts as
    // 3. An xmp:Label beats colour labels; otherwise the first usable colour entry counts,
    // skipping 7 and x before the padded 2 gives Green.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto marks = parsed(row.body).marks;
        EXPECT_EQ(marks.rating, row.rating);
        EXPECT_EQ(marks.reject.value_or(false), row.reject);
        // reject is either absent or true; a stored false would fail here.
        EXPECT_NE(marks.reject, std::optional<bool>(false));
        EXPECT_EQ(marks.label, row.label);
    }
}

TEST(Sidecar, readsTheOrientationAndLeavesEverythingElseAbsent) {
    EXPECT_EQ(parsed(element("tiff:Orientation", "6")).fields.orientation, 6);
    // 9 and 0 lie outside the eight orientations, and six is not a number.
    for (const char* bad : {"9", "0", "six"}) EXPECT_FALSE(parsed(element("tiff:Orientation", bad)).fields.orientation);

    auto nothing = parsed(element("xmp:CreatorTool", "Editor"));
    PropertyMap before{{"PixelWidth", 10}};
    // A packet with only an unread property yields no fields, so merge leaves the file map at its
    // single entry.
    EXPECT_EQ(Sidecar::merge(nothing.fields, before, Sidecar::Orientation::write).size(), 1u);
    EXPECT_FALSE(nothing.marks.rating || nothing.marks.reject || nothing.marks.label);
}

// ---- Merging ----

const PropertyMap& group(const PropertyMap& map, const std::string& key) {
    // A missing key or a value that is not a map resolves to one shared empty map, so checks fail
    // by value instead of throwing from at.
    static const PropertyMap none;
    auto found = map.find(key);
    if (found == map.end() || !found->second.as<PropertyMap>()) return none;
    return *found->second.as<PropertyMap>();
}

std::optional<std::string> textAt(const PropertyMap& map, const std::string& key) {
    auto found = map.find(key);
    // Gives nothing when the key is missing or holds something other than text.
    if (found == map.end() || !found->second.as<std::string>()) return std::nullopt;
    return *found->second.as<std::string>();
}

TEST(SidecarMerge, writesGroupsWithoutDisturbingTheRest) {
    Sidecar::Fields keywordsOnly;
    keywordsOnly.keywords = std::vector<std::string>{"sea"};
    PropertyMap file{{"{IPTC}", PropertyMap{{"Keywords", PropertyArray{"old"}}, {"City", "Oslo"}}},
                     {"{TIFF}", "not a map"}};
    PropertyMap merged = Sidecar::merge(keywordsOnly, file, Sidecar::Orientation::write);
    const auto& iptc = group(merged, "{IPTC}");
    EXPECT_EQ(textAt(iptc, "City"), "Oslo");
    // The sidecar's single keyword replaces the file's list, while the file's City is kept.
    ASSERT_EQ(iptc.at("Keywords").as<PropertyArray>()->size(), 1u);
    EXPECT_EQ(*iptc.at("Keywords").as<PropertyArray>()->at(0).as<std::string>(), "sea");
    EXPECT_TRUE(merged.at("{TIFF}").as<std::string>());  // untouched: no orientation to write
    // With no capture and no location, merge creates no {Exif} or {GPS} group.
    EXPECT_EQ(merged.count("{Exif}") + merged.count("{GPS}"), 0u);

    Sidecar::Fields credits;
    credits.caption = "c";
    credits.state = "s";
    credits.country = "n";
    credits.usageTerms = "u";
    credits.sublocation = "l";
    credits.creators = std::vector<std::string>{"a", "b"};
    // An {IPTC} entry holding a number is replaced by a fresh group with exactly the six fields
    // that were set.
    PropertyMap fresh = Sidecar::merge(credits, PropertyMap{{"{IPTC}", 7}}, Sidecar::Orientation::leave);
    const auto& created = group(fresh, "{IPTC}");
    EXPECT_EQ(created.size(), 6u);
    EXPECT_EQ(textAt(created, "Caption/Abstract"), "c");
    EXPECT_EQ(textAt(created, "Province/State"), "s");
    EXPECT_EQ(textAt(created, "Country/PrimaryLocationName"), "n");
    EXPECT_EQ(textAt(created, "RightsUsageTerms"), "u");
    EXPECT_EQ(textAt(created, "SubLocation"), "l");
    // The creators are written as an array under Byline.
    EXPECT_EQ(created.at("Byline").as<PropertyArray>()->size(), 2u);
}

TEST(SidecarMerge, keepsAZoneOnlyWithItsClock) {
    struct Row {
        const char* name;
        PropertyMap file;
        Sidecar::Capture capture;
        std::optional<std::string> offset;
    } rows[] = {
        {"sidecar zone replaces the file's",
         {{"{Exif}", PropertyMap{{"DateTimeOriginal", "2020:01:01 00:00:00"}, {"OffsetTimeOriginal", "-05:00"}}}},
         {"2021:07:04 18:30:15", "+02:00"},
         "+02:00"},
        {"same clock keeps the file's zone",
         {{"{Exif}", PropertyMap{{"DateTimeOriginal", "2021:07:04 18:30:15"}, {"OffsetTimeOriginal", "-05:00"}}}},
         {"2021:07:04 18:30:15", std::nullopt},
         "-05:00"},
        {"another clock drops it",
         {{"{Exif}", PropertyMap{{"DateTimeOriginal", "2021:07:04 18:30:16"}, {"OffsetTimeOriginal", "-05:00"}}}},
         {"2021:07:04 18:30:15", std::nullopt},
         std::nullopt},
        {"no EXIF group", {}, {"2021:07:04 18:30:15", std::nullopt}, std::nullopt},
        {"no EXIF group, zone given", {}, {"2021:07:04 18:30:15", "+01:00"}, "+01:00"},
    };
    // A sidecar zone always wins. With no zone, the file's zone survives only if its clock equals
    // the sidecar's to the second, and is dropped otherwise. Without an EXIF group, a zone appears
    // only when the sidecar gives one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sidecar::Fields fields;
        fields.capture = row.capture;
        PropertyMap merged = Sidecar::merge(fields, row.file, Sidecar::Orientation::leave);
        const auto& exif = group(merged, "{Exif}");
        EXPECT_EQ(textAt(exif, "DateTimeOriginal"), row.capture.clock);
        EXPECT_EQ(textAt(exif, "OffsetTimeOriginal"), row.offset);
        // The group holds only the clock and, when kept, its zone.
        EXPECT_EQ(exif.size(), row.offset ? 2u : 1u);
    }
}

TEST(SidecarMerge, writesLocationAndOrientationAsNumbers) {
    Sidecar::Fields fields;
    fields.location = Sidecar::Location{48.8566, "N", 2.3522, "E"};
    fields.orientation = 6;
    PropertyMap file{{"Orientation", 1}, {"{TIFF}", PropertyMap{{"Make", "Acme"}}}};

    PropertyMap written = Sidecar::merge(fields, file, Sidecar::Orientation::write);
    // With write, orientation 6 replaces the top-level 1 and is added to {TIFF} beside Make, both
    // as integers.
    EXPECT_EQ(*written.at("Orientation").as<std::int64_t>(), 6);
    EXPECT_EQ(*group(written, "{TIFF}").at("Orientation").as<std::int64_t>(), 6);
    EXPECT_EQ(textAt(group(written, "{TIFF}"), "Make"), "Acme");
    const auto& gps = group(written, "{GPS}");
    // The coordinates are compared exactly because they must pass through as the same doubles,
    // with separate Ref texts.
    EXPECT_EQ(*gps.at("Latitude").as<double>(), 48.8566);
    EXPECT_EQ(textAt(gps, "LatitudeRef"), "N");
    EXPECT_EQ(*gps.at("Longitude").as<double>(), 2.3522);
    EXPECT_EQ(textAt(gps, "LongitudeRef"), "E");

    PropertyMap kept = Sidecar::merge(fields, file, Sidecar::Orientation::leave);
    // With leave, the file's orientation 1 stays and none is added to {TIFF}.
    EXPECT_EQ(*kept.at("Orientation").as<std::int64_t>(), 1);
    EXPECT_EQ(group(kept, "{TIFF}").count("Orientation"), 0u);
}

}  // namespace
