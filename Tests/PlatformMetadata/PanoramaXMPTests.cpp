/*
 * Checks that PanoramaXMP::read picks out the top-level simple properties of the panorama
 * namespace from an XMP packet, as a map from name to text, and that PanoramaXMP::packet writes
 * such properties back into a packet that reads the same. Reading is tried on every shape XMP
 * allows for a property, and on packets it must leave unread, which yield an empty map. Two tests
 * bind the GPano prefix to another namespace, once directly and once through a Photoshop file read
 * by exiv2 via ExifProperties. Both check that later reads and writes still use the panorama
 * namespace. readText and packetWith build the packets the tests feed in.
 */
#include "Platform/Metadata/ExifProperties.hpp"
#include "Platform/Metadata/MetadataEditor.hpp"
#include "Platform/Metadata/PanoramaXMP.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::map<std::string, std::string> readText(const std::string& packet) {
    // A view over the string's bytes, so embedded or trailing NUL bytes are part of what read
    // sees.
    return PanoramaXMP::read({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()});
}

// Wraps a description in the xmpmeta and RDF elements. before goes ahead of the wrapper, where a
// test puts a DOCTYPE.
std::string packetWith(const std::string& description, const std::string& before = {}) {
    return before + "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
           description + "</rdf:RDF></x:xmpmeta>";
}

TEST(PanoramaXMP, ReadsTopLevelPropertiesOfTheNamespaceUnderAnyPrefix) {
    // Only the namespace decides what is read. p and o both carry ProjectionType, but only p is
    // bound to the panorama namespace. Element text is kept untrimmed, and the array and the
    // structure are left out.
    const std::string packet = packetWith(
        "<rdf:Description rdf:about='' xmlns:p='http://ns.google.com/photos/1.0/panorama/'"
        " xmlns:o='http://example.com/other/' p:ProjectionType='equirectangular' o:ProjectionType='cylindrical'>"
        "<p:PoseHeadingDegrees> 90\n</p:PoseHeadingDegrees>"
        "<p:List><rdf:Bag><rdf:li>1</rdf:li></rdf:Bag></p:List>"
        "<p:Nested rdf:parseType='Resource'><p:Inner>2</p:Inner></p:Nested>"
        "</rdf:Description>");
    const std::map<std::string, std::string> expected{{"PoseHeadingDegrees", " 90\n"}, {"ProjectionType", "equirectangular"}};
    EXPECT_EQ(readText(packet), expected);
}

using Tags = std::map<std::string, std::string>;

// Binds GPano to the panorama namespace; the string is spliced into the descriptions below.
const std::string gpano = "xmlns:GPano='http://ns.google.com/photos/1.0/panorama/'";

// Camera makers and editors write the same properties in every shape XMP allows.
TEST(PanoramaXMP, ReadsEveryShapeAPacketMayGiveAProperty) {
    struct Row {
        const char* name;
        std::string packet;
        Tags expected;
    };
    // In these rows, entity and character references are decoded and CDATA is kept literally.
    // rdf:resource gives its URI as the value. A repeated property ends with its later value. NUL
    // bytes after the packet are ignored, and RDF nested below unrelated elements is still found.
    const Row rows[] = {
        {"attributes and elements of one description",
         packetWith("<rdf:Description rdf:about='' " + gpano + " GPano:A='1'><GPano:B>2</GPano:B></rdf:Description>"),
         {{"A", "1"}, {"B", "2"}}},
        {"several descriptions",
         packetWith("<rdf:Description rdf:about='' " + gpano + " GPano:A='1'/><rdf:Description rdf:about='' " + gpano +
                    "><GPano:B>2</GPano:B></rdf:Description>"),
         {{"A", "1"}, {"B", "2"}}},
        {"the namespace declared on the root",
         "<x:xmpmeta xmlns:x='adobe:ns:meta/' " + gpano +
             "><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description GPano:A='1'/>"
             "</rdf:RDF></x:xmpmeta>",
         {{"A", "1"}}},
        {"the prefix bound to another namespace, the namespace to another prefix",
         packetWith("<rdf:Description rdf:about='' xmlns:GPano='http://example.com/' "
                    "xmlns:q='http://ns.google.com/photos/1.0/panorama/' GPano:A='1' q:B='2'/>"),
         {{"B", "2"}}},
        {"the namespace as the default one",
         packetWith("<rdf:Description rdf:about=''><ProjectionType xmlns='http://ns.google.com/photos/1.0/panorama/'>"
                    "equirectangular</ProjectionType></rdf:Description>"),
         {{"ProjectionType", "equirectangular"}}},
        {"entities, character references and character data sections",
         packetWith("<rdf:Description rdf:about='' " + gpano +
                    " GPano:A='a&amp;b&#65;&lt;'><GPano:B>x&gt;&#x42;<![CDATA[<c>]]></GPano:B></rdf:Description>"),
         {{"A", "a&bA<"}, {"B", "x>B<c>"}}},
        {"empty values", packetWith("<rdf:Description rdf:about='' " + gpano + " GPano:A=''><GPano:B/></rdf:Description>"),
         {{"A", ""}, {"B", ""}}},
        {"a language qualifier and a resource",
         packetWith("<rdf:Description rdf:about='' " + gpano +
                    "><GPano:A xml:lang='en'>v</GPano:A><GPano:B rdf:resource='http://x/'/></rdf:Description>"),
         {{"A", "v"}, {"B", "http://x/"}}},
        {"structures, written every way, and arrays are passed over",
         packetWith("<rdf:Description rdf:about='' " + gpano +
                    "><GPano:S1 GPano:F='1'/><GPano:S2><rdf:Description GPano:F='1'/></GPano:S2>"
                    "<GPano:S3 rdf:parseType='Resource'><GPano:F>1</GPano:F></GPano:S3>"
                    "<GPano:L><rdf:Seq><rdf:li>1</rdf:li></rdf:Seq></GPano:L><GPano:T>t</GPano:T></rdf:Description>"),
         {{"T", "t"}}},
        {"a property given twice keeps its last value",
         packetWith("<rdf:Description rdf:about='' " + gpano + " GPano:A='1'><GPano:A>2</GPano:A></rdf:Description>"),
         {{"A", "2"}}},
        {"a packet ended as a C string",
         packetWith("<rdf:Description rdf:about='' " + gpano + " GPano:A='1'/>") + std::string(2, '\0'), {{"A", "1"}}},
        {"an RDF element below other elements",
         "<a><b><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description " + gpano +
             " GPano:A='1'/></rdf:RDF></b></a>",
         {{"A", "1"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(readText(row.packet), row.expected);
    }
}

// A service reads pictures from anywhere for as long as it runs: what one packet declares must not
// change how the next one is read.
TEST(PanoramaXMP, APacketThatBindsThePrefixElsewhereLeavesLaterPacketsAlone) {
    // This packet binds GPano to another namespace and the panorama namespace to q. Only q's
    // property must be read from it, and the packets read after it must still read GPano as usual.
    const std::string elsewhere = packetWith(
        "<rdf:Description rdf:about='' xmlns:GPano='http://example.com/' "
        "xmlns:q='http://ns.google.com/photos/1.0/panorama/' GPano:A='1' q:ProjectionType='equirectangular'/>");
    const std::string usual =
        packetWith("<rdf:Description rdf:about='' " + gpano + " GPano:ProjectionType='equirectangular'/>");
    const Tags expected{{"ProjectionType", "equirectangular"}};
    EXPECT_EQ(readText(elsewhere), expected);
    EXPECT_EQ(readText(usual), expected);
    auto written = PanoramaXMP::packet({{"ProjectionType", "equirectangular"}});
    ASSERT_TRUE(written);
    // The written packet must declare GPano for exactly the panorama namespace, in double quotes.
    EXPECT_NE(written->find("xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\""), std::string::npos) << *written;
    EXPECT_EQ(readText(*written), expected);
}

// exiv2 still reads the packets of the files it reads EXIF and IPTC from (a Photoshop file's image
// resources) and of those it edits, into one namespace table for the whole process.
TEST(PanoramaXMP, WritesUnderItsOwnPrefixAfterExiv2ReadAFileThatBoundItElsewhere) {
    // Builds a Photoshop file whose XMP binds GPano elsewhere. ImageMagick makes the picture,
    // exiftool copies the packet in, and reading its EXIF through ExifProperties hands that packet
    // to exiv2.
    TestSupport::TemporaryDirectory folder;
    const auto packetFile = folder / "elsewhere.xmp";
    TestSupport::writeText(packetFile, packetWith("<rdf:Description rdf:about='' xmlns:GPano='http://example.com/' "
                                                  "xmlns:q='http://ns.google.com/photos/1.0/panorama/' GPano:A='1'/>"));
    const auto picture = folder / "elsewhere.psd";
    TestSupport::run("convert -size 8x8 xc:red " + TestSupport::quoted(picture));
    TestSupport::run("exiftool -q -overwrite_original '-xmp<=" + packetFile.string() + "' " + TestSupport::quoted(picture));
    (void)ExifProperties::fromBytes(TestSupport::readBytes(picture));

    // A second round checks that writing one packet leaves nothing that changes the next write.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto written = PanoramaXMP::packet({{"ProjectionType", "equirectangular"}});
        ASSERT_TRUE(written);
        EXPECT_NE(written->find("xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\""), std::string::npos) << *written;
        EXPECT_EQ(readText(*written), (Tags{{"ProjectionType", "equirectangular"}}));
    }
}

// Each row must read as an empty map: a DOCTYPE, a packet past the cap, bytes that are not XML, a
// packet without the panorama namespace, and no bytes at all.
TEST(PanoramaXMP, LeavesAlonePacketsItShouldNotParse) {
    const std::string tag =
        "<rdf:Description rdf:about='' xmlns:GPano='http://ns.google.com/photos/1.0/panorama/' "
        "GPano:ProjectionType='equirectangular'/>";
    struct Row {
        const char* name;
        std::string packet;
    };
    const Row rows[] = {
        {"a document type", packetWith(tag, "<!DOCTYPE x [<!ENTITY e 'equirectangular'>]>")},
        {"too large", packetWith(tag + std::string(MetadataEditor::maxXmpPacketBytes, ' '))},
        {"not XML", "<x:xmpmeta http://ns.google.com/photos/1.0/panorama/"},
        {"no such namespace", packetWith("<rdf:Description rdf:about='' xmlns:GPano='http://example.com/' GPano:A='1'/>")},
        {"empty", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(readText(row.packet).empty());
    }
    // The same description without the DOCTYPE yields its one property. So the first row is
    // refused for its DOCTYPE alone.
    EXPECT_EQ(readText(packetWith(tag)).size(), 1u);
}

TEST(PanoramaXMP, WritesPacketsThatReadBack) {
    const std::vector<std::pair<std::string, std::string>> tags{
        {"CroppedAreaLeftPixels", "0"}, {"ProjectionType", "equirectangular"}, {"Note", "a <b> & \"c\""}};
    auto packet = PanoramaXMP::packet(tags);
    ASSERT_TRUE(packet);
    EXPECT_NE(packet->find("GPano"), std::string::npos);
    const std::map<std::string, std::string> expected(tags.begin(), tags.end());
    EXPECT_EQ(readText(*packet), expected);

    // packet yields no result for a name with a space or for an empty name.
    EXPECT_FALSE(PanoramaXMP::packet({{"not a name", "1"}}));
    EXPECT_FALSE(PanoramaXMP::packet({{"", "1"}}));
}

}  // namespace
