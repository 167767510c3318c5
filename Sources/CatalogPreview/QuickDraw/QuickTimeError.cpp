/*
 * Turns each QuickTime failure into its message by rendering the case text of that name, filling
 * in the error's text or length under the key that case uses.
 */
#include "CatalogPreview/QuickDraw/QuickTimeError.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"

namespace QuickDraw {

std::string QuickTimeError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::missingQuickTimePayload: return render("missingQuickTimePayload", {{"quicktimeOpcode", text}});
    case Kind::missingQuickTimeData: return render("missingQuickTimeData", {{"quicktimeImage", text}});
    case Kind::corruptQuickTimeAtomLength:
        return render("corruptQuickTimeAtomLength", {{"length", std::to_string(length)}});
    case Kind::missingQuickTimePart: return render("missingQuickTimePart", {{"code", text}});
    case Kind::missingClut: return render("missingClut", {{"quicktimeImage", text}});
    }
    // Reached only when kind holds a value outside the enumeration; gives an empty message.
    return {};
}

}  // namespace QuickDraw
