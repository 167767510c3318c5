/*
 * Builds the common text that every pixel map's description shares: its dimensions, row bytes and
 * pixel size.
 */
#include "CatalogPreview/QuickDraw/PixMapMetadata.hpp"

namespace QuickDraw {

std::string PixMapMetadata::describe() const {
    return dimensions.description() + " rowBytes: " + std::to_string(rowBytes) + " pixelSize: " +
           std::to_string(pixelSize);
}

}  // namespace QuickDraw
