// Fixtures of the analysis tests: pictures drawn by ImageMagick, as our own pictures.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Platform/Vision/Bitmap.hpp"

#include <string>

namespace AnalysisFixtures {

// The drawn RGBA bytes as a picture with straight alpha.
PlatformImage::Picture pictureOf(const PlatformVision::Bitmap& bitmap);

PlatformImage::Picture plainPicture(int width, int height, const std::string& colour);

}  // namespace AnalysisFixtures
