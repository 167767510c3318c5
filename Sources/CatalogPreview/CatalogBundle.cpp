/*
 * Reads a catalog bundle directory: the manifest, the README, the head of the record stream and
 * the thumbnails, each opened beneath the bundle's directory descriptor. A missing manifest
 * answers notACatalog. The manifest parse gets the path's last component without its extension.
 * Thumbnails that are missing, empty or beyond fileLimit are skipped, so each kept id has its
 * bytes at the same index.
 */
#include "CatalogPreview/CatalogBundle.hpp"

#include "CatalogPreview/CatalogFileAccess.hpp"
#include "CatalogPreview/CatalogManifest.hpp"
#include "CatalogPreview/CatalogPaths.hpp"
#include "CatalogPreview/RecordStream.hpp"
#include "CatalogPreview/RecoveryRule.hpp"

#include <optional>

namespace CatalogBundle {

using CatalogFileAccess::Descriptor;

namespace {

// A path that cannot be opened beneath the bundle gives nothing, just like a missing file.
std::optional<std::vector<std::uint8_t>> readBundleFile(const Descriptor& bundle, const std::string& relativePath) {
    auto file = CatalogFileAccess::openBeneath(bundle, relativePath);
    if (!file) return std::nullopt;
    return CatalogFileAccess::readWhole(file, fileLimit);
}

std::vector<std::string> recordLines(const Descriptor& bundle) {
    auto file = CatalogFileAccess::openBeneath(bundle, "Contents/records.ndjson");
    if (!file) return {};
    auto head = CatalogFileAccess::readAt(file, 0, recordHeadLimit);
    if (!head || head->empty()) return {};
    // A head that fills recordHeadLimit is treated as cut, even if the file ends exactly there.
    // The last line is then dropped unless the head ends with a line feed.
    return headLines(*head, head->size() == recordHeadLimit ? HeadEnd::cut : HeadEnd::whole);
}

}  // namespace

std::vector<std::string> headLines(std::span<const std::uint8_t> head, HeadEnd end) {
    std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    // For example, the cut head "a\nb\nc" keeps "a\nb" and gives two lines. A cut head with no
    // line feed (one line longer than the cap) gives none.
    if (end == HeadEnd::cut) {
        std::size_t lastFeed = text.rfind('\n');
        if (lastFeed == std::string_view::npos) return {};
        text = text.substr(0, lastFeed);
    }
    // UTF-8 is checked only after the cut, so a character split by the cap falls in the dropped
    // tail.
    if (!CatalogFileAccess::isUTF8(text)) return {};
    return CatalogFileAccess::splitLines(text);
}

Result<CatalogPreview, CatalogPreviewError> read(const std::string& path) {
    Descriptor bundle = CatalogFileAccess::openDirectory(path);
    auto manifestData = readBundleFile(bundle, "Contents/manifest.json");
    if (!manifestData) return fail(CatalogPreviewError::Case::notACatalog);
    auto manifest = CatalogManifest::parse(*manifestData, CatalogPaths::withoutExtension(CatalogPaths::lastComponent(path)));
    if (!manifest) return fail(manifest.error());

    std::optional<std::string> readme;
    if (auto readmeData = readBundleFile(bundle, "Contents/README.md")) {
        std::string text(readmeData->begin(), readmeData->end());
        if (CatalogFileAccess::isUTF8(text)) readme = std::move(text);
    }
    ThumbnailRule rule = ThumbnailRule::read(readme);

    CatalogPreview preview;
    preview.name = manifest->name;
    preview.imageCount = manifest->imageCount;
    preview.sectionCount = manifest->sectionCount;
    // Ids come from the head's lines, at most maxThumbnails of them.
    for (std::string& id : RecordStream::thumbIds(recordLines(bundle), CatalogPreview::maxThumbnails)) {
        // A rule or an id that climbs out of the bundle resolves to nothing, like a missing file.
        auto bytes = readBundleFile(bundle, rule.relativePath(id));
        if (!bytes || bytes->empty()) continue;
        preview.thumbIds.push_back(std::move(id));
        preview.thumbnails.push_back(std::move(*bytes));
    }
    return preview;
}

}  // namespace CatalogBundle
