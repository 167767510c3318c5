// Catalog bundles read from their folders: manifest, records and thumbnails, never anything outside.
#include "CatalogPreview/CatalogBundle.hpp"

#include "TestSupport/CatalogPreviewFixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace CatalogPreviewFixtures;

// In cut mode the bytes after the last line feed are dropped. In whole mode a final line without a
// line feed is kept. A single invalid UTF-8 byte empties the whole result, not only its own line.
TEST(CatalogBundle, HeadLinesLoseOnlyTheLineTheCapCut) {
    // The second record ends in the lead byte 0xC3 with no continuation byte, as a byte cap might
    // leave it.
    std::string text = "{\"thumbId\":\"\xC3\xA9\"}\n{\"thumbId\":\"b\xC3";  // the cap fell inside a character
    auto lines = CatalogBundle::headLines(bytes(text), CatalogBundle::HeadEnd::cut);
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"thumbId\":\"\xC3\xA9\"}"}));
    EXPECT_EQ(CatalogBundle::headLines(bytes("a\nb"), CatalogBundle::HeadEnd::whole), (std::vector<std::string>{"a", "b"}));
    // Cut text with no line feed at all has no complete line, so nothing is returned.
    EXPECT_TRUE(CatalogBundle::headLines(bytes("no line feed at all"), CatalogBundle::HeadEnd::cut).empty());
    EXPECT_TRUE(CatalogBundle::headLines(bytes("bad \xFF byte\n"), CatalogBundle::HeadEnd::whole).empty());
}

TEST(CatalogBundle, ReadsManifestRecordsAndThumbnails) {
    TemporaryDirectory directory;
    auto root = directory / "Trip.quillory";
    // The manifest has no name, so "Trip" must come from the folder name.
    std::vector<std::pair<std::string, Bytes>> files{{"Contents/manifest.json", bytes(R"({"imageCount":40,"sections":[1]})")}};
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        std::string id = "id" + std::to_string(100 + i);
        ids.push_back(id);
        // id102 gets no thumbnail, so position 2 of the result holds id103. The thumbnails sit
        // under a folder named for the first two characters of the id, with no README to say so.
        if (i != 2) files.emplace_back("Contents/Thumbnails/id/" + id + ".webp", bytes("thumb " + id));
    }
    files.emplace_back("Contents/records.ndjson", bytes(records(ids)));
    writeBundle(root, files);

    auto preview = CatalogBundle::read(root.string());
    ASSERT_TRUE(preview.ok()) << preview.error().description();
    EXPECT_EQ(preview->name, "Trip");
    EXPECT_EQ(preview->imageCount, 40);
    EXPECT_EQ(preview->sectionCount, 1);
    ASSERT_EQ(preview->thumbIds.size(), 23u);
    EXPECT_EQ(preview->thumbIds[2], "id103");
    EXPECT_EQ(preview->thumbnails[2], bytes("thumb id103"));
}

TEST(CatalogBundle, ARecordStreamPastItsCapKeepsTheLinesBeforeTheCut) {
    TemporaryDirectory directory;
    auto root = directory / "Big.quillory";
    std::string stream = records({"first"});
    // The cap falls inside this long record, which is therefore not used.
    stream += "{\"thumbId\":\"cut\",\"padding\":\"" + std::string(CatalogBundle::recordHeadLimit, 'p') + "\"}\n";
    writeBundle(root, {{"Contents/manifest.json", bytes("{}")},
                       {"Contents/records.ndjson", bytes(stream)},
                       {"Contents/Thumbnails/fi/first.webp", bytes("1")},
                       {"Contents/Thumbnails/cu/cut.webp", bytes("2")}});
    auto preview = CatalogBundle::read(root.string());
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(preview->thumbIds, (std::vector<std::string>{"first"}));
}

TEST(CatalogBundle, NothingOutsideTheBundleIsRead) {
    TemporaryDirectory directory;
    auto root = directory / "Safe.quillory";
    // Files a hostile bundle would like to reach.
    writeText(directory / "secret.webp", "outside");
    writeText(directory / "Thumbs/se/secret.webp", "outside");
    writeText(directory / "elsewhere/inside.webp", "outside");
    // The record ids cover a path that climbs out of the bundle, a link out, a link that stays
    // inside, a FIFO, and an unsharded file. Only "linked" and "ok" may come back, in record
    // order.
    writeBundle(root, {{"Contents/manifest.json", bytes("{}")},
                       {"Contents/records.ndjson", bytes(records({"../../../secret", "inside", "linked", "pipe", "ok"}))},
                       {"Contents/Thumbnails/ok.webp", bytes("fine")},
                       {"Contents/Thumbnails/re/real.webp", bytes("real")}});
    // A link leading out of the bundle, and one that stays inside it.
    std::filesystem::create_directories(root / "Contents/Thumbnails/in");
    // The link's own path under Thumbnails looks ordinary; only its target lies outside.
    std::filesystem::create_symlink(directory / "elsewhere/inside.webp", root / "Contents/Thumbnails/in/inside.webp");
    std::filesystem::create_directories(root / "Contents/Thumbnails/li");
    std::filesystem::create_symlink("../re/real.webp", root / "Contents/Thumbnails/li/linked.webp");
    std::filesystem::create_directories(root / "Contents/Thumbnails/pi");
    // The FIFO must be skipped without blocking the read.
    ASSERT_EQ(::mkfifo((root / "Contents/Thumbnails/pi/pipe.webp").c_str(), 0600), 0);

    auto preview = CatalogBundle::read(root.string());
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(preview->thumbIds, (std::vector<std::string>{"linked", "ok"}));
    // The inside link is followed, so its bytes are those of real.webp.
    EXPECT_EQ(preview->thumbnails[0], bytes("real"));

    // A recovery block whose folder lies outside the bundle finds nothing.
    for (const char* folder : {"../Thumbs", "/tmp", "Contents/../../Thumbs"}) {
        // The three folders are a relative parent, an absolute path, and a path that starts inside
        // and climbs out. Each must find nothing, although Thumbs/se/secret.webp really exists
        // beside the bundle.
        SCOPED_TRACE(folder);
        writeText(root / "Contents/README.md",
                  readme(std::string(R"({"format":"quillory","bundle":{"paths":{"thumbnails":")") + folder + R"("}}})"));
        // The records name only "secret", the file planted outside.
        writeText(root / "Contents/records.ndjson", records({"secret"}));
        auto outside = CatalogBundle::read(root.string());
        ASSERT_TRUE(outside.ok());
        EXPECT_TRUE(outside->thumbIds.empty());
    }
}

// A missing manifest, and a folder standing where the manifest should be, both read as "not a
// catalog". A manifest that exists but fails to parse gives the read error instead.
TEST(CatalogBundle, AMissingOrBrokenManifestFails) {
    TemporaryDirectory directory;
    writeBundle(directory / "Empty.quillory", {{"Contents/records.ndjson", bytes(records({"a"}))}});
    writeBundle(directory / "Broken.quillory", {{"Contents/manifest.json", bytes("{")}});
    std::filesystem::create_directories(directory / "Folder.quillory/Contents/manifest.json");
    struct Row {
        const char* name;
        const char* message;
    } rows[] = {
        {"Empty.quillory", "that isn't a Quillory catalog"},
        {"Folder.quillory", "that isn't a Quillory catalog"},
        {"Broken.quillory", "the catalog's manifest.json couldn't be read"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto preview = CatalogBundle::read((directory / row.name).string());
        ASSERT_FALSE(preview.ok());
        EXPECT_EQ(preview.error().description(), row.message);
    }
}
