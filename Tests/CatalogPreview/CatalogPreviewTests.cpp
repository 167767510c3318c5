/*
 * Checks the preview's one-line header, the texts its errors give, and which reader
 * CatalogPreview::read picks for a path. That choice is made by the path's kind, its bytes and its
 * extension.
 */
#include "CatalogPreview/CatalogPreview.hpp"
#include "TestSupport/CatalogPreviewFixtures.hpp"

#include <gtest/gtest.h>

using namespace CatalogPreviewFixtures;

// The header is the name, an em dash and the image count, with a comma every three digits and
// "image" for exactly one. The section count follows only when it is not zero: 1234567 gives
// "1,234,567 images", 123 gets no comma, and 1 section is singular.
TEST(CatalogPreview, HeaderCountsImagesAndSections) {
    struct Row {
        std::int64_t images;
        std::int64_t sections;
        const char* header;
    } rows[] = {
        {1234, 5, "Trip \u2014 1,234 images, 5 sections"},
        {1, 0, "Trip \u2014 1 image"},
        {0, 0, "Trip \u2014 0 images"},
        {2, 1, "Trip \u2014 2 images, 1 section"},
        {1234567, 0, "Trip \u2014 1,234,567 images"},
        {123, 0, "Trip \u2014 123 images"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header);
        CatalogPreview preview{"Trip", row.images, row.sections, {}, {}};
        EXPECT_EQ(preview.header(), row.header);
    }
}

TEST(CatalogPreview, ErrorDescriptions) {
    // iviewIndexSize puts its two values into the text in order: the bytes the index holds, then
    // the item count.
    EXPECT_EQ(CatalogPreviewError::iviewIndexSize(24, 3).description(), "the catalog is damaged: its item index holds 24 bytes for 3 items");
    EXPECT_EQ(CatalogPreviewError(CatalogPreviewError::Case::drawFailed).description(), "the contact sheet couldn't be drawn");
}

TEST(CatalogPreview, ChoosesTheReaderByKindContentAndExtension) {
    TemporaryDirectory directory;
    writeBundle(directory / "Photos.QUILLORY", {{"Contents/manifest.json", bytes(R"({"name":"Bundle"})")}});
    writeBundle(directory / "Photos", {{"Contents/manifest.json", bytes(R"({"name":"Bundle"})")}});
    CatalogFixture::write(directory / "backup.bin", {});
    CatalogFixture::write(directory / "x.quilloryz", {});
    writeBytes(directory / "portable.QuilloryZ", ZipBuilder::build({{"P.quillory/Contents/manifest.json", bytes(R"({"name":"Archive"})")}}));
    writeText(directory / "notes.txt", "hello");

    struct Row {
        const char* name;
        // The extension is matched without regard to case. A directory with a manifest but no
        // known extension is refused. A file holding a catalog database is read by its content and
        // named after its stem, even behind the archive extension ("x.quilloryz" gives "x"). A
        // zipped bundle takes its name from the manifest inside.
        std::string result;  // the name read, or the error's message
    } rows[] = {
        {"Photos.QUILLORY", "Bundle"},
        {"Photos", "that isn't a Quillory catalog"},
        {"backup.bin", "backup"},
        {"x.quilloryz", "x"},
        {"portable.QuilloryZ", "Archive"},
        {"notes.txt", "that isn't a Quillory catalog"},
        {"missing", "that isn't a Quillory catalog"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto preview = CatalogPreview::read((directory / row.name).string());
        // Success and failure are folded into one string so a single table column can hold either
        // the name or the message.
        EXPECT_EQ(preview.ok() ? preview->name : preview.error().description(), row.result);
    }
}
