// Text recognition through tesseract with its English data: lines of text with a confidence.
#pragma once
#include "Platform/Vision/Bitmap.hpp"
#include "Platform/Vision/VisionError.hpp"
#include "Support/Result.hpp"

#include <stop_token>
#include <string>
#include <vector>

namespace PlatformVision {

struct TextObservation {
    std::string text;      // one line, UTF-8
    float confidence = 0;  // 0 to 1
};

// Pictures whose long side is past this are reduced first: it bounds the recognizer's time and memory.
constexpr int maxRecognitionSide = 4096;
// Smaller pictures are enlarged towards this long side (at most three times), so that the
// letters of a thumbnail reach a height the recognizer reads well.
constexpr int preferredRecognitionSide = 1024;

// The lines of text in the picture, in reading order. Every call starts an engine of its own and
// touches nothing shared, so a call that its caller stopped waiting for can end on its own thread.
// Once `stop` is asked, the recognizer gives up at its next look at it (before each word it reads,
// once the page's layout is found) and the call fails ("the recognition was stopped").
Result<std::vector<TextObservation>, Error> recognizeText(const Bitmap& bitmap, std::stop_token stop = {});

}  // namespace PlatformVision
