// The manifest of a catalog bundle: its name and counts.
#pragma once
#include "CatalogPreview/CatalogPreview.hpp"

#include <cstdint>
#include <span>
#include <string>

struct CatalogManifest {
    std::string name;
    std::int64_t imageCount = 0;
    std::int64_t sectionCount = 0;

    // Parses "manifest.json": a JSON object with "name", "imageCount" and "sections". A name that
    // is missing or not a text gives the fallback name; counts of the wrong kind give 0.
    static Result<CatalogManifest, CatalogPreviewError> parse(std::span<const std::uint8_t> data, const std::string& fallbackName);
};
