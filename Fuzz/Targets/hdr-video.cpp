// High-dynamic-range movies: the boxes of a track's sample description (hvcC, the Dolby Vision
// records, mastering display and light levels, the multiview eye views) read into the movie's
// facts, and the light levels of a sample's SEI messages. The input: a movie, then optionally a
// section with a sample (else the movie's first "mdat" is taken as one).
#include "Decoding/HDRVideo.hpp"
#include "Decoding/Stereo.hpp"
#include "FuzzSupport.hpp"
#include "Platform/Media/AtomReader.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

bool finite(const HDRVideo::Curve& curve) {
    return std::isfinite(curve.sdrWhite) && std::isfinite(curve.knee) && std::isfinite(curve.sourcePeak);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = FuzzSupport::split({data, size}, FuzzSupport::sectionMarker, 2);
    Files::ByteSource source(parts[0]);
    std::vector<std::uint8_t> sample;
    if (parts.size() > 1) {
        sample.assign(parts[1].begin(), parts[1].end());
    } else if (auto mdat = AtomReader::child(source, "mdat", 0, source.size())) {
        sample = source.read(mdat->begin, static_cast<std::size_t>(std::min<std::uint64_t>(mdat->length(), 1 << 20)));
    }
    for (std::uint32_t track = 1; track <= 2; ++track) {
        auto description = AtomReader::videoSampleDescription(source, track);
        if (!description) continue;
        Media::VideoFormat format;
        format.subtype = description->format;
        format.atoms = std::move(description->atoms);
        // The demuxer hands these on as blocks of its own; here they come as stored.
        if (auto found = format.atoms.find("mdcv"); found != format.atoms.end() && !found->second.empty())
            format.masteringDisplay = found->second.front();
        if (auto found = format.atoms.find("clli"); found != format.atoms.end() && !found->second.empty())
            format.contentLightLevel = found->second.front();
        format.transfer = track == 1 ? Media::Transfer::pq : Media::Transfer::hlg;
        format.primaries = Media::Primaries::bt2020;
        const HDRVideo::Facts facts = HDRVideo::facts(format);
        (void)facts.drawing();
        (void)facts.properties();
        (void)Stereo::multiview(format);
        std::optional<double> peak = facts.masteringPeak;
        if (auto lengthSize = HDRVideo::nalLengthSize(format)) {
            if (*lengthSize < 1 || *lengthSize > 4) std::abort();
            const HDRVideo::LightLevels levels = HDRVideo::hevcLightLevels(sample, *lengthSize);
            if (levels.masteringPeak) peak = levels.masteringPeak;
        }
        const HDRVideo::Curve curve = HDRVideo::playerCurve(peak);
        if (!finite(curve) || !(curve.sourcePeak > 0) || !(curve.sdrWhite > 0)) std::abort();
    }
    return 0;
}
