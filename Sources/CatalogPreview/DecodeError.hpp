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
};

// The message the host receives as "error".
std::string description(DecodeError error);
