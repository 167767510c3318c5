/*
 * Gives each decoding failure its message, and keeps the temporary directory that one of those
 * messages names. A directory set through nameTemporaryDirectory wins. Until then, the message
 * reads TMPDIR at each call and falls back to /tmp when TMPDIR is unset or empty.
 */
#include "CatalogPreview/DecodeError.hpp"

#include <cstdlib>
#include <optional>

namespace {

// This is a function-local static built on first use, so it does not depend on the order in which
// other files' statics start. It has no lock, and the header has it set once before any request.
std::optional<std::string>& namedTemporaryDirectory() {
    static std::optional<std::string> named;
    return named;
}

std::string temporaryDirectory() {
    if (namedTemporaryDirectory()) return *namedTemporaryDirectory();
    const char* given = std::getenv("TMPDIR");
    return given && *given ? given : "/tmp";
}

}  // namespace

void nameTemporaryDirectory(std::string directory) { namedTemporaryDirectory() = std::move(directory); }

std::string description(DecodeError error) {
    switch (error) {
    case DecodeError::unreadable: return "file could not be read as an image";
    case DecodeError::encodeFailed: return "WebP encoding failed";
    case DecodeError::noImage: return "no image data found";
    case DecodeError::invalidDimensions: return "image has zero width or height";
    case DecodeError::blankRender: return "decoded to a single flat color, which is not an image";
    case DecodeError::unfinishedPicture:
        return "the picture could not be read to its end and drew nothing before it stopped";
    case DecodeError::cutShort: return "the file is cut short, and nothing of its picture could be decoded";
    case DecodeError::drewNothing: return "nothing of its picture could be decoded";
    case DecodeError::tooLarge: return "the picture is too large to decode within the memory a request may hold";
    case DecodeError::decoderStopped: return "the picture's decoder was stopped before it finished";
    case DecodeError::measuredWhole: return "the picture must be measured as it is decoded, and was not";
    case DecodeError::thumbnailerTimedOut:
        return "the picture is too large for the system's thumbnailer to draw within 20 seconds";
    case DecodeError::temporaryUnwritable: return "the temporary directory " + temporaryDirectory() + " cannot be written";
    }
    // Reached only for a value outside the named cases.
    return "unknown decoding failure";
}
