#include "Operations/ThumbnailFetch.hpp"

#include "CatalogSQLite/CatalogDatabaseCache.hpp"

#include <map>
#include <string>

namespace ThumbnailFetch {

std::optional<std::vector<std::optional<ThumbnailBytes>>> thumbnailBytes(const std::optional<std::vector<std::optional<ThumbRef>>>& thumbs,
                                                                         std::size_t count) {
    if (!thumbs || thumbs->size() != count) return std::nullopt;

    std::map<std::string, std::vector<std::string>> wanted;
    for (const auto& reference : *thumbs)
        if (reference) wanted[reference->catalogDb].push_back(reference->thumbId);

    std::map<std::string, std::map<std::string, ThumbnailBytes>> found;
    for (const auto& entry : wanted) {
        // Named members, not a structured binding: the lambda captures them (clang 14 cannot capture bindings).
        const std::string& catalog = entry.first;
        const std::vector<std::string>& wantedIds = entry.second;
        auto rows = CatalogDatabaseCache::shared().withDatabase(catalog, [&wantedIds](CatalogDatabase& database) { return database.blobs(wantedIds); });
        // A catalog that cannot be read holds none of its items; the others are still found.
        found[catalog] = rows ? std::move(*rows) : std::map<std::string, ThumbnailBytes>{};
    }

    std::vector<std::optional<ThumbnailBytes>> result;
    result.reserve(thumbs->size());
    for (const auto& reference : *thumbs) {
        std::optional<ThumbnailBytes> bytes;
        if (reference) {
            const auto& rows = found[reference->catalogDb];
            if (auto row = rows.find(reference->thumbId); row != rows.end()) bytes = row->second;
        }
        result.push_back(std::move(bytes));
    }
    return result;
}

}  // namespace ThumbnailFetch
