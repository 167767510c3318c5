// The XMP reader: the shapes of property values, and the packets it refuses.
#include "Platform/Metadata/XMPMetadata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using XMPMetadata::ErrorKind;
using Kind = XMPMetadata::Value::Kind;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    // The string must outlive the span. A temporary passed in lasts to the end of the full
    // expression that holds the parse call.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Returns the last tag with the name, or null when there is none. The loop does not stop at the
// first match.
const XMPMetadata::Tag* find(const std::vector<XMPMetadata::Tag>& tags, const std::string& name) {
    const XMPMetadata::Tag* found = nullptr;
    for (const auto& tag : tags)
        if (tag.name == name) found = &tag;
    return found;
}

// The xmpmeta wrapper and RDF element that the packets below are built inside.
const std::string rdfOpen =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)";
const std::string rdfClose = "</rdf:RDF></x:xmpmeta>";

TEST(XMPMetadata, readsEveryShapeOfTopLevelValue) {
    // One packet holds every shape of value: an attribute, plain and language-qualified text, a
    // Bag with empty, structured and nested items, an Alt, a structure in three notations, a
    // resource and an empty element. A second description then gives simple again.
    std::string packet = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>)" + rdfOpen +
                         R"(<rdf:Description rdf:about="" xmlns:a="urn:a/" a:attribute="from an attribute">
        <a:simple>replaced</a:simple><a:spaced xml:lang="en"> spaced &amp; escaped </a:spaced>
        <a:bag><rdf:Bag><rdf:li>one</rdf:li><rdf:li/><rdf:li rdf:parseType="Resource"><a:f>x</a:f></rdf:li>
            <rdf:li><rdf:Seq><rdf:li>nested</rdf:li></rdf:Seq></rdf:li><rdf:li>two</rdf:li></rdf:Bag></a:bag>
        <a:alt><rdf:Alt><rdf:li xml:lang="x-default">Sunset</rdf:li><rdf:li xml:lang="fr">Soir</rdf:li></rdf:Alt></a:alt>
        <a:structure rdf:parseType="Resource"><a:field>1</a:field></a:structure>
        <a:described><rdf:Description><a:field>1</a:field></rdf:Description></a:described>
        <a:shorthand a:field="1"/>
        <a:link rdf:resource="http://example.com/"/>
        <a:empty/>
      </rdf:Description>
      <rdf:Description rdf:about="" xmlns:a="urn:a/"><a:simple>replaced later</a:simple></rdf:Description>)" +
                         rdfClose + R"(<?xpacket end="w"?>)";
    auto parsed = XMPMetadata::parse(bytesOf(packet));
    ASSERT_TRUE(parsed.ok()) << parsed.error().description();
    const auto& tags = parsed.value();

    struct Row {
        std::string name;
        Kind kind;
        std::string text;
    };
    // Structures in every notation come out as Kind::other with no text, and a resource gives its
    // URI as text. Entities are decoded and surrounding spaces are kept.
    const Row rows[] = {
        {"attribute", Kind::text, "from an attribute"},
        {"structure", Kind::other, ""},
        {"described", Kind::other, ""},
        {"shorthand", Kind::other, ""},
        {"link", Kind::text, "http://example.com/"},
        {"empty", Kind::text, ""},
        {"simple", Kind::text, "replaced later"},  // by a property of the same name further on
        {"spaced", Kind::text, " spaced & escaped "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto tag = find(tags, row.name);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->nameSpace, "urn:a/");
        EXPECT_EQ(tag->value.kind, row.kind);
        EXPECT_EQ(tag->value.text, row.text);
    }
    // Ten tags: the eight rows plus bag and alt. The later simple replaces the value but keeps the
    // first position, so the order starts attribute, simple, spaced.
    ASSERT_EQ(tags.size(), 10u);  // one "simple", in the place it first held
    EXPECT_EQ(tags[0].name, "attribute");
    EXPECT_EQ(tags[1].name, "simple");
    EXPECT_EQ(tags[2].name, "spaced");

    auto bag = find(tags, "bag");
    // Every li is kept. An empty li is empty text, while a structured item and a nested array are
    // Kind::other.
    ASSERT_EQ(bag->value.kind, Kind::array);
    ASSERT_EQ(bag->value.items.size(), 5u);
    EXPECT_EQ(bag->value.items[0].text, "one");
    EXPECT_EQ(bag->value.items[1].kind, Kind::text);
    EXPECT_EQ(bag->value.items[2].kind, Kind::other);
    EXPECT_EQ(bag->value.items[3].kind, Kind::other);
    EXPECT_EQ(bag->value.items[4].text, "two");

    auto alt = find(tags, "alt");
    ASSERT_EQ(alt->value.kind, Kind::array);
    // Alt items keep document order, so the x-default item comes first here.
    EXPECT_EQ(alt->value.items.at(0).text, "Sunset");
}

TEST(XMPMetadata, refusesDocumentTypesAndWhatIsNotXMP) {
    // Any DOCTYPE is refused as doctype, whatever it declares. XML that is broken, cut off or
    // followed by more bytes is malformed. Well-formed XML with no RDF element is notXMP.
    const std::string billionLaughs =
        R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>)" +
        rdfOpen + R"(<rdf:Description xmlns:a="urn:a/"><a:t>&lol2;</a:t></rdf:Description>)" + rdfClose;
    const std::string externalEntity =
        R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY secret SYSTEM "file:///etc/passwd">]>)" + rdfOpen +
        R"(<rdf:Description xmlns:a="urn:a/"><a:t>&secret;</a:t></rdf:Description>)" + rdfClose;
    struct Row {
        const char* name;
        std::string bytes;
        ErrorKind kind;
    } rows[] = {
        {"entity expansion", billionLaughs, ErrorKind::doctype},
        {"external entity", externalEntity, ErrorKind::doctype},
        {"bare doctype", "<!DOCTYPE x SYSTEM \"http://example.com/x.dtd\"><x/>", ErrorKind::doctype},
        {"undefined entity", rdfOpen + "<rdf:Description>&nothing;</rdf:Description>" + rdfClose, ErrorKind::malformed},
        {"empty", "", ErrorKind::malformed},
        {"plain text", "just some words\n", ErrorKind::malformed},
        {"cut off", rdfOpen + "<rdf:Description>", ErrorKind::malformed},
        {"junk after the packet", rdfOpen + rdfClose + "<again/>", ErrorKind::malformed},
        {"XML without RDF", "<?xml version=\"1.0\"?><picture><caption>x</caption></picture>", ErrorKind::notXMP},
        {"metadata wrapper alone", R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"/>)", ErrorKind::notXMP},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = XMPMetadata::parse(bytesOf(row.bytes));
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().kind, row.kind) << parsed.error().description();
    }
}

TEST(XMPMetadata, anEmptyPacketAndAFilterKeepOnlyWhatIsAsked) {
    // A packet with no description parses to an empty list and is not an error.
    auto empty = XMPMetadata::parse(bytesOf(rdfOpen + rdfClose));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());

    std::string packet = rdfOpen +
                         R"(<rdf:Description xmlns:a="urn:a/" xmlns:b="urn:b/" a:one="1" b:two="2">
        <a:three>3</a:three><b:four><rdf:Seq><rdf:li>4</rdf:li></rdf:Seq></b:four><five>unqualified</five>
        </rdf:Description>)" + rdfClose;
    // The filter gets each property's namespace and name and keeps the property only when it
    // returns true. Here only urn:a/ passes, so two, four and the unqualified five drop out, and
    // the kept tags stay in document order.
    auto kept = XMPMetadata::parse(bytesOf(packet), [](std::string_view nameSpace, std::string_view) {
        return nameSpace == "urn:a/";
    });
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept.value().size(), 2u);
    EXPECT_EQ(kept.value()[0].name, "one");
    EXPECT_EQ(kept.value()[1].name, "three");
}

TEST(XMPMetadata, refusesNestingPastItsDepth) {
    // The wrapper, RDF, description and property elements are four levels.
    auto nested = [](std::size_t levels) {
        std::string packet = rdfOpen + R"(<rdf:Description xmlns:a="urn:a/"><a:deep>)";
        for (std::size_t i = 0; i < levels; ++i) packet += "<a:n>";
        for (std::size_t i = 0; i < levels; ++i) packet += "</a:n>";
        return packet + "</a:deep><a:after>kept</a:after></rdf:Description>" + rdfClose;
    };
    // Four fixed levels plus the a:n elements give the depth. With maxDepth 256, 252 a:n elements
    // reach 256 and are accepted, and 253 reach 257 and are refused.
    auto atCap = XMPMetadata::parse(bytesOf(nested(XMPMetadata::maxDepth - 4)));
    ASSERT_TRUE(atCap.ok()) << atCap.error().description();
    // deep, which holds elements, reads as Kind::other, and the property after it is still read.
    EXPECT_EQ(atCap.value().at(0).value.kind, Kind::other);
    EXPECT_EQ(atCap.value().at(1).value.text, "kept");
    auto past = XMPMetadata::parse(bytesOf(nested(XMPMetadata::maxDepth - 3)));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().description(), "the XMP packet nests elements more than 256 deep");
}

TEST(XMPMetadata, holdsAtMostTheCapOfArrayItems) {
    auto bag = [](const std::string& name, std::size_t count) {
        std::string text = "<a:" + name + "><rdf:Bag>";
        for (std::size_t i = 0; i < count; ++i) text += "<rdf:li/>";
        return text + "</rdf:Bag></a:" + name + ">";
    };
    // maxItems counts items across the whole packet, not per array. many takes maxItems - 10, so
    // the 25 items of more are cut to the 10 that remain, without an error.
    std::string packet = rdfOpen + R"(<rdf:Description xmlns:a="urn:a/">)" + bag("many", XMPMetadata::maxItems - 10) +
                         bag("more", 25) + "</rdf:Description>" + rdfClose;
    auto parsed = XMPMetadata::parse(bytesOf(packet));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().at(0).value.items.size(), XMPMetadata::maxItems - 10);
    EXPECT_EQ(parsed.value().at(1).value.items.size(), 10u);
}

}  // namespace
