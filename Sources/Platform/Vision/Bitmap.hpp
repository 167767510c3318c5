// The pixels the analyses work on: 8-bit RGBA in sRGB with premultiplied alpha, and the few
// drawing steps they need (resampling, mirrored copies, gray).
#pragma once
#include <cstdint>
#include <vector>

namespace PlatformVision {

// Rows top first, exactly width x 4 bytes each. A transparent area is black, as premultiplied
// pixels over a zeroed canvas are.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    // Transparent black; sizes below 1 give an empty bitmap.
    static Bitmap blank(int width, int height);
    bool isEmpty() const { return width < 1 || height < 1; }
    std::uint8_t* pixel(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
    const std::uint8_t* pixel(int x, int y) const {
        return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
};

// One 8-bit channel a pixel, rows of exactly width bytes.
struct GrayBitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> gray;
};

enum class Interpolation {
    low,   // the nearest pixel
    high,  // shrinking averages every source pixel a target pixel covers; enlarging is bilinear
};

// The bitmap stretched to width x height (each at least 1; an empty source gives transparent black).
Bitmap resampled(const Bitmap& bitmap, int width, int height, Interpolation interpolation);
GrayBitmap resampled(const GrayBitmap& bitmap, int width, int height, Interpolation interpolation);

struct Rect {
    int x = 0;  // from the left
    int y = 0;  // from the top
    int width = 0;
    int height = 0;
};

enum class Mirror { none, leftRight, topBottom };

// Draws `image` unscaled with its top-left corner at (x, y), mirrored as asked, source over, and
// only where it falls inside `clip` and the canvas.
void drawOver(Bitmap& canvas, const Bitmap& image, int x, int y, Mirror mirror, Rect clip);

// Device gray of every pixel over black (luminance of the premultiplied colour).
GrayBitmap grayOver(const Bitmap& bitmap);

}  // namespace PlatformVision
