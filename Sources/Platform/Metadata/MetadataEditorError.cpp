// The editor's failures as the host reads them: apart from the editor, so that a program can show
// them without loading exiv2.
#include "Platform/Metadata/MetadataEditor.hpp"

namespace MetadataEditor {

std::string Error::description() const {
    switch (kind) {
    case ErrorKind::notWritable: return "this format can't be rewritten";
    case ErrorKind::largeXmp:
        return "the file's XMP packet is " + std::to_string(size) + " bytes, more than " + std::to_string(maxXmpPacketBytes);
    case ErrorKind::unreadable: return detail.empty() ? "the file's metadata could not be read" : detail;
    case ErrorKind::writeFailed: return detail.empty() ? "the rewrite failed" : detail;
    }
    return detail;
}

}  // namespace MetadataEditor
