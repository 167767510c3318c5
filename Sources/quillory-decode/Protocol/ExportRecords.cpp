/*
 * Reads the export request from parsed JSON and writes it back in the same form, along with the
 * export response. The watermark reader is lenient: it starts from defaults and takes each member
 * only when that member has the right type, so a malformed watermark never fails its own reading.
 * The request writer uses the same keys as the readers and writes numbers through
 * numberOrInfinity, so that infinities survive being read back.
 */
#include "Protocol/ExportRecords.hpp"

#include "Protocol/JsonRead.hpp"
#include "Protocol/JsonWriter.hpp"

namespace JsonRead {
namespace {

// A member of the watermark replaces its default only when it has the field's JSON type.
template <class T>
void takeIfTyped(const Fields& fields, const char* key, T& out) {
    // A missing or null member leaves the default in place.
    auto member = fields.member(key);
    if (!member || member->is_null()) return;
    T taken{};
    // taken is moved into out only when value() succeeds, so a wrongly typed member, such as a
    // string for "opacity", also keeps the default.
    if (value(*member, taken)) out = std::move(taken);
}

}  // namespace

bool value(Element element, WatermarkOptions& out) {
    // Reset first, so nothing from an earlier read survives a member that is now missing.
    out = WatermarkOptions{};
    Fields fields(element);
    if (!fields.ok()) return true;  // not an object: every default
    takeIfTyped(fields, "mode", out.mode);
    takeIfTyped(fields, "text", out.text);
    std::string fontFile;
    // fontFile is read as a plain string and then assigned, so only a string member changes it.
    if (auto member = fields.member("fontFile"); member && value(*member, fontFile)) out.fontFile = fontFile;
    takeIfTyped(fields, "fontName", out.fontName);
    takeIfTyped(fields, "weight", out.weight);
    takeIfTyped(fields, "fontPx", out.fontPx);
    takeIfTyped(fields, "color", out.color);
    takeIfTyped(fields, "imagePath", out.imagePath);
    takeIfTyped(fields, "horizontal", out.horizontal);
    takeIfTyped(fields, "vertical", out.vertical);
    takeIfTyped(fields, "offset", out.offset);
    takeIfTyped(fields, "opacity", out.opacity);
    double angle = 0;
    if (auto member = fields.member("angle"); member && value(*member, angle)) {
        // Only a right angle passes: 90 becomes 90, while 45 or 90.5 leaves the default. Because
        // the number is read as a double first, 90.0 counts too.
        if (angle == 0 || angle == 90 || angle == 180 || angle == 270) out.angle = static_cast<std::int64_t>(angle);
    }
    // Always succeeds, even when members were dropped.
    return true;
}

// Five keys are required; "watermark" goes through the lenient reader above.
bool value(Element element, ExportRequest& out) {
    return Fields(element)
        .required("id", out.id)
        .required("sourcePath", out.sourcePath)
        .required("targetPath", out.targetPath)
        .required("format", out.format)
        .required("quality", out.quality)
        .optional("maxWidth", out.maxWidth)
        .optional("maxHeight", out.maxHeight)
        .optional("watermark", out.watermark)
        .optional("orientation", out.orientation)
        .optional("stereo", out.stereo)
        .optional("projection", out.projection)
        .optional("sourceThumb", out.sourceThumb)
        .optional("keepDepth", out.keepDepth)
        .ok();
}

}  // namespace JsonRead

void writeJson(JsonWriter& writer, const ExportResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("width", response.width);
    writer.field("height", response.height);
    writer.field("format", response.format);
    writer.field("bytes", response.bytes);
    writer.field("error", response.error);
    writer.field("watermarkError", response.watermarkError);
    writer.field("frameBlank", response.frameBlank);
    writer.endObject();
}

namespace {

// A number member that the reader takes back as it was, an infinity included.
void numberField(JsonWriter& writer, std::string_view name, double value) {
    writer.key(name);
    writer.numberOrInfinity(value);
}

// An absent value writes neither a key nor a value.
void numberField(JsonWriter& writer, std::string_view name, const std::optional<double>& value) {
    if (value) numberField(writer, name, *value);
}

// Members are written under the same keys the lenient reader takes, so a written watermark reads
// back to the same options.
void writeWatermark(JsonWriter& writer, const WatermarkOptions& options) {
    writer.beginObject();
    writer.field("mode", options.mode);
    writer.field("text", options.text);
    writer.field("fontFile", options.fontFile);
    writer.field("fontName", options.fontName);
    writer.field("weight", options.weight);
    numberField(writer, "fontPx", options.fontPx);
    writer.field("color", options.color);
    writer.field("imagePath", options.imagePath);
    writer.field("horizontal", options.horizontal);
    writer.field("vertical", options.vertical);
    numberField(writer, "offset", options.offset);
    numberField(writer, "opacity", options.opacity);
    writer.field("angle", options.angle);
    writer.endObject();
}

void writeProjection(JsonWriter& writer, const VideoProjection& projection) {
    writer.beginObject();
    writer.field("Projection", projection.projection);
    numberField(writer, "CoverLeft", projection.coverLeft);
    numberField(writer, "CoverRight", projection.coverRight);
    numberField(writer, "CoverTop", projection.coverTop);
    numberField(writer, "CoverBottom", projection.coverBottom);
    numberField(writer, "Padding", projection.padding);
    numberField(writer, "PosePitch", projection.posePitch);
    numberField(writer, "PoseRoll", projection.poseRoll);
    numberField(writer, "DefaultPan", projection.defaultPan);
    numberField(writer, "DefaultTilt", projection.defaultTilt);
    numberField(writer, "DefaultFOV", projection.defaultFOV);
    numberField(writer, "ViewAspect", projection.viewAspect);
    // Leveling is written row by row as an array of arrays, which matches how the reader takes it.
    if (projection.leveling) {
        writer.key("Leveling");
        writer.beginArray();
        for (const auto& row : *projection.leveling) {
            writer.beginArray();
            for (double value : row) writer.numberOrInfinity(value);
            writer.endArray();
        }
        writer.endArray();
    }
    numberField(writer, "Overlap", projection.overlap);
    writer.endObject();
}

}  // namespace

// Writes the request with the keys that value(Element, ExportRequest&) reads, so that reader can
// parse it back.
void writeJson(JsonWriter& writer, const ExportRequest& request) {
    writer.beginObject();
    writer.field("id", request.id);
    writer.field("sourcePath", request.sourcePath);
    writer.field("targetPath", request.targetPath);
    writer.field("format", request.format);
    // quality is widened to double so it goes through numberOrInfinity like the other numbers.
    numberField(writer, "quality", static_cast<double>(request.quality));
    writer.field("maxWidth", request.maxWidth);
    writer.field("maxHeight", request.maxHeight);
    if (request.watermark) {
        writer.key("watermark");
        writeWatermark(writer, *request.watermark);
    }
    writer.field("orientation", request.orientation);
    // The stereo packing is written inline with the keys that value(Element, FramePacking&) reads,
    // including leftFirst, which that reader requires.
    if (request.stereo) {
        writer.key("stereo");
        writer.beginObject();
        writer.field("layout", request.stereo->layout);
        writer.field("leftFirst", request.stereo->leftFirst);
        writer.field("source", request.stereo->source);
        writer.endObject();
    }
    if (request.projection) {
        writer.key("projection");
        writeProjection(writer, *request.projection);
    }
    writer.field("keepDepth", request.keepDepth);
    writer.endObject();
}
