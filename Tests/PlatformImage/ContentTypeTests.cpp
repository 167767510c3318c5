/*
 * Tests how content types are found and described: sniffing a file's leading bytes, with the
 * extension deciding between formats that share a signature; lookup by extension or identifier and
 * conformance to broader types; dynamic types made for unknown extensions that resolve again by
 * identifier; extracting extensions from paths; and short format names, one of which depends on
 * bytes read from a file on disk.
 */
#include "Platform/Types/ContentType.hpp"

#include "PictureFixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies every character as a byte, so zero bytes in heads built with an explicit length stay in
// the data.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ContentType, SniffsSignaturesAndSettlesSharedOnesByExtension) {
    struct Row {
        const char* name;
        // Leading bytes of a file; heads holding zero bytes are built with a length so that the
        // literal is not cut at the first zero.
        std::string head;
        const char* extension;
        const char* expected;  // nullptr: no type
    };
    // A TIFF header is settled by its extension (tif or NEF), but the bytes after it mark a Canon
    // raw even under tif; ftyp heads are told apart by their brands, so avif is found after mif1.
    // Targa is chosen by its extension alone, and unrecognised bytes give no type even under a
    // picture extension.
    const std::vector<Row> rows = {
        {"jpeg", "\xFF\xD8\xFF\xE0", "bin", "public.jpeg"},
        {"png", "\x89PNG\r\n\x1A\n", "", "public.png"},
        {"gif", "GIF89a", "", "com.compuserve.gif"},
        {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "", "org.webmproject.webp"},
        {"tiff", std::string("II*\0\x08\0\0\0", 8), "tif", "public.tiff"},
        {"tiff named as a camera raw", std::string("MM\0*\0\0\0\x08", 8), "NEF", "com.nikon.raw-image"},
        {"canon raw by its own mark", std::string("II*\0\x10\0\0\0CR\x02\0", 12), "tif", "com.canon.cr2-raw-image"},
        {"heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24), "", "public.heic"},
        {"avif behind mif1", std::string("\0\0\0\x1C" "ftypmif1\0\0\0\0mif1avifmiaf", 28), "", "public.avif"},
        {"jpeg xl codestream", "\xFF\x0A", "", "public.jpeg-xl"},
        {"jpeg 2000", std::string("\0\0\0\x0CjP  \r\n\x87\n", 12), "", "public.jpeg-2000"},
        {"photoshop", "8BPS\0\x01", "", "com.adobe.photoshop-image"},
        {"targa by extension only", "\0\0\x02\0", "tga", "com.truevision.tga-image"},
        {"random bytes", "\x13\x37\xC0\xDE random", "jpg", nullptr},
        {"empty", "", "png", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto head = bytes(row.head);
        auto type = ContentType::sniff(head, row.extension);
        if (row.expected) {
            ASSERT_TRUE(type.has_value());
            EXPECT_EQ(*type, row.expected);
        } else {
            EXPECT_FALSE(type.has_value());
        }
    }
}

TEST(ContentType, ExtensionsConformanceAndDynamicTypes) {
    // Lookup ignores case here, and the preferred extension may differ from the one asked for.
    auto jpeg = ContentType::forExtension("JPG");
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->identifier, "public.jpeg");
    EXPECT_EQ(jpeg->preferredExtension(), "jpeg");
    EXPECT_TRUE(jpeg->conforms("public.image"));
    EXPECT_TRUE(jpeg->conforms("public.data"));
    EXPECT_FALSE(jpeg->conforms("public.movie"));

    auto heic = ContentType::byIdentifier("public.heic");
    ASSERT_TRUE(heic);
    EXPECT_TRUE(heic->conforms("public.heif-standard"));
    EXPECT_TRUE(heic->conforms("public.image"));

    // A movie extension asked for among pictures is no picture type.
    EXPECT_FALSE(ContentType::forExtension("mov", "public.image"));

    // An unknown extension still gets a type, marked dynamic, which conforms to public.data but
    // not public.image.
    auto unknown = ContentType::forExtension("quux");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->dynamic);
    EXPECT_EQ(unknown->preferredExtension(), "quux");
    EXPECT_TRUE(unknown->conforms("public.data"));
    EXPECT_FALSE(unknown->conforms("public.image"));
    // The dynamic identifier resolves back to a type that still carries the extension it was made
    // from.
    auto again = ContentType::byIdentifier(unknown->identifier);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->preferredExtension(), "quux");

    // An empty extension gives no type; extensionOf takes the part after the last dot,
    // lower-cased, and gives an empty string when there is none.
    EXPECT_FALSE(ContentType::forExtension(""));
    EXPECT_EQ(ContentType::extensionOf("/a/b.Tar.GZ"), "gz");
    EXPECT_EQ(ContentType::extensionOf("/a/noextension"), "");
}

// For Photoshop files the version at bytes 4 and 5 picks PSB (2) or PSD (1); an unknown identifier
// with no extension falls back to the identifier itself, and formatName without an identifier uses
// the extension.
TEST(ContentType, FormatNames) {
    PictureFixtures::Folder folder;
    PictureFixtures::writeBytes(folder / "large.psd", {'8', 'B', 'P', 'S', 0, 2, 0, 0});
    PictureFixtures::writeBytes(folder / "plain.psd", {'8', 'B', 'P', 'S', 0, 1, 0, 0});
    EXPECT_EQ(ContentType::shortFormat("com.adobe.photoshop-image", folder / "large.psd"), "PSB");
    EXPECT_EQ(ContentType::shortFormat("com.adobe.photoshop-image", folder / "plain.psd"), "PSD");
    EXPECT_EQ(ContentType::shortFormat("public.radiance", "/x/y.hdr"), "HDR");
    EXPECT_EQ(ContentType::shortFormat("public.heic", "/x/y.HEIC"), "HEIC");
    EXPECT_EQ(ContentType::shortFormat("com.example.unknown", "/x/noextension"), "com.example.unknown");
    EXPECT_EQ(ContentType::formatName(std::nullopt, "/x/y.Raw"), "RAW");
}


}  // namespace
