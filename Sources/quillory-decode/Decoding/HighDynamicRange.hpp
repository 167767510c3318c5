// Brings extended-range pictures (float samples beyond 1) into the standard range with a global
// photographic tone-mapping operator, so that 8-bit thumbnails of them are not clipped white.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <span>

namespace HighDynamicRange {

// The picture tone-mapped to an 8-bit sRGB picture with premultiplied alpha, or the picture
// itself (the same object, pixels shared) when its samples are integers, when it never leaves
// the standard range, or when it cannot be worked on. Never fails.
PlatformImage::Picture toneMapped(const PlatformImage::Picture& picture);

// Tone-maps pixels of four floats (red, green, blue in linear light, alpha; colour premultiplied)
// in place. Answers whether it changed anything: nothing changes when no pixel exceeds 129/128.
bool map(std::span<float> pixels);

}  // namespace HighDynamicRange
