/*
 * Reads a zipped catalog without unpacking it. The path must open as a regular file with a
 * readable zip directory. The first entry ending in the manifest suffix fixes the bundle's root
 * folder, and every other file (README, record stream, thumbnails) is looked up under that root.
 * Ids whose thumbnail entry is missing, unreadable or empty are dropped.
 */
#include "CatalogPreview/CatalogArchive.hpp"

#include "CatalogPreview/CatalogFileAccess.hpp"
#include "CatalogPreview/CatalogManifest.hpp"
#include "CatalogPreview/CatalogPaths.hpp"
#include "CatalogPreview/RecordStream.hpp"
#include "CatalogPreview/RecoveryRule.hpp"
#include "CatalogPreview/ZipDirectory.hpp"

namespace CatalogArchive {

namespace {

const std::string manifestSuffix = "/Contents/manifest.json";

std::string withoutEvery(std::string text, const std::string& piece) {
    // Each pass erases the first match and searches again from the start, so a match formed by an
    // erasure goes too: "Trip.quil.quillorylory" becomes "Trip.quillory", then "Trip".
    for (std::size_t at; (at = text.find(piece)) != std::string::npos;) text.erase(at, piece.size());
    return text;
}

}  // namespace

Result<CatalogPreview, CatalogPreviewError> read(const std::string& path) {
    // Anything but a regular file (a pipe could block forever) is not an archive.
    auto file = CatalogFileAccess::openRegularFile(path);
    if (!file) return fail(CatalogPreviewError::Case::notAnArchive);
    auto zip = ZipDirectory::read(file);
    if (!zip) return fail(zip.error());

    // The bundle must sit in a folder of the archive; the first in byte order wins.
    const ZipEntry* manifestEntry = zip->entryEndingWith(manifestSuffix);
    if (!manifestEntry) return fail(CatalogPreviewError::Case::notAnArchive);
    std::string root = manifestEntry->name.substr(0, manifestEntry->name.find(manifestSuffix));
    auto manifestData = zip->contents(*manifestEntry);
    if (!manifestData) return fail(CatalogPreviewError::Case::unreadableManifest);
    auto manifest = CatalogManifest::parse(*manifestData, withoutEvery(CatalogPaths::lastComponent(root), ".quillory"));
    if (!manifest) return fail(manifest.error());

    std::optional<std::string> readme;
    // The README counts only when it is valid UTF-8; otherwise the rule is read from no README at
    // all.
    if (const ZipEntry* readmeEntry = zip->entry(root + "/Contents/README.md")) {
        if (auto data = zip->contents(*readmeEntry)) {
            std::string text(data->begin(), data->end());
            if (CatalogFileAccess::isUTF8(text)) readme = std::move(text);
        }
    }
    ThumbnailRule rule = ThumbnailRule::read(readme);

    std::vector<std::string> lines;
    // With no records entry there are no lines, and the preview keeps its counts with no
    // thumbnails.
    if (const ZipEntry* records = zip->entry(root + "/Contents/records.ndjson")) lines = zip->lines(*records, CatalogPreview::maxThumbnails);

    CatalogPreview preview;
    preview.name = manifest->name;
    preview.imageCount = manifest->imageCount;
    preview.sectionCount = manifest->sectionCount;
    for (std::string& id : RecordStream::thumbIds(lines, CatalogPreview::maxThumbnails)) {
        // Thumbnail paths are the rule's relative path joined under the bundle root.
        const ZipEntry* thumbnail = zip->entry(root + "/" + rule.relativePath(id));
        if (!thumbnail) continue;
        auto bytes = zip->contents(*thumbnail);
        // thumbIds and thumbnails are only pushed together, so index i of one always matches index
        // i of the other.
        if (!bytes || bytes->empty()) continue;
        preview.thumbIds.push_back(std::move(id));
        preview.thumbnails.push_back(std::move(*bytes));
    }
    return preview;
}

}  // namespace CatalogArchive
