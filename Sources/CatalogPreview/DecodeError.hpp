// The failures of picture decoding, shared by every decoder; each has one fixed message.
#pragma once
#include <string>

enum class DecodeError {
    unreadable,
    encodeFailed,
    noImage,
    invalidDimensions,
    blankRender,
    unfinishedPicture,
    cutShort,
    drewNothing,
    tooLarge,  // past the picture caps: its size, or the bytes a loader that reads it whole would hold
};

// The message the host receives as "error".
std::string description(DecodeError error);
