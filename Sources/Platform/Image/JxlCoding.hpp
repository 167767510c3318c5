// How a JPEG XL file's picture is coded, read from the head of the file without decoding a pixel:
// what decides how much its decoder holds.
#pragma once
#include "Platform/Files/ByteSource.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace PlatformImage::JxlCoding {

// At most this many bytes of the file's head are handed to libjxl to find the basic facts: they
// sit at the start of the codestream, after the container's first boxes.
constexpr std::uint64_t maxHeadBytes = 4u << 20;
// At most this many top-level boxes of a container are walked to find JPEG reconstruction data
// (a walk of one small read a box, which a file of tiny boxes could otherwise make endless).
// libjxl writes a handful.
constexpr std::size_t maxBoxes = 4096;

enum class Coding {
    // A JPEG's coefficients kept with the data to reconstruct the file (a `jbrd` box): the VarDCT
    // road, whose decoder works in float planes of the picture.
    recompressed,
    // Lossy colour in XYB (uses_original_profile = 0): VarDCT or modular, which the head does not
    // tell. The modular road keeps 32-bit integer planes of every channel whole.
    xyb,
    // Samples in the picture's own colour space: lossless (modular), or lossy on either road.
    original,
};

struct Facts {
    Coding coding = Coding::original;
    bool jpegReconstruction = false;
};

// Nothing when libjxl cannot read the basic facts from the first maxHeadBytes of the file. A
// `jbrd` box is found wherever it stands among the container's first maxBoxes boxes: libjxl's own
// transcoding of a JPEG writes it after the codestream's head.
std::optional<Facts> read(const Files::ByteSource& source);

}  // namespace PlatformImage::JxlCoding
