// Pixel conversions of pictures: to 8-bit sRGB for encoders and drawing, through their profile.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace PlatformImage {

// The picture as tightly packed 8-bit red, green, blue, alpha rows in sRGB, its colour profile
// applied (gray and CMYK expanded), alpha as asked. Opaque pictures get alpha 255.
std::vector<std::uint8_t> rgba8(const Picture& picture, Alpha alpha);

// The same as a picture (sRGB, no profile attached). Alpha::none gives three channels.
Picture toSRGB8(const Picture& picture, Alpha alpha);

// The same made of a picture handed over whole, written over its own rows where no other picture
// shares them (a large picture is never held beside its converted copy); rows that are already
// what the conversion makes are handed back untouched.
Picture toSRGB8Over(Picture picture, Alpha alpha);

// The rows of a picture as toSRGB8 makes them, converted a band at a time for a writer that takes
// rows as it writes them, so that a large picture is never held beside a whole converted copy. It
// keeps the picture's rows (shared, not copied) and the profile's transform, made once.
class SRGB8Rows {
public:
    SRGB8Rows(Picture picture, Alpha alpha);
    ~SRGB8Rows();
    SRGB8Rows(const SRGB8Rows&) = delete;
    SRGB8Rows& operator=(const SRGB8Rows&) = delete;

    // Three samples a pixel without alpha, else four.
    int channels() const;

    // Converts rows [first, last) into `out`, tightly packed: the same bytes as those rows of
    // toSRGB8. Bands may be converted side by side on several threads.
    void convert(int first, int last, std::uint8_t* out) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The picture laid on opaque white (its colour premultiplied as rgba8 makes it, plus the white its
// alpha leaves uncovered): 8-bit sRGB without alpha, made over its own rows as toSRGB8Over makes it.
Picture onWhiteOver(Picture picture);

// The description text of an ICC profile ("Display P3"), or empty when it has none.
std::string profileDescription(const std::vector<std::uint8_t>& icc);

// A conversion of straight 8-bit RGBA pixels from an embedded RGB profile to sRGB, perceptual
// intent, alpha carried over unchanged: made once per profile and applied to each image after it.
class RgbProfileConversion {
public:
    // Nothing when the bytes are no ICC profile, describe another colour model than RGB, or give
    // no conversion.
    static std::unique_ptr<RgbProfileConversion> make(std::span<const std::uint8_t> icc);
    ~RgbProfileConversion();
    RgbProfileConversion(const RgbProfileConversion&) = delete;
    RgbProfileConversion& operator=(const RgbProfileConversion&) = delete;

    // Converts `pixels` RGBA pixels in place.
    void apply(std::uint8_t* rgba, std::size_t pixels) const;

private:
    struct State;
    explicit RgbProfileConversion(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace PlatformImage
