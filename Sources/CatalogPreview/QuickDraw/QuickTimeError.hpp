// The failures of QuickTime image data inside a picture.
#pragma once
#include <cstdint>
#include <string>

namespace QuickDraw {

struct QuickTimeError {
    enum class Kind { missingQuickTimePayload, missingQuickTimeData, corruptQuickTimeAtomLength, missingQuickTimePart, missingClut };
    Kind kind;
    std::string text;         // the text of the carried opcode, image description or code
    std::int64_t length = 0;  // corruptQuickTimeAtomLength: the atom's size minus 8
    std::string description() const;
};

}  // namespace QuickDraw
