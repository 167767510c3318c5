// Test fixtures of the analyses, made with peer tools at test time: pictures drawn by ImageMagick
// as raw RGBA or as files, and tiny ONNX classifiers written by python3-onnx.
#pragma once
#include "Platform/Vision/Bitmap.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace VisionFixtures {

// A picture drawn by ImageMagick: `drawing` are the arguments between the canvas and the output,
// e.g. {"-fill", "black", "-draw", "rectangle 0,0 9,9"}. Empty when the tool failed.
PlatformVision::Bitmap drawn(int width, int height, const std::string& background, const std::vector<std::string>& drawing = {});

// Writes a picture file with ImageMagick, in the format its extension names; `drawing` as above.
bool drawFile(const std::filesystem::path& path, int width, int height, const std::string& background,
              const std::vector<std::string>& drawing = {});

// The arguments that write `text` in large bold black letters.
std::vector<std::string> largeText(const std::string& text, int pointSize, int x, int y);

// Writes classifier.onnx and labels.txt into `folder` from a JSON description (see makeClassifier.py).
bool makeClassifier(const std::filesystem::path& folder, const std::string& description);

}  // namespace VisionFixtures
