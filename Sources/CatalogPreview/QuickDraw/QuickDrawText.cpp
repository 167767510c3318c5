/*
 * Parses the layout record carried by text-begin comments, rejecting any justification, flip or
 * line-height byte past the last declared case so that each cast below yields a declared
 * enumerator.
 */
#include "CatalogPreview/QuickDraw/QuickDrawText.hpp"

namespace QuickDraw {

Result<QDTextPictRecord, QuickDrawError> readTextPictRecord(QuickDrawDataReader& reader) {
    QDTextPictRecord record;
    auto justification = QD_TRY(reader.readUInt8());
    if (justification > 6) {
        return fail(QuickDrawError::ioError("Could not parse justification value " + std::to_string(justification)));
    }
    record.justification = static_cast<QDTextJustification>(justification);
    auto flip = QD_TRY(reader.readUInt8());
    if (flip > 2) return fail(QuickDrawError::ioError("Could not parse flip value " + std::to_string(flip)));
    record.flip = static_cast<QDTextFlip>(flip);
    record.angle = FixedPoint::whole(QD_TRY(reader.readInt16()));
    auto lineHeight = QD_TRY(reader.readUInt8());
    if (lineHeight > 4) {
        return fail(QuickDrawError::ioError("Could not parse line height value " + std::to_string(lineHeight)));
    }
    record.lineHeight = static_cast<QDTextLineHeight>(lineHeight);
    reader.skip(1);
    // The fixed-point value is added to the whole degrees: 45 followed by a fixed 0.5 gives 45.5.
    // A record with fewer than four bytes left keeps whole degrees.
    if (reader.remaining() >= 4) record.angle += QD_TRY(reader.readFixed());
    return record;
}

}  // namespace QuickDraw
