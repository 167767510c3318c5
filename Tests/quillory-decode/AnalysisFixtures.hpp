// Fixtures of the analysis tests: pictures drawn by ImageMagick, as pictures and as files.
#pragma once
#include "../PlatformVision/VisionFixtures.hpp"
#include "Platform/Image/Picture.hpp"

#include <fstream>

namespace AnalysisFixtures {

using namespace VisionFixtures;

// The drawn RGBA bytes as a picture with straight alpha.
inline PlatformImage::Picture pictureOf(const PlatformVision::Bitmap& bitmap) {
    PlatformImage::PixelFormat format{PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8,
                                      PlatformImage::Alpha::straight};
    return PlatformImage::Picture::make(bitmap.width, bitmap.height, format, static_cast<std::size_t>(bitmap.width) * 4,
                                        bitmap.rgba)
        .value();
}

inline PlatformImage::Picture plainPicture(int width, int height, const std::string& colour) {
    return pictureOf(drawn(width, height, colour));
}

// Writes a picture file with ImageMagick; `arguments` go between the canvas and the output.
inline bool drawFile(const std::filesystem::path& path, int width, int height, const std::string& background,
                     const std::vector<std::string>& drawing = {}) {
    std::vector<std::string> arguments{"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                                       "xc:" + background};
    arguments.insert(arguments.end(), drawing.begin(), drawing.end());
    arguments.push_back(path.string());
    int status = 0;
    run(arguments, status);
    return status == 0;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace AnalysisFixtures
