// The response stream of quillory-decode: a private duplicate of the descriptor that was standard
// output at start, so that anything else written to descriptor 1 is discarded.
#pragma once
#include "Protocol/JsonWriter.hpp"

#include <string_view>

namespace ResponseStream {

// Duplicates descriptor 1 for responses and points descriptor 1 at "/dev/null". When any step
// fails, responses go to standard output itself and descriptor 1 is left as it is.
void setUp();

// The descriptor responses are written on.
int descriptor();

// The one writer that encodes every response.
JsonWriter& encoder();

// Writes one line (a line feed is appended) in one complete write; a failed write is not reported.
void writeLine(std::string_view line);

// Writes text that already ends in its line feed, without copying it; a failed write is not reported.
void writeAll(std::string_view text);

// The line that stands in for a response that could not be encoded.
void writeEncodingFailure(std::string_view id);

}  // namespace ResponseStream

// Encodes one response and writes it as one line; never fails towards the caller. Absent optional
// fields are left out; a response that cannot be encoded (a non-finite number) becomes
// {"id":...,"error":"response encoding failed"}.
template <class Response>
void respond(const Response& response, std::string_view id) {
    JsonWriter& writer = ResponseStream::encoder();
    writer.reset();
    writeJson(writer, response);
    if (writer.failed()) {
        ResponseStream::writeEncodingFailure(id);
    } else {
        writer.endLine();
        ResponseStream::writeAll(writer.text());
    }
    writer.reset();
}
