/*
 * Reads the panorama and preview requests from JSON and writes the panorama, view and preview
 * responses. Each writer emits its members in the order listed and drops unset optionals through
 * JsonWriter::field. The view is nested inside the panorama answer only when present, and a
 * preview's PNG bytes are Base64-encoded straight into the document.
 */
#include "Protocol/PanoramaRecords.hpp"

#include "Protocol/JsonRead.hpp"
#include "Protocol/JsonWriter.hpp"

namespace JsonRead {

// maxEdge and orientation are read as 64-bit integers when present. Nothing here bounds their
// range.
bool value(Element element, PanoramaRequest& out) {
    return Fields(element)
        .required("id", out.id)
        .required("path", out.path)
        .required("targetDirectory", out.targetDirectory)
        .optional("maxEdge", out.maxEdge)
        .optional("orientation", out.orientation)
        .ok();
}

// width and height stay unset when the request omits them. No range is applied at this point.
bool value(Element element, PreviewRequest& out) {
    return Fields(element)
        .required("id", out.id)
        .required("path", out.path)
        .optional("width", out.width)
        .optional("height", out.height)
        .ok();
}

}  // namespace JsonRead

// All nine members are plain doubles, so every one is written. A non-finite angle makes number()
// fail the whole document, and respond() then sends the encoding-failure line in its place.
void writeJson(JsonWriter& writer, const PanoramaView& view) {
    writer.beginObject();
    writer.field("minPan", view.minPan);
    writer.field("maxPan", view.maxPan);
    writer.field("minTilt", view.minTilt);
    writer.field("maxTilt", view.maxTilt);
    writer.field("minFOV", view.minFOV);
    writer.field("maxFOV", view.maxFOV);
    writer.field("defaultPan", view.defaultPan);
    writer.field("defaultTilt", view.defaultTilt);
    writer.field("defaultFOV", view.defaultFOV);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const PanoramaResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("kind", response.kind);
    writer.field("width", response.width);
    writer.field("height", response.height);
    // The view is written as a nested object through the PanoramaView overload, and only when it
    // is set.
    writer.field("view", response.view);
    writer.field("files", response.files);
    writer.field("error", response.error);
    writer.endObject();
}

// pngBase64 goes through the Base64Bytes overload, so the bytes are encoded into the writer's
// buffer without building a separate string first.
void writeJson(JsonWriter& writer, const PreviewResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("name", response.name);
    writer.field("imageCount", response.imageCount);
    writer.field("sectionCount", response.sectionCount);
    writer.field("thumbnails", response.thumbnails);
    writer.field("thumbIds", response.thumbIds);
    writer.field("header", response.header);
    writer.field("note", response.note);
    writer.field("width", response.width);
    writer.field("height", response.height);
    writer.field("pngBase64", response.pngBase64);
    writer.field("error", response.error);
    writer.endObject();
}
