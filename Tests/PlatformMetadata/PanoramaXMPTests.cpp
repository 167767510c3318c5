#include "Platform/Metadata/MetadataEditor.hpp"
#include "Platform/Metadata/PanoramaXMP.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::map<std::string, std::string> readText(const std::string& packet) {
    return PanoramaXMP::read({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()});
}

std::string packetWith(const std::string& description, const std::string& before = {}) {
    return before + "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
           description + "</rdf:RDF></x:xmpmeta>";
}

TEST(PanoramaXMP, ReadsTopLevelPropertiesOfTheNamespaceUnderAnyPrefix) {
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

    EXPECT_FALSE(PanoramaXMP::packet({{"not a name", "1"}}));
    EXPECT_FALSE(PanoramaXMP::packet({{"", "1"}}));
}

}  // namespace
