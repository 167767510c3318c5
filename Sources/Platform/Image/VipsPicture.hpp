// Private to the picture layer: moving pictures in and out of vips images.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <vips/vips.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace PlatformImage::Vips {

struct Unref {
    void operator()(VipsImage* image) const {
        if (image) g_object_unref(image);
    }
};
using Image = std::unique_ptr<VipsImage, Unref>;

struct UnrefSource {
    void operator()(VipsSource* source) const {
        if (source) g_object_unref(source);
    }
};
using Source = std::unique_ptr<VipsSource, UnrefSource>;

// An image cast and trimmed to a format a picture holds (signed and wider integers to 16 bits,
// doubles to floats, bands past the ones kept dropped), with that format: what toPicture reads.
// Fails with zeroSize or tooLarge past the picture caps, shortPixels for samples no picture holds.
struct Shaped {
    Image holder;
    VipsImage* working = nullptr;
    PixelFormat format;
};
Result<Shaped, PictureError> shaped(VipsImage* image, Alpha alphaKind);

// The image's embedded profile; empty when it has none.
std::vector<std::uint8_t> iccOf(VipsImage* image);

// Decodes every pixel of a vips image into a picture: 8 or 16-bit or float samples, one to five
// bands, its embedded profile attached. The alpha given says how an alpha band is to be read.
// Fails with tooLarge past the picture caps and shortPixels when the decode itself fails.
Result<Picture, PictureError> toPicture(VipsImage* image, Alpha alphaKind = Alpha::straight);

// The pixels of a vips image as toSRGB8 gives them (8-bit sRGB, its profile applied, alpha as
// asked: straight or none), converted strip by strip as vips computes them, so that a deep
// picture is never held whole at its own depth. The same bytes as toSRGB8 of toPicture.
Result<Picture, PictureError> toSRGB8Picture(VipsImage* image, Alpha alpha);

// A vips image over a copy of the picture's pixels (interpretation set from its model).
Image fromPicture(const Picture& picture);

// A vips image over memory the caller keeps for as long as the image and everything made from it
// are used: packed rows of the format, no copy. Reading the image reads the memory; an image
// written to it (vips_image_write) fills the memory.
Image viewOf(const std::uint8_t* pixels, int width, int height, const PixelFormat& format);

}  // namespace PlatformImage::Vips
