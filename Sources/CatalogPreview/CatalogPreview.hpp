// The one summary every catalog reader produces and the contact sheet draws: a catalog's name,
// its counts and up to 24 of its thumbnails.
#pragma once
#include "Support/Result.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct CatalogPreviewError {
    enum class Case {
        iviewIndexSize,
        notACatalog,
        unreadableManifest,
        notAnArchive,
        archiveDamaged,
        drawFailed,
        notAnIviewCatalog,
        iviewTooShort,
        iviewTruncated,
        iviewDirectoryOutside,
        iviewIndexMissing,
        fileUnreadable,
    };
    Case kind;
    // Only for iviewIndexSize: the size of the item index and the number of items it should hold.
    std::int64_t bytes = 0;
    std::int64_t items = 0;

    CatalogPreviewError(Case kind) : kind(kind) {}
    static CatalogPreviewError iviewIndexSize(std::int64_t bytes, std::int64_t items) {
        CatalogPreviewError error(Case::iviewIndexSize);
        error.bytes = bytes;
        error.items = items;
        return error;
    }

    std::string description() const;
};

struct CatalogPreview {
    // No reader returns more thumbnails than this: it bounds what a preview reads and decodes.
    static constexpr std::size_t maxThumbnails = 24;

    std::string name;
    std::int64_t imageCount = 0;
    std::int64_t sectionCount = 0;
    std::vector<std::string> thumbIds;
    // The encoded thumbnails as the catalog stores them, parallel to thumbIds.
    std::vector<std::vector<std::uint8_t>> thumbnails;

    // Reads the catalog at a path, whatever its form: a bundle directory, a catalog database file
    // (recognised by its content, whatever its name), a portable catalog archive, or a catalog of
    // the older iView and Media Pro applications.
    static Result<CatalogPreview, CatalogPreviewError> read(const std::string& path);

    // "Trip — 1,234 images, 5 sections": the name and the counts, the sections only when there are some.
    std::string header() const;
};
