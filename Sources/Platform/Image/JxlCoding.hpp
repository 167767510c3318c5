// How a JPEG XL file's picture is coded, read by libjxl from the head of the file without decoding
// a pixel: what decides how much its decoder holds.
#pragma once
#include "Platform/Files/ByteSource.hpp"

#include <cstdint>
#include <optional>

namespace PlatformImage::JxlCoding {

// At most this many bytes of the file's head are handed to libjxl to find the basic facts: they
// sit at the start of the codestream, after the container's first boxes.
constexpr std::uint64_t maxHeadBytes = 4u << 20;

enum class Coding {
    // Lossy colour in XYB, or a JPEG recompressed (its coefficients kept, reconstruction data in a
    // `jbrd` box): the VarDCT road, whose decoder works in float planes of the picture.
    transformed,
    // Samples in the picture's own colour space without JPEG reconstruction data: lossless, coded by
    // the modular road, whose decoder keeps 32-bit integer planes of every channel whole.
    modular,
};

struct Facts {
    Coding coding = Coding::modular;
    bool jpegReconstruction = false;
};

// Nothing when libjxl cannot read the basic facts from the first maxHeadBytes of the file.
std::optional<Facts> read(const Files::ByteSource& source);

}  // namespace PlatformImage::JxlCoding
