// The records of the "decode" operation: the envelope every line is read as first, the decode
// request with its nested records, and the decode response with its nested records.
#pragma once
#include "Support/PropertyValue.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class JsonWriter;

// The part of every request that is read first.
struct RequestEnvelope {
    std::string id;
    std::optional<std::string> op;  // absent or null means "decode"
};

// One value of DecodeSource's "exif" map: a number, or an array of numbers.
struct ExifFill {
    std::variant<double, std::vector<double>> value;
    bool isNumber() const { return value.index() == 0; }
};

// The picture that a developed rendition was made from.
struct DecodeSource {
    std::string path;
    std::optional<std::int64_t> orientation;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> typeHint;
    std::optional<std::string> metadataPath;
    std::optional<std::map<std::string, ExifFill>> exif;
};

// A region as fractions of the picture's width and height, from its top-left corner.
struct CropRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A view direction and field of view, in degrees.
struct PosterView {
    double pan = 0;
    double tilt = 0;
    double fov = 0;
};

// How a stereo picture or movie packs its two views into one frame.
struct FramePacking {
    std::string layout;  // "side-by-side" or "top-bottom"
    bool leftFirst = true;
    std::optional<std::string> source;
};

// The 360-degree layout of a picture or movie. Its JSON keys are the field names with an
// upper-case first letter ("Projection", "CoverLeft", ...).
struct VideoProjection {
    std::string projection;
    std::optional<double> coverLeft;
    std::optional<double> coverRight;
    std::optional<double> coverTop;
    std::optional<double> coverBottom;
    std::optional<double> padding;
    std::optional<double> posePitch;
    std::optional<double> poseRoll;
    std::optional<double> defaultPan;
    std::optional<double> defaultTilt;
    std::optional<double> defaultFOV;
    std::optional<double> viewAspect;
    std::optional<std::vector<std::vector<double>>> leveling;
    std::optional<double> overlap;
};

struct DecodeRequest {
    std::string id;
    std::string path;
    std::int64_t maxPixel = 0;  // clamped by the router, never while reading
    float quality = 0;
    std::optional<std::string> sidecar;
    std::optional<std::int64_t> orientation;
    std::optional<DecodeSource> source;
    std::optional<bool> factsOnly;
    std::optional<bool> warmUp;
    std::optional<FramePacking> stereo;
    std::optional<VideoProjection> projection;
    std::optional<double> seconds;
    std::optional<PosterView> view;
    std::optional<CropRect> crop;
    std::optional<bool> thumbnailOnly;
};

// The facts of a decoded picture or movie.
struct Summary {
    std::int64_t width = 0;   // as displayed
    std::int64_t height = 0;  // as displayed
    std::optional<std::int64_t> orientation;
    std::string format;
    std::optional<double> captureDate;  // seconds since 1970
    std::optional<std::string> camera;
    std::optional<std::string> lens;
};

// Lower-case words about a picture; all three arrays are always written.
struct AutoKeywords {
    std::vector<std::string> labels;
    std::vector<std::string> colors;
    std::vector<std::string> text;
};

// What became of the sidecar a request named: {"read":true}, {"read":true,"merged":false} or {"error":...}.
struct SidecarReport {
    std::optional<bool> read;
    std::optional<bool> merged;
    std::optional<std::string> error;
};

struct SidecarMarks {
    std::optional<std::int64_t> rating;
    std::optional<bool> reject;
    std::optional<std::string> label;
};

struct DecodeResponse {
    std::string id;
    std::optional<std::string> webpBase64;
    std::optional<Summary> summary;
    std::optional<PropertyMap> exif;  // every value written by the property-value rules
    std::optional<AutoKeywords> keywords;
    std::optional<std::string> keywordsReason;
    std::optional<bool> textRecognitionHeld;
    std::optional<std::string> featurePrint;
    std::optional<std::int64_t> featurePrintSize;
    std::optional<std::string> featurePrintReason;
    std::optional<std::string> error;
    bool usedFallback = false;
    std::optional<bool> frameBlank;
    std::optional<SidecarReport> sidecar;
    std::optional<SidecarMarks> sidecarMarks;
};

void writeJson(JsonWriter& writer, const Summary& summary);
void writeJson(JsonWriter& writer, const AutoKeywords& keywords);
void writeJson(JsonWriter& writer, const SidecarReport& report);
void writeJson(JsonWriter& writer, const SidecarMarks& marks);
void writeJson(JsonWriter& writer, const DecodeResponse& response);
// A property value: booleans as true/false, floating-point numbers (non-finite as null), integers,
// texts, dates as seconds since 1970, bytes as Base64, arrays and maps recursively, anything else null.
void writeJson(JsonWriter& writer, const PropertyValue& value);
