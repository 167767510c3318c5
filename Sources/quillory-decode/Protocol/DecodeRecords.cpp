/*
 * Reads the decode request, its envelope and its nested records from parsed JSON, and writes the
 * decode response and its nested records back. The readers chain Fields checks and succeed only
 * when every required key reads; ExifFill instead tries two shapes in turn. Property values go
 * through a visitor that maps each alternative of the variant to one JSON form, recursing into
 * arrays and maps.
 */
#include "Protocol/DecodeRecords.hpp"

#include "Protocol/JsonRead.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Support/Base64.hpp"

#include <cmath>

namespace JsonRead {

// Only "id" and "op" are looked at here, and of the two only "id" must be present.
bool value(Element element, RequestEnvelope& out) {
    return Fields(element).required("id", out.id).optional("op", out.op).ok();
}

// A number is tried first, then an array of numbers.
bool value(Element element, ExifFill& out) {
    // Left uninitialised because it is read only after value() has filled it.
    double number;
    if (value(element, number)) {
        out.value = number;
        return true;
    }
    std::vector<double> numbers;
    // An array of numbers such as [1.8, 2.2] lands here; a string or an object fails both tries,
    // and so the entry.
    if (value(element, numbers)) {
        out.value = std::move(numbers);
        return true;
    }
    return false;
}

// Only "path" is required; "exif" is a map whose values are each read as an ExifFill.
bool value(Element element, DecodeSource& out) {
    return Fields(element)
        .required("path", out.path)
        .optional("orientation", out.orientation)
        .optional("width", out.width)
        .optional("height", out.height)
        .optional("make", out.make)
        .optional("model", out.model)
        .optional("typeHint", out.typeHint)
        .optional("metadataPath", out.metadataPath)
        .optional("exif", out.exif)
        .ok();
}

// All four fractions are required, and none is range-checked here: a width of 1.5 reads without
// complaint.
bool value(Element element, CropRect& out) {
    return Fields(element)
        .required("x", out.x)
        .required("y", out.y)
        .required("width", out.width)
        .required("height", out.height)
        .ok();
}

bool value(Element element, PosterView& out) {
    return Fields(element).required("pan", out.pan).required("tilt", out.tilt).required("fov", out.fov).ok();
}

// Because "leftFirst" is required here, the struct's default of true never takes effect for a
// packing read from JSON.
bool value(Element element, FramePacking& out) {
    return Fields(element)
        .required("layout", out.layout)
        .required("leftFirst", out.leftFirst)
        .optional("source", out.source)
        .ok();
}

// Every key here starts with an upper-case letter, unlike the other records; "Leveling" is read as
// an array of arrays of numbers.
bool value(Element element, VideoProjection& out) {
    return Fields(element)
        .required("Projection", out.projection)
        .optional("CoverLeft", out.coverLeft)
        .optional("CoverRight", out.coverRight)
        .optional("CoverTop", out.coverTop)
        .optional("CoverBottom", out.coverBottom)
        .optional("Padding", out.padding)
        .optional("PosePitch", out.posePitch)
        .optional("PoseRoll", out.poseRoll)
        .optional("DefaultPan", out.defaultPan)
        .optional("DefaultTilt", out.defaultTilt)
        .optional("DefaultFOV", out.defaultFOV)
        .optional("ViewAspect", out.viewAspect)
        .optional("Leveling", out.leveling)
        .optional("Overlap", out.overlap)
        .ok();
}

// The four required keys are id, path, maxPixel and quality; every other member stays unset when
// its key is absent.
bool value(Element element, DecodeRequest& out) {
    return Fields(element)
        .required("id", out.id)
        .required("path", out.path)
        .required("maxPixel", out.maxPixel)
        .required("quality", out.quality)
        .optional("sidecar", out.sidecar)
        .optional("orientation", out.orientation)
        .optional("source", out.source)
        .optional("factsOnly", out.factsOnly)
        .optional("warmUp", out.warmUp)
        .optional("stereo", out.stereo)
        .optional("projection", out.projection)
        .optional("seconds", out.seconds)
        .optional("view", out.view)
        .optional("crop", out.crop)
        .optional("thumbnailOnly", out.thumbnailOnly)
        .ok();
}

}  // namespace JsonRead

void writeJson(JsonWriter& writer, const Summary& summary) {
    writer.beginObject();
    writer.field("width", summary.width);
    writer.field("height", summary.height);
    writer.field("orientation", summary.orientation);
    writer.field("format", summary.format);
    writer.field("captureDate", summary.captureDate);
    writer.field("camera", summary.camera);
    writer.field("lens", summary.lens);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const AutoKeywords& keywords) {
    writer.beginObject();
    writer.field("labels", keywords.labels);
    writer.field("colors", keywords.colors);
    writer.field("text", keywords.text);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const SidecarReport& report) {
    writer.beginObject();
    writer.field("read", report.read);
    writer.field("merged", report.merged);
    writer.field("error", report.error);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const SidecarMarks& marks) {
    writer.beginObject();
    writer.field("rating", marks.rating);
    writer.field("reject", marks.reject);
    writer.field("label", marks.label);
    writer.endObject();
}

// Besides id, usedFallback is the only member that is not optional, so every response carries
// both.
void writeJson(JsonWriter& writer, const DecodeResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("webpBase64", response.webpBase64);
    writer.field("summary", response.summary);
    writer.field("exif", response.exif);
    writer.field("keywords", response.keywords);
    writer.field("keywordsReason", response.keywordsReason);
    writer.field("textRecognitionHeld", response.textRecognitionHeld);
    writer.field("featurePrint", response.featurePrint);
    writer.field("featurePrintSize", response.featurePrintSize);
    writer.field("featurePrintReason", response.featurePrintReason);
    writer.field("error", response.error);
    writer.field("usedFallback", response.usedFallback);
    writer.field("frameBlank", response.frameBlank);
    writer.field("sidecar", response.sidecar);
    writer.field("sidecarMarks", response.sidecarMarks);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const PropertyValue& property) {
    struct Visitor {
        JsonWriter& writer;
        void operator()(const PropertyValue::Other&) { writer.null(); }
        void operator()(bool value) { writer.boolean(value); }
        // Integers go to writer.integer rather than number, which keeps their integer form in the
        // output.
        void operator()(std::int64_t value) { writer.integer(value); }
        // Non-finite numbers have no JSON form; they are written as null so the response survives.
        void operator()(double value) {
            if (std::isfinite(value))
                writer.number(value);
            else
                writer.null();
        }
        void operator()(const std::string& value) { writer.string(value); }
        // A date becomes its plain count of seconds, such as 1.5e9, under the same finiteness rule
        // as a double.
        void operator()(const PropertyValue::Date& value) {
            if (std::isfinite(value.secondsSince1970))
                writer.number(value.secondsSince1970);
            else
                writer.null();
        }
        // Bytes have no JSON type, so they become a Base64 text string.
        void operator()(const PropertyValue::Bytes& value) { writer.string(Base64::encode(value.data)); }
        // Nested arrays and maps are handed to their own writeJson overloads.
        void operator()(const PropertyArray& values) { writeJson(writer, values); }
        void operator()(const PropertyMap& values) { writeJson(writer, values); }
    };
    // std::visit calls the operator that matches whichever alternative the variant holds.
    std::visit(Visitor{writer}, property.value);
}
