// High-dynamic-range and Dolby Vision video: the facts a movie's video format gives (transfer,
// primaries, light levels, Dolby Vision profile), how its frames are to be drawn, and the tone
// mapping of PQ and HLG frames into standard-range sRGB pictures.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Platform/Media/FrameGenerator.hpp"
#include "Platform/Media/MovieAsset.hpp"
#include "Support/PropertyValue.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace HDRVideo {

// How poster frames of a movie are drawn.
enum class Drawing {
    plain,          // grab frames as they are
    extendedRange,  // grab the PQ or HLG signal and tone-map it
    composited,     // Dolby Vision without a compatible base layer: reshape its layers first
};

struct Facts {
    std::optional<std::string> transfer;   // "PQ" or "HLG"
    std::optional<std::string> primaries;  // "BT.709", "BT.2020"...
    std::optional<double> masteringPeak;   // cd/m²
    std::optional<std::int64_t> maxCLL;    // cd/m²
    std::optional<std::int64_t> dolbyVisionProfile;
    std::optional<std::int64_t> dolbyVisionCompatibility;
    bool carriesHvcC = false;
    bool nativeCodec = false;

    Drawing drawing() const;
    // "Transfer", "Primaries", "MasteringPeak", "MaxCLL", "DolbyVisionProfile", "DolbyVisionCompatibility",
    // each when known; empty unless a transfer or a Dolby Vision profile is.
    PropertyMap properties() const;
};

// The facts of a video format; never fails.
Facts facts(const Media::VideoFormat& format);

// The NAL length size (1 to 4) of the format's "hvcC" record.
std::optional<std::size_t> nalLengthSize(const Media::VideoFormat& format);

struct LightLevels {
    std::optional<std::int64_t> maxCLL;
    std::optional<double> masteringPeak;
};
// The light levels that the prefix SEI messages of one HEVC sample carry; the last non-zero wins.
LightLevels hevcLightLevels(std::span<const std::uint8_t> sample, std::size_t lengthSize);

// A tone curve, in cd/m².
struct Curve {
    double sdrWhite = 0;
    double knee = 0;
    double sourcePeak = 0;
    bool operator==(const Curve&) const = default;
};

// The curve for a source peak (none: the HLG and default curve).
Curve playerCurve(std::optional<double> peak);

// The BT.2390 roll-off of luminance x above the knee, computed in PQ space.
double shoulder(double x, double source, double target, double knee);

struct Tables {
    std::vector<float> scene;          // 4096: HLG signal to scene light
    std::vector<float> pq;             // 4096: PQ signal to display light in units of 203 cd/m²
    std::vector<float> gain;           // 8192: log-spaced luminance to the factor applied
    std::vector<std::uint8_t> encode;  // 4097: linear value to sRGB byte
};

// The tables of a curve, from a small cache of the curves used last, else built.
std::shared_ptr<const Tables> tables(const Curve& curve);

// A PQ or HLG frame (16-bit signal in BT.2020 primaries) tone-mapped to 8-bit sRGB; nothing for a
// frame of any other signal.
std::optional<PlatformImage::Picture> toneMapped(const Media::Frame& frame, std::optional<double> peak);

// A Dolby Vision frame composed as a player shows it: each component of its base layer reshaped by
// the frame's curves, the IPT-PQ result turned into BT.2020 light, then tone-mapped like a PQ frame.
// Nothing for a frame without Dolby Vision metadata or with matrices that cannot be inverted.
std::optional<PlatformImage::Picture> composited(const Media::Frame& frame);

// One component reshaped by its curve (inputs and result 0 to 1; `all` holds the pixel's three
// components, which the multivariate pieces read).
double reshaped(const Media::DolbyVisionMetadata::Curve& curve, double value, const double (&all)[3]);

}  // namespace HDRVideo
