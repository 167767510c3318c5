/*
 * Validates raw verb words and turns verbs, transfer modes, mode words and colour selectors into
 * text for logs and errors.
 */
#include "CatalogPreview/QuickDraw/QuickDrawTypes.hpp"

namespace QuickDraw {

// The raw word is cast first and then matched, so only the seven declared values come back. For
// example, 50 gives clip, while 5 or 254 give nothing.
std::optional<QDVerb> qdVerbFromRaw(std::uint16_t rawValue) {
    switch (static_cast<QDVerb>(rawValue)) {
    case QDVerb::frame:
    case QDVerb::paint:
    case QDVerb::erase:
    case QDVerb::invert:
    case QDVerb::fill:
    case QDVerb::clip:
    case QDVerb::ignore: return static_cast<QDVerb>(rawValue);
    }
    return std::nullopt;
}

std::string description(QDVerb verb) {
    switch (verb) {
    case QDVerb::frame: return "frame";
    case QDVerb::paint: return "paint";
    case QDVerb::erase: return "erase";
    case QDVerb::invert: return "invert";
    case QDVerb::fill: return "fill";
    case QDVerb::clip: return "clip";
    case QDVerb::ignore: return "ignore";
    }
    // An enum class can hold values outside its cases, and any such value describes as an empty
    // string.
    return {};
}

std::string description(QuickDrawTransferMode mode) {
    switch (mode) {
    case QuickDrawTransferMode::copyMode: return "copy";
    case QuickDrawTransferMode::orMode: return "or";
    case QuickDrawTransferMode::xorMode: return "xor";
    case QuickDrawTransferMode::bicMode: return "bic";
    case QuickDrawTransferMode::notCopyMode: return "!copy";
    case QuickDrawTransferMode::notOrMode: return "!or";
    case QuickDrawTransferMode::notXorMode: return "!xor";
    case QuickDrawTransferMode::notBic: return "!bic";
    }
    return {};
}

// For example, rawValue 10 has low bits 2 (xor) and 0x08 set, giving "[xor pattern] (10)". The
// value 0x48 sets both flags: "[copy pattern dither] (72)".
std::string QuickDrawMode::description() const {
    std::string text = "[";
    text += QuickDraw::description(transferMode());
    if (isPattern()) text += " pattern";
    if (isDither()) text += " dither";
    return text + "] (" + std::to_string(rawValue) + ")";
}

std::string description(QDColorSelection selection) {
    switch (selection) {
    case QDColorSelection::foreground: return "foreground";
    case QDColorSelection::background: return "background";
    case QDColorSelection::operations: return "operations";
    case QDColorSelection::highlight: return "highlight";
    }
    return {};
}

}  // namespace QuickDraw
