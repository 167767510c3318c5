// The records of "panorama" and "preview".
#pragma once
#include "Protocol/JsonWriter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// On read, id, path and targetDirectory are required, while maxEdge and orientation may be absent.
struct PanoramaRequest {
    std::string id;
    std::string path;
    std::string targetDirectory;
    // These stay unset when the request omits them. The reader puts no bounds on either value.
    std::optional<std::int64_t> maxEdge;
    std::optional<std::int64_t> orientation;
};

// A panorama's view limits and default view, in degrees; all nine members are always written.
struct PanoramaView {
    // The zero defaults mean a default-constructed view still writes nine members, all 0, rather
    // than leaving any out.
    double minPan = 0;
    double maxPan = 0;
    double minTilt = 0;
    double maxTilt = 0;
    double minFOV = 0;
    double maxFOV = 0;
    double defaultPan = 0;
    double defaultTilt = 0;
    double defaultFOV = 0;
};

// Apart from id, every member is optional. The operation chooses which ones an answer fills, and
// unset ones are left out of the line.
struct PanoramaResponse {
    std::string id;
    std::optional<std::string> kind;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<PanoramaView> view;
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> error;
};

struct PreviewRequest {
    std::string id;
    std::string path;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

// Besides id every member is optional, so a failed preview can carry just id and error.
struct PreviewResponse {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::int64_t> imageCount;
    std::optional<std::int64_t> sectionCount;
    std::optional<std::int64_t> thumbnails;
    std::optional<std::vector<std::string>> thumbIds;
    std::optional<std::string> header;
    std::optional<std::string> note;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    // Raw PNG bytes are held as Base64Bytes, so they become Base64 text only while the line is
    // being written.
    std::optional<Base64Bytes> pngBase64;
    std::optional<std::string> error;
};

void writeJson(JsonWriter& writer, const PanoramaView& view);
void writeJson(JsonWriter& writer, const PanoramaResponse& response);
void writeJson(JsonWriter& writer, const PreviewResponse& response);
