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
    // The system's thumbnailer was stopped at its time limit (20 seconds) before it drew the picture:
    // too large for it to draw in time, which says nothing of the file being unreadable.
    thumbnailerTimedOut,
    // The temporary directory takes no file of a reader that needs one (the system's thumbnailer):
    // missing, read-only, not a directory or full. No verdict on the file. The last case: a value
    // read from a worker is checked against it.
    temporaryUnwritable,
};

// The message the host receives as "error".
std::string description(DecodeError error);

// Names the temporary directory that temporaryUnwritable's message names: the one the host gave
// the program. Set once at the start, before any request; until then, TMPDIR or "/tmp".
void nameTemporaryDirectory(std::string directory);
