// The media module: the platform layer's movie reading and video decoding, over FFmpeg.
#include "Modules/Entries.hpp"

namespace {

using Media::FrameGenerator;
using Media::MovieAsset;

// Turns a handle back into the MovieAsset that openMovie allocated in this module; it must not yet
// have been deleted by closeMovie.
MovieAsset& movieOf(void* movie) { return *static_cast<MovieAsset*>(movie); }
// The const overload serves the read-only entries, which take a const handle.
const MovieAsset& movieOf(const void* movie) { return *static_cast<const MovieAsset*>(movie); }

// A failure passes the asset's own error through unchanged; only a successful asset is allocated,
// so closeMovie never receives a handle for a failed open.
Result<void*, Media::Error> openMovie(const std::filesystem::path& path, std::chrono::nanoseconds budget) {
    auto asset = MovieAsset::open(path, budget);
    if (!asset) return fail(asset.error());
    // Moved onto the heap so the program holds it only as an opaque pointer; closeMovie deletes
    // it.
    return static_cast<void*>(new MovieAsset(std::move(asset).value()));
}

Result<void*, Media::Error> createGenerator(void* movie, const Media::VideoTrack& track, int maxPixel,
                                            Media::Range range) {
    // movieOf resolves the handle to the module's own asset, so the generator is built from that
    // object and not from the program's wrapper.
    auto generator = FrameGenerator::create(movieOf(movie), track, maxPixel, range);
    if (!generator) return fail(generator.error());
    return static_cast<void*>(new FrameGenerator(std::move(generator).value()));
}

}  // namespace

// Aggregate initialization binds by position, so the entries follow the field order of
// MediaEntries exactly; Media::silenceLibraries becomes the header's start function, run once as
// the module opens.
QUILLORY_MODULE_ENTRIES(MediaEntries) = {
    {Modules::entriesVersion, sizeof(Modules::MediaEntries), Modules::MediaEntries::name, Media::silenceLibraries},
    openMovie,
    [](void* movie) { delete static_cast<MovieAsset*>(movie); },
    [](const void* movie) { return movieOf(movie).duration(); },
    [](const void* movie) -> const std::vector<Media::VideoTrack>& { return movieOf(movie).videoTracks(); },
    [](const void* movie) -> const std::vector<Media::AudioTrack>& { return movieOf(movie).audioTracks(); },
    [](const void* movie) -> const Media::Metadata& { return movieOf(movie).metadata(); },
    [](void* movie, const Media::VideoTrack& track) { return movieOf(movie).firstSample(track); },
    [](const void* movie) { return movieOf(movie).expired(); },
    createGenerator,
    [](void* generator) { delete static_cast<FrameGenerator*>(generator); },
    [](void* generator, double seconds, Media::Tolerance tolerance) {
        // Takes a non-const handle because FrameGenerator::frame is called on a mutable generator.
        return static_cast<FrameGenerator*>(generator)->frame(seconds, tolerance);
    },
    Media::makeFormatDescription,
    Media::decodeFrame,
    Media::convertYUV420,
};
