/*
 * Reads the batch requests from parsed JSON and writes the batch responses as JSON objects. Each
 * reader chains one Fields check per key and reports through ok() whether every required key was
 * present and readable. Each writer emits its members in a fixed order, one object per call.
 */
#include "Protocol/BatchRecords.hpp"

#include "Protocol/JsonRead.hpp"
#include "Protocol/JsonWriter.hpp"

namespace JsonRead {

// Both keys are required, so a reference missing either one fails to read.
bool value(Element element, ThumbRef& out) {
    return Fields(element).required("catalogDb", out.catalogDb).required("thumbId", out.thumbId).ok();
}

// Unlike the other batch requests, classify has no optional members: "admit" must be sent even
// when it is empty.
bool value(Element element, ClassifyRequest& out) {
    return Fields(element).required("id", out.id).required("paths", out.paths).required("admit", out.admit).ok();
}

bool value(Element element, PrintRequest& out) {
    // "thumbs" may be left out; its entries are optional ThumbRef values, so a null entry is
    // accepted.
    return Fields(element).required("id", out.id).required("paths", out.paths).optional("thumbs", out.thumbs).ok();
}

bool value(Element element, AnalyzeRequest& out) {
    return Fields(element)
        .required("id", out.id)
        .required("paths", out.paths)
        .optional("thumbs", out.thumbs)
        .optional("warmUp", out.warmUp)
        .ok();
}

// All four per-item arrays are optional and read independently; none is checked here against the
// length of "paths".
bool value(Element element, SignatureRequest& out) {
    return Fields(element)
        .required("id", out.id)
        .required("paths", out.paths)
        .optional("orientations", out.orientations)
        .optional("stereos", out.stereos)
        .optional("projections", out.projections)
        .optional("thumbs", out.thumbs)
        .ok();
}

}  // namespace JsonRead

void writeJson(JsonWriter& writer, const ClassifyResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("types", response.types);
    writer.field("error", response.error);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const PrintResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("prints", response.prints);
    writer.field("printSizes", response.printSizes);
    writer.field("printReasons", response.printReasons);
    writer.field("error", response.error);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const ThumbnailAnalysis& analysis) {
    writer.beginObject();
    writer.field("keywords", analysis.keywords);
    writer.field("keywordsReason", analysis.keywordsReason);
    writer.field("featurePrint", analysis.featurePrint);
    writer.field("featurePrintSize", analysis.featurePrintSize);
    writer.field("featurePrintReason", analysis.featurePrintReason);
    writer.field("error", analysis.error);
    writer.endObject();
}

// "analyses" holds ThumbnailAnalysis objects, each written by the overload above.
void writeJson(JsonWriter& writer, const AnalyzeResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("analyses", response.analyses);
    writer.field("error", response.error);
    writer.field("textRecognitionHeld", response.textRecognitionHeld);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const SignatureResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("signatures", response.signatures);
    writer.field("blanks", response.blanks);
    writer.field("error", response.error);
    writer.endObject();
}
