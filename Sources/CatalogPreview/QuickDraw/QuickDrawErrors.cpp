/*
 * Builds the text form of picture errors. quoted and byteList turn raw values into finished field
 * text, and render joins a case name with labelled fields. QuickDrawError::description chooses
 * each kind's fields from text, secondText and numbers. Message cases are quoted, while record
 * cases insert text as it already stands.
 */
#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"

namespace QuickDraw {

namespace CaseText {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Only quotes and backslashes get a backslash; every other character passes through
        // unchanged, so say "hi" becomes "say \"hi\"".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string byteList(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes before every element but the first, so {1, 255} gives [1, 255] and an
        // empty span gives [].
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::string render(std::string_view name, std::span<const Field> fields) {
    std::string out(name);
    // With no fields the bare name is returned, not name(), which is how missingColorTableError
    // prints.
    if (fields.empty()) return out;
    out += "(";
    bool first = true;
    for (const Field& field : fields) {
        if (!first) out += ", ";
        first = false;
        // An empty label drops the "label: " prefix, so fields {{"row","3"},{"","x"}} under name n
        // give n(row: 3, x).
        if (!field.label.empty()) out.append(field.label).append(": ");
        out.append(field.text);
    }
    return out + ")";
}

}  // namespace CaseText

std::string QuickDrawError::description() const {
    using CaseText::quoted;
    using CaseText::render;
    // Reads numbers by label position, so each case reads only the slots its constructor filled;
    // withNumber fills slot 0, and corruptPackbitLine reads all three as row, expected and actual
    // length.
    auto number = [this](int i) { return std::to_string(numbers[i]); };
    switch (kind) {
    case QuickDrawErrorKind::quickDrawIoError: return render("quickDrawIoError", {{"message", quoted(text)}});
    case QuickDrawErrorKind::unknownOpcodeError: return render("unknownOpcodeError", {{"opcode", number(0)}});
    case QuickDrawErrorKind::unknownQuickDrawVersionError:
        return render("unknownQuickDrawVersionError", {{"version", number(0)}});
    case QuickDrawErrorKind::corruptColorTableError: return render("corruptColorTableError", {{"message", quoted(text)}});
    case QuickDrawErrorKind::invalidStr32: return render("invalidStr32", {{"length", number(0)}});
    case QuickDrawErrorKind::invalidClutError: return render("invalidClutError", {{"clut", text}});
    case QuickDrawErrorKind::clutTooBigError: return render("clutTooBigError", {{"clut", text}});
    case QuickDrawErrorKind::corruptPackbitLine:
        return render("corruptPackbitLine",
                      {{"row", number(0)}, {"expectedLength", number(1)}, {"actualLength", number(2)}});
    case QuickDrawErrorKind::corruptRegion: return render("corruptRegion", {{"boundingBox", text}});
    case QuickDrawErrorKind::renderingError: return render("renderingError", {{"message", quoted(text)}});
    case QuickDrawErrorKind::wrongComponentNumber:
        return render("wrongComponentNumber", {{"componentNumber", number(0)}});
    case QuickDrawErrorKind::unsupportedVerb: return render("unsupportedVerb", {{"verb", text}});
    case QuickDrawErrorKind::unsupportedQD1Color: return render("unsupportedQD1Color", {{"colorCode", number(0)}});
    case QuickDrawErrorKind::corruptPayload: return render("corruptPayload", {{"message", quoted(text)}});
    case QuickDrawErrorKind::invalidFract: return render("invalidFract", {{"message", quoted(text)}});
    case QuickDrawErrorKind::invalidPhotoShopDepth: return render("invalidPhotoShopDepth", {{"depth", number(0)}});
    case QuickDrawErrorKind::invalidCommentPayload: return render("invalidCommentPayload", {{"payload", text}});
    case QuickDrawErrorKind::invalidReservedSize: return render("invalidReservedSize", {{"reservedType", text}});
    case QuickDrawErrorKind::invalidPackType: return render("invalidPackType", {{"packtype", number(0)}});
    case QuickDrawErrorKind::corruptRegionLine: return render("corruptRegionLine", {{"line", number(0)}});
    case QuickDrawErrorKind::missingDestinationRect:
        return render("missingDestinationRect", {{"message", quoted(text)}});
    // This is the only case that reads secondText, printing the foreground colour from text and
    // the background from secondText.
    case QuickDrawErrorKind::unsupportedBlend: return render("unsupportedBlend", {{"fg", text}, {"bg", secondText}});
    case QuickDrawErrorKind::cannotBlend: return render("cannotBlend", {{"message", quoted(text)}});
    case QuickDrawErrorKind::cannotConvertToRGB: return render("cannotConvertToRGB", {{"color", text}});
    case QuickDrawErrorKind::missingColorTableError: return render("missingColorTableError", {});
    }
    // Reached only when kind holds none of the listed enumerators, and it gives an empty string.
    return {};
}

}  // namespace QuickDraw
