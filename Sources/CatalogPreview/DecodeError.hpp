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
    // The worker decoding it was ended otherwise than by running out of memory (killed, out of its
    // processor time): no verdict on the file, which no other reader (the system's thumbnailer)
    // is handed, since none would be bounded.
    decoderStopped,
    // Its cost is told only by running the whole of the caller's work where its memory is bounded,
    // which that caller does: nothing was decoded. Never an answer.
    measuredWhole,
};

// The message the host receives as "error".
std::string description(DecodeError error);
