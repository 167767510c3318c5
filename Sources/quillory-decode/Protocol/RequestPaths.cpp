#include "Protocol/RequestPaths.hpp"

#include <functional>
#include <initializer_list>

namespace RequestPaths {
namespace {

bool nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool nul(const std::optional<std::string>& path) { return path && nul(*path); }

bool anyNul(std::initializer_list<std::reference_wrapper<const std::string>> paths) {
    for (const std::string& path : paths)
        if (nul(path)) return true;
    return false;
}

bool nul(const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (nul(path)) return true;
    return false;
}

bool nul(const std::optional<ThumbRef>& thumb) { return thumb && nul(thumb->catalogDb); }

template <class T>
bool nul(const std::optional<std::vector<std::optional<T>>>& rows) {
    if (!rows) return false;
    for (const auto& row : *rows)
        if (nul(row)) return true;
    return false;
}

}  // namespace

bool holdsNul(const DecodeRequest& request) {
    if (nul(request.path) || nul(request.sidecar)) return true;
    return request.source && (nul(request.source->path) || nul(request.source->metadataPath));
}

bool holdsNul(const ClassifyRequest& request) { return nul(request.paths); }
bool holdsNul(const PrintRequest& request) { return nul(request.paths); }
bool holdsNul(const AnalyzeRequest& request) { return nul(request.paths); }

bool holdsNul(const SignatureRequest& request) {
    return nul(request.paths) || nul(request.thumbs);
}

bool holdsNul(const ExportRequest& request) {
    if (anyNul({request.sourcePath, request.targetPath}) || nul(request.sourceThumb)) return true;
    return request.watermark && (nul(request.watermark->imagePath) || nul(request.watermark->fontFile));
}

// Devices and inodes are numbers written as text; a NUL makes them no number, and they are
// refused there.
bool holdsNul(const PathRequest&) { return false; }
bool holdsNul(const ReleaseRequest& request) { return nul(request.catalogDb); }
// "ubiquity" touches no file and never fails: a path with a NUL is simply no cloud item, which is
// what the operation answers of it.
bool holdsNul(const UbiquityRequest&) { return false; }
bool holdsNul(const SwapRequest& request) { return anyNul({request.a, request.b}); }
bool holdsNul(const CanSwapRequest& request) { return nul(request.path); }

// Answered by the operation itself, with the failure class its answers carry.
bool holdsNul(const WriteMetadataRequest&) { return false; }

bool holdsNul(const CopyAttributesRequest& request) { return anyNul({request.from, request.to}); }
bool holdsNul(const PanoramaRequest& request) { return anyNul({request.path, request.targetDirectory}); }
bool holdsNul(const PreviewRequest& request) { return nul(request.path); }

}  // namespace RequestPaths
