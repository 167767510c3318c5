/*
 * Keeps responses apart from stray output. setUp moves the real standard output to a private
 * descriptor and points descriptor 1 at /dev/null, and every response line is then written on that
 * private descriptor. Until setUp has run, or when it fails, descriptor 1 itself carries the
 * responses. One shared encoder and one reused line buffer persist across calls, so response
 * writes must not overlap.
 */
#include "Protocol/ResponseStream.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace ResponseStream {
namespace {

// Starts as descriptor 1, so writes made before setUp, or after a failed one, still reach standard
// output.
int responseDescriptor = STDOUT_FILENO;
std::string line;

}  // namespace

void setUp() {
    int duplicate = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Whichever step fails, every descriptor already opened is closed, and descriptor 1 keeps its
    // original target.
    if (duplicate < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        if (duplicate >= 0) close(duplicate);
        if (null >= 0) close(null);
        responseDescriptor = STDOUT_FILENO;
        return;
    }
    // After dup2, descriptor 1 refers to /dev/null on its own, so this extra descriptor is no
    // longer needed.
    close(null);
    // Children started by the picture layer (thumbnailers) must not inherit the response stream.
    fcntl(duplicate, F_SETFD, FD_CLOEXEC);
    responseDescriptor = duplicate;
}

int descriptor() { return responseDescriptor; }

JsonWriter& encoder() {
    static JsonWriter writer;
    return writer;
}

void writeAll(std::string_view text) {
    const char* bytes = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take fewer bytes than asked, so the loop resumes from where it stopped. It
        // retries on EINTR and gives up without a report on any other error.
        ssize_t written = write(responseDescriptor, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

void writeLine(std::string_view text) {
    // The text and its line feed are copied into a reused buffer so they leave in one write. The
    // buffer keeps its capacity between calls.
    line.assign(text);
    line += '\n';
    writeAll(line);
}

void writeEncodingFailure(std::string_view id) {
    // A fresh writer is used rather than the shared encoder, because the shared one still holds
    // the document that failed.
    JsonWriter writer;
    writer.beginObject();
    writer.field("id", id);
    writer.field("error", "response encoding failed");
    writer.endObject();
    writeLine(writer.text());
}

}  // namespace ResponseStream
