// A catalog bundle: a directory with the extension "quillory" holding its manifest, its record
// stream, a README with the recovery block, and the thumbnail files.
#pragma once
#include "CatalogPreview/CatalogPreview.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace CatalogBundle {

// The most bytes of the record stream read: only its first lines matter for a preview.
constexpr std::size_t recordHeadLimit = 262'144;
// The largest manifest, README or thumbnail file read whole; larger ones count as unreadable.
constexpr std::size_t fileLimit = 8'388'608;

Result<CatalogPreview, CatalogPreviewError> read(const std::string& path);

// Whether a head of a record stream holds the whole stream or was cut by a cap.
enum class HeadEnd { whole, cut };

// The lines of the head of a record stream. A cut head loses whatever follows its last line feed
// (an unfinished line); the cut falls on a line feed before decoding, so a cap that splits a
// character costs no records. Bytes that are not UTF-8 give no lines.
std::vector<std::string> headLines(std::span<const std::uint8_t> head, HeadEnd end);

}  // namespace CatalogBundle
