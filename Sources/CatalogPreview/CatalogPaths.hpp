// Names taken from catalog paths, the way the file browser shows them. Private to the readers.
#pragma once
#include <string>
#include <string_view>

namespace CatalogPaths {

// The last component of a path, trailing slashes ignored.
std::string lastComponent(std::string_view path);
// The extension of a file name without its dot; empty when there is none.
std::string extension(std::string_view name);
// A file name without its extension and the dot before it.
std::string withoutExtension(std::string_view name);
// ASCII letters lower-cased; extensions are compared this way.
std::string lowercased(std::string_view text);

}  // namespace CatalogPaths
