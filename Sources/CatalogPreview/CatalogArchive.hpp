// A portable catalog: a zip archive with the extension "quilloryz" holding one catalog bundle in a
// folder, read straight out of the archive without unpacking it.
#pragma once
#include "CatalogPreview/CatalogPreview.hpp"

#include <string>

namespace CatalogArchive {

Result<CatalogPreview, CatalogPreviewError> read(const std::string& path);

}  // namespace CatalogArchive
