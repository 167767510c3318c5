/*
 * Exercises `CatalogArchive::read` on zip files built in a temporary directory with `ZipBuilder`.
 * `bundleItems` lays out a bundle under a chosen root in a fixed order: the manifest, then the
 * README, then one PNG per thumbnail id, then the records stream. The tests check the manifest
 * fields, which thumbnails survive, how the catalog's name follows from the root, which root is
 * chosen when there are two, and the exact error text for each kind of failure.
 */
#include "CatalogPreview/CatalogArchive.hpp"
#include "TestSupport/CatalogPreviewFixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace CatalogPreviewFixtures;

namespace {

// Items are indexed as 0 for the manifest, 1 for the README, 2 onward for thumbnails t0, t1, and
// so on, and last for the records. The manifest always claims 40 images and 2 sections, whatever
// `thumbnailCount` is.
std::vector<ZipItem> bundleItems(const std::string& root, int thumbnailCount, bool deflated = true) {
    std::vector<std::string> ids;
    std::vector<ZipItem> items{
        {root + "/Contents/manifest.json", bytes(R"({"name":"Holidays","imageCount":40,"sections":[1,2]})"), deflated},
        {root + "/Contents/README.md", bytes(readme(R"({"format":"quillory","bundle":{"shardLen":1,"thumbnailRule":"{id}.png"}})")), deflated},
    };
    for (int i = 0; i < thumbnailCount; ++i) {
        std::string id = "t" + std::to_string(i);
        ids.push_back(id);
        items.push_back({root + "/Contents/Thumbnails/t/" + id + ".png", bytes("picture " + id), deflated});
    }
    items.push_back({root + "/Contents/records.ndjson", bytes(records(ids)), deflated});
    return items;
}

}  // namespace

TEST(CatalogArchive, ReadsTheBundleInsideTheArchive) {
    TemporaryDirectory directory;
    // Stored and deflated entries must give the same preview.
    for (bool deflated : {false, true}) {
        SCOPED_TRACE(deflated ? "deflated" : "stored");
        auto items = bundleItems("Trip.quillory", 30, deflated);
        // Index 5 is t3, because thumbnails start at index 2.
        items[5].data.clear();  // t3 is empty and left out
        writeBytes(directory / "trip.quilloryz", ZipBuilder::build(items));
        auto preview = CatalogArchive::read((directory / "trip.quilloryz").string());
        ASSERT_TRUE(preview.ok()) << preview.error().description();
        EXPECT_EQ(preview->name, "Holidays");
        EXPECT_EQ(preview->imageCount, 40);
        EXPECT_EQ(preview->sectionCount, 2);
        // Only 23 of the 29 non-empty thumbnails come back. With t3 gone, position 3 shifts to t4.
        ASSERT_EQ(preview->thumbIds.size(), 23u);
        EXPECT_EQ(preview->thumbIds[3], "t4");
        EXPECT_EQ(preview->thumbnails[3], bytes("picture t4"));
    }
}

// These manifests carry no name, so the name comes from the root's last component. A ".quillory"
// suffix is stripped, repeated ones too, but only in that exact case.
TEST(CatalogArchive, NamesAndRootsFollowTheManifestEntry) {
    TemporaryDirectory directory;
    auto namelessManifest = [](const std::string& root) {
        return std::vector<ZipItem>{{root + "/Contents/manifest.json", bytes("{\"imageCount\":1}")}};
    };
    struct Row {
        const char* name;
        std::vector<ZipItem> items;
        std::string expected;
    } rows[] = {
        {"plain root", namelessManifest("Trip.quillory"), "Trip"},
        {"doubled extension", namelessManifest("Trip.quillory.quillory"), "Trip"},
        {"other case keeps its extension", namelessManifest("Trips.QUILLORY"), "Trips.QUILLORY"},
        {"nested root", namelessManifest("export/2024/Trip.quillory"), "Trip"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeBytes(directory / "x.quilloryz", ZipBuilder::build(row.items));
        auto preview = CatalogArchive::read((directory / "x.quilloryz").string());
        ASSERT_TRUE(preview.ok()) << preview.error().description();
        EXPECT_EQ(preview->name, row.expected);
    }

    // Two bundles: the first root in byte order is read, with its own thumbnails.
    auto first = bundleItems("A.quillory", 2);
    auto second = bundleItems("B.quillory", 5);
    // B's entries come first in the archive, yet A's two thumbnails are read, so the root is
    // chosen by byte order rather than by entry order.
    second.insert(second.end(), first.begin(), first.end());
    writeBytes(directory / "two.quilloryz", ZipBuilder::build(second));
    auto preview = CatalogArchive::read((directory / "two.quilloryz").string());
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(preview->thumbIds.size(), 2u);
}

TEST(CatalogArchive, FailuresNameWhatWentWrong) {
    TemporaryDirectory directory;
    auto oversizedManifest = bundleItems("T.quillory", 0);
    // The manifest becomes 9,000,000 spaces; it must fail with the same message as unreadable
    // JSON.
    oversizedManifest[0].data = Bytes(9'000'000, ' ');
    // Each row pairs an archive with the exact description it must fail with. The "not a zip" text
    // is long enough to hold an end record, so it fails on the central directory rather than on
    // its size.
    struct Row {
        const char* name;
        Bytes archive;
        const char* message;
    } rows[] = {
        {"not a zip", bytes("just some text, long enough to hold an end record"), "the archive's central directory is missing or damaged"},
        {"manifest at the top level", ZipBuilder::build({{"Contents/manifest.json", bytes("{}")}}), "that isn't a Quillory portable catalog"},
        {"manifest not JSON", ZipBuilder::build({{"T.quillory/Contents/manifest.json", bytes("name: T")}}), "the catalog's manifest.json couldn't be read"},
        {"manifest not an object", ZipBuilder::build({{"T.quillory/Contents/manifest.json", bytes("[1]")}}), "the catalog's manifest.json couldn't be read"},
        {"manifest too large", ZipBuilder::build(oversizedManifest), "the catalog's manifest.json couldn't be read"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeBytes(directory / "x.quilloryz", row.archive);
        auto preview = CatalogArchive::read((directory / "x.quilloryz").string());
        ASSERT_FALSE(preview.ok());
        EXPECT_EQ(preview.error().description(), row.message);
    }

    // Neither a missing file nor a pipe (which would block a reader forever) is an archive.
    ASSERT_EQ(::mkfifo((directory / "pipe.quilloryz").c_str(), 0600), 0);
    // A missing file and a FIFO both fail as "not a catalog" rather than with a zip error. The
    // FIFO case would hang the test if `read` opened it and waited.
    for (const char* name : {"missing.quilloryz", "pipe.quilloryz"}) {
        SCOPED_TRACE(name);
        auto preview = CatalogArchive::read((directory / name).string());
        ASSERT_FALSE(preview.ok());
        EXPECT_EQ(preview.error().description(), "that isn't a Quillory portable catalog");
    }
}

TEST(CatalogArchive, AnOversizedThumbnailIsLeftOut) {
    TemporaryDirectory directory;
    auto items = bundleItems("T.quillory", 3);
    // Index 3 is t1; the 9 MB thumbnail is dropped while the read still succeeds and keeps t0 and
    // t2.
    items[3].data = Bytes(9'000'000, 7);  // t1
    writeBytes(directory / "x.quilloryz", ZipBuilder::build(items));
    auto preview = CatalogArchive::read((directory / "x.quilloryz").string());
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(preview->thumbIds, (std::vector<std::string>{"t0", "t2"}));
}
