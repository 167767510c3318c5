/*
 * Reads the five file-operation requests from a parsed JSON object and writes their five responses
 * as JSON objects. Each reader chains JsonRead::Fields calls, where the first failing field sticks
 * and every later call does nothing, so `ok()` is true only when every required key is present,
 * non-null and of its type. Each writer opens one object, writes the record's members in a fixed
 * key order through JsonWriter, and closes it; the caller supplies the writer and ends the line.
 */
#include "Protocol/FileRecords.hpp"

#include "Protocol/JsonRead.hpp"
#include "Protocol/JsonWriter.hpp"

namespace JsonRead {

// Both arrays must hold strings only, so a bare number in either one fails the whole record; their
// two lengths are not compared here.
bool value(Element element, PathRequest& out) {
    return Fields(element).required("id", out.id).required("devices", out.devices).required("inodes", out.inodes).ok();
}

bool value(Element element, ReleaseRequest& out) {
    return Fields(element).required("id", out.id).required("catalogDb", out.catalogDb).ok();
}

bool value(Element element, UbiquityRequest& out) {
    // "download" may be missing or null, and both leave it empty; a value of any other type than
    // bool fails the request.
    return Fields(element).required("id", out.id).required("path", out.path).optional("download", out.download).ok();
}

bool value(Element element, SwapRequest& out) {
    return Fields(element).required("id", out.id).required("a", out.a).required("b", out.b).ok();
}

bool value(Element element, CanSwapRequest& out) {
    return Fields(element).required("id", out.id).required("path", out.path).ok();
}

}  // namespace JsonRead

// Keys are written in this order, whatever the optionals hold; how an empty optional appears
// depends on JsonWriter::field.
void writeJson(JsonWriter& writer, const PathResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("paths", response.paths);
    writer.field("reasons", response.reasons);
    writer.field("error", response.error);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const ReleaseResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("released", response.released);
    writer.field("error", response.error);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const UbiquityResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("ubiquitous", response.ubiquitous);
    writer.field("downloaded", response.downloaded);
    writer.field("downloadRequested", response.downloadRequested);
    writer.field("error", response.error);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const SwapResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("swapped", response.swapped);
    writer.field("error", response.error);
    // The key differs from the member name, so a reader of the response must look for "errno" and
    // not "errorNumber".
    writer.field("errno", response.errorNumber);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const CanSwapResponse& response) {
    writer.beginObject();
    writer.field("id", response.id);
    writer.field("canSwap", response.canSwap);
    writer.field("error", response.error);
    writer.field("errno", response.errorNumber);
    writer.endObject();
}
