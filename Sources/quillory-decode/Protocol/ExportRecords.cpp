#include "Protocol/ExportRecords.hpp"

#include "Protocol/JsonRead.hpp"
#include "Protocol/JsonWriter.hpp"

namespace JsonRead {
namespace {

// A member of the watermark replaces its default only when it has the field's JSON type.
template <class T>
void takeIfTyped(const Fields& fields, const char* key, T& out) {
    auto member = fields.member(key);
    if (!member || member->is_null()) return;
    T taken{};
    if (value(*member, taken)) out = std::move(taken);
}

}  // namespace

bool value(Element element, WatermarkOptions& out) {
    out = WatermarkOptions{};
    Fields fields(element);
    if (!fields.ok()) return true;  // not an object: every default
    takeIfTyped(fields, "mode", out.mode);
    takeIfTyped(fields, "text", out.text);
    std::string fontFile;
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
        if (angle == 0 || angle == 90 || angle == 180 || angle == 270) out.angle = static_cast<std::int64_t>(angle);
    }
    return true;
}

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
