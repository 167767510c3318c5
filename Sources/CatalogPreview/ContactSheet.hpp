// A catalog drawn as one picture: its name as a title, its counts under it, and a grid of its
// thumbnails, or a short note when it has none.
#pragma once
#include "CatalogPreview/CatalogPreview.hpp"
#include "Platform/Graphics/BitmapContext.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ContactSheet {

inline const std::string emptyNote = "This catalog doesn't have any thumbnails yet.";

// The sheet at a size in pixels; nothing when the bitmap cannot be made or drawing failed.
std::optional<PlatformGraphics::Bitmap> draw(const CatalogPreview& preview, int width, int height);

// The sheet drawn straight into a PNG file (the bytes png(*draw(...)) gives, without the bitmap).
std::optional<std::vector<std::uint8_t>> drawPNG(const CatalogPreview& preview, int width, int height);

// The sheet as a PNG file.
std::optional<std::vector<std::uint8_t>> png(const PlatformGraphics::Bitmap& sheet);

// A requested side: the fallback when it is 0 or less, else limited to 64 through 4096.
int clamped(std::int64_t value, int fallback);

}  // namespace ContactSheet
