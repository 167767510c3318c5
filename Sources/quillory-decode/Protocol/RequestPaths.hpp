// The file paths a request names, so that the dispatcher can refuse a path holding a NUL byte
// before any operation touches a file: every call below us would read the path only up to the NUL
// and act on another file than the one named.
#pragma once
#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Protocol/FileRecords.hpp"
#include "Protocol/MetadataRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"

#include <string_view>

namespace RequestPaths {

// The answer of a request one of whose paths holds a NUL byte.
inline constexpr std::string_view nulInPath = "a path holds a NUL byte";

// Whether any path field of the request (files, catalogs, sidecars, targets, fonts) holds a NUL.
bool holdsNul(const DecodeRequest& request);
bool holdsNul(const ClassifyRequest& request);
bool holdsNul(const PrintRequest& request);
bool holdsNul(const AnalyzeRequest& request);
bool holdsNul(const SignatureRequest& request);
bool holdsNul(const ExportRequest& request);
bool holdsNul(const PathRequest& request);
bool holdsNul(const ReleaseRequest& request);
bool holdsNul(const UbiquityRequest& request);
bool holdsNul(const SwapRequest& request);
bool holdsNul(const CanSwapRequest& request);
bool holdsNul(const WriteMetadataRequest& request);
bool holdsNul(const CopyAttributesRequest& request);
bool holdsNul(const PanoramaRequest& request);
bool holdsNul(const PreviewRequest& request);

}  // namespace RequestPaths
