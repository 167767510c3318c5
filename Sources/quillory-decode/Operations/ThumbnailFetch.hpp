// Catalog thumbnails for batch requests: the items a request names by catalog database and
// thumbnail id, read through the shared connection cache.
#pragma once
#include "Protocol/BatchRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ThumbnailFetch {

using ThumbnailBytes = std::vector<std::uint8_t>;

// The answer for an item whose catalog does not hold the thumbnail it names.
inline constexpr std::string_view notInCatalog = "the thumbnail is not in the catalog";

// One element per position of `thumbs`: the thumbnail's bytes, or nothing when the position names
// no thumbnail or its catalog does not hold it (a catalog that cannot be read holds none). Nothing
// at all when `thumbs` is absent or its length is not `count`: the caller then takes every item
// from its path. Each catalog is read once, in one pass, however many items name it. Never fails.
std::optional<std::vector<std::optional<ThumbnailBytes>>> thumbnailBytes(const std::optional<std::vector<std::optional<ThumbRef>>>& thumbs,
                                                                         std::size_t count);

}  // namespace ThumbnailFetch
