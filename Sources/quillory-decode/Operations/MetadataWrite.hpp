// The operations "writeMetadata" (a copy of a picture file with its metadata set and removed,
// proven before it is reported) and "copyAttributes" (a file's attributes copied onto another).
#pragma once
#include "Protocol/MetadataRecords.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace MetadataWrite {

// Rewrites "path" into "output" with the request's changes and verifies the result; every failure
// answers a message and its class and leaves no file of its own at "output". Never fails.
WriteMetadataResponse answer(const WriteMetadataRequest& request);

// Copies the attributes of "from" onto "to" and flushes it; the system's text on failure.
CopyAttributesResponse copyAttributesAnswer(const CopyAttributesRequest& request);

// An image-property key ("{IPTC}.Keywords") split into its group with the braces ("{IPTC}") and
// its property name ("Keywords"), or nothing when it has no such shape.
std::optional<std::pair<std::string, std::string>> property(std::string_view key);

}  // namespace MetadataWrite
