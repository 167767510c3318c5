// The records of "export": the request, its watermark options and the response.
#pragma once
#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>

// One watermark. Reading never fails: every field keeps its default when its key is missing,
// null or of another JSON type, and nothing is trimmed or limited while reading.
struct WatermarkOptions {
    std::string mode;
    std::string text;
    std::optional<std::string> fontFile;
    std::string fontName;
    std::string weight = "normal";
    double fontPx = 36;
    std::string color = "#ffffff";
    std::string imagePath;
    std::string horizontal = "right";
    std::string vertical = "bottom";
    double offset = 20;
    double opacity = 100;
    std::int64_t angle = 0;  // 0, 90, 180 or 270
};

struct ExportRequest {
    std::string id;
    std::string sourcePath;
    std::string targetPath;
    std::string format;
    float quality = 0;
    std::optional<std::int64_t> maxWidth;
    std::optional<std::int64_t> maxHeight;
    std::optional<WatermarkOptions> watermark;
    std::optional<std::int64_t> orientation;
    std::optional<FramePacking> stereo;
    std::optional<VideoProjection> projection;
    std::optional<ThumbRef> sourceThumb;
    std::optional<bool> keepDepth;
};

struct ExportResponse {
    std::string id;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> format;
    std::optional<std::int64_t> bytes;
    std::optional<std::string> error;
    std::optional<std::string> watermarkError;
    std::optional<bool> frameBlank;
};

void writeJson(JsonWriter& writer, const ExportResponse& response);
// The request as its reader takes it back, every field that was read (a worker that runs the export
// reads it so): its source catalog thumbnail left out, whose bytes go apart.
void writeJson(JsonWriter& writer, const ExportRequest& request);
