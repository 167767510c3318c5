// A catalog database file read on its own: recognised by its SQLite header and QLRY application
// id, summarised through a short-lived immutable connection of its own (never the shared cache).
#pragma once
#include "CatalogPreview/CatalogPreview.hpp"

#include <string>

namespace CatalogFile {

// Whether the file at a path (a symbolic link is not followed) is a regular file whose first
// 100 bytes are an SQLite header carrying the catalog application id. Never fails.
bool sniff(const std::string& path);

Result<CatalogPreview, CatalogPreviewError> read(const std::string& path);

}  // namespace CatalogFile
