// Where a catalog keeps its thumbnail files, as the recovery block of the bundle's README states
// it (so that a person, or this reader, can find the thumbnails without the database).
#pragma once
#include <optional>
#include <string>

struct ThumbnailRule {
    std::string folder = "Contents/Thumbnails";  // relative to the bundle root
    int shardLength = 2;                         // leading characters of an id that name its shard folder
    std::string extension = ".webp";             // with its leading dot

    // The rule of a README's recovery block, or the default rule when there is no usable block.
    static ThumbnailRule read(const std::optional<std::string>& readme);

    // The thumbnail's path relative to the bundle root: the folder, the shard folder when the id
    // is longer than the shard, then the id and the extension.
    std::string relativePath(const std::string& id) const;
};
