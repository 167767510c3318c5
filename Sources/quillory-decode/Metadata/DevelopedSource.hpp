// The property map of a rendition developed from another picture: the source picture's facts,
// without those that describe its pixels, with what the host already knows written over them.
#pragma once
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace DevelopedSource {

// The map for a developed source. Never fails: an unreadable source picture (and metadata file)
// gives a map of the request's own facts alone.
PropertyMap properties(const DecodeSource& source);

// The properties of the first picture of a file; empty when it cannot be read. The loader tells a
// file's type from its bytes, so the hint only names what the caller expects.
PropertyMap read(const std::filesystem::path& path, const std::optional<std::string>& typeHint);

}  // namespace DevelopedSource
