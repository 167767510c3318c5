/*
 * Reads the writeMetadata and copyAttributes requests from JSON and writes their responses. A
 * MetadataValue's kind is settled by trying one reader after another. Each response writer emits
 * its members in a fixed order and leaves unset optionals out of the line.
 */
#include "Protocol/MetadataRecords.hpp"

#include "Protocol/JsonRead.hpp"
#include "Protocol/JsonWriter.hpp"

namespace JsonRead {

// An array of texts is tried first, then a number, then a text; nothing converts between them.
bool value(Element element, MetadataValue& out) {
    // The order decides the kind: ["a","b"] becomes the list, 3 becomes the double, and "3" stays
    // a text because the number reader does not take it.
    std::vector<std::string> list;
    if (value(element, list)) {
        out.value = std::move(list);
        return true;
    }
    double number;
    if (value(element, number)) {
        out.value = number;
        return true;
    }
    std::string text;
    if (value(element, text)) {
        out.value = std::move(text);
        return true;
    }
    // An element that none of the three readers takes leaves out.value as it was and fails the
    // read.
    return false;
}

bool value(Element element, WriteMetadataRequest& out) {
    return Fields(element)
        .required("id", out.id)
        .required("path", out.path)
        .required("output", out.output)
        .optional("set", out.set)
        .optional("remove", out.remove)
        .optional("paths", out.paths)
        .optional("removePaths", out.removePaths)
        .ok();
}

bool value(Element element, CopyAttributesRequest& out) {
    return Fields(element).required("id", out.id).required("from", out.from).required("to", out.to).ok();
}

}  // namespace JsonRead

// Members go out as id, written, error, reason. An unset optional is left out, so an answer
// carries only the outcome members the operation filled.
void writeJson(JsonWriter& writer, const WriteMetadataResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("written", response.written);
    writer.field("error", response.error);
    writer.field("reason", response.reason);
    writer.endObject();
}

// Only id is certain to appear. copied and error show up only when the operation set them.
void writeJson(JsonWriter& writer, const CopyAttributesResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("copied", response.copied);
    writer.field("error", response.error);
    writer.endObject();
}
