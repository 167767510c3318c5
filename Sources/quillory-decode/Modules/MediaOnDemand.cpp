// The platform layer's movie reading and video decoding as the program sees them: each call opens
// the media module on first need and passes through its table. A module that cannot be opened fails
// the call as the platform call itself fails, so each road answers its own error.
#include "Modules/Entries.hpp"

namespace Media {
namespace {

using Entries = Modules::MediaEntries;

// Modules::table opens the module under its lock on the first call and afterwards returns the same
// table, or the same failure text, every time.
Result<const Entries*, std::string> entries() { return Modules::table<Entries>(); }

// Puts a module failure in the CallError shape the decoding calls return: dlopen as the call, code
// 0, and the loader's reason as the text.
CallError unloaded(const std::string& reason) { return CallError{"dlopen", 0, reason}; }

}  // namespace

// Nothing of FFmpeg is loaded before its module, which silences it as it opens.
void silenceLibraries() {}

// The program-side asset keeps the module's table beside the module's handle, so every later call
// and the final close go back to the module that made it.
struct MovieAsset::State {
    const Entries* entries = nullptr;
    void* movie = nullptr;
    // A moved-from MovieAsset holds no State, so the defaulted moves below never close one movie
    // twice.
    ~State() { entries->closeMovie(movie); }
};

MovieAsset::MovieAsset(std::unique_ptr<State> state) : state_(std::move(state)) {}
MovieAsset::MovieAsset(MovieAsset&&) noexcept = default;
MovieAsset& MovieAsset::operator=(MovieAsset&&) noexcept = default;
MovieAsset::~MovieAsset() = default;

// Fails in two ways: the module cannot be loaded, and its reason text is wrapped as an Error; or
// the module's own open fails, and that error passes through.
Result<MovieAsset, Error> MovieAsset::open(const std::filesystem::path& path, std::chrono::nanoseconds budget) {
    auto table = entries();
    if (!table) return fail(Error{table.error()});
    // A plain pointer is enough, since the table stays loaded for the life of the process.
    const Entries* opened = table.value();
    auto movie = opened->openMovie(path, budget);
    if (!movie) return fail(movie.error());
    // The State is built only after a successful open, so its destructor never hands closeMovie a
    // handle that was never made.
    auto state = std::make_unique<State>();
    state->entries = opened;
    state->movie = movie.value();
    return MovieAsset(std::move(state));
}

double MovieAsset::duration() const { return state_->entries->duration(state_->movie); }
// The references come back from the module as returned, with no copy made here.
const std::vector<VideoTrack>& MovieAsset::videoTracks() const { return state_->entries->videoTracks(state_->movie); }
const std::vector<AudioTrack>& MovieAsset::audioTracks() const { return state_->entries->audioTracks(state_->movie); }
const Metadata& MovieAsset::metadata() const { return state_->entries->metadata(state_->movie); }
bool MovieAsset::expired() const { return state_->entries->expired(state_->movie); }

std::optional<std::vector<std::uint8_t>> MovieAsset::firstSample(const VideoTrack& track) {
    return state_->entries->firstSample(state_->movie, track);
}

// The same pairing as MovieAsset::State, for a generator handle.
struct FrameGenerator::State {
    const Entries* entries = nullptr;
    void* generator = nullptr;
    ~State() { entries->closeGenerator(generator); }
};

FrameGenerator::FrameGenerator(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameGenerator::FrameGenerator(FrameGenerator&&) noexcept = default;
FrameGenerator& FrameGenerator::operator=(FrameGenerator&&) noexcept = default;
FrameGenerator::~FrameGenerator() = default;

Result<FrameGenerator, Error> FrameGenerator::create(MovieAsset& asset, const VideoTrack& track, int maxPixel,
                                                     Range range) {
    // An asset exists only once the module is open.
    const Entries* opened = asset.state().entries;
    // Borrows the asset's table instead of looking the module up again, and passes the asset's
    // movie handle as the movie the generator reads.
    auto generator = opened->createGenerator(asset.state().movie, track, maxPixel, range);
    if (!generator) return fail(generator.error());
    // As in MovieAsset::open, the State exists only for a generator that was created.
    auto state = std::make_unique<State>();
    state->entries = opened;
    state->generator = generator.value();
    return FrameGenerator(std::move(state));
}

Result<Frame, Error> FrameGenerator::frame(double seconds, Tolerance tolerance) {
    // Forwards the module's result as is, error included.
    return state_->entries->frame(state_->generator, seconds, tolerance);
}

// These free calls have no handle to borrow a table from, so each looks the table up itself; a
// module that cannot load returns the CallError built by unloaded.
Result<FrameFormat, CallError> makeFormatDescription(std::uint32_t codecType, int width, int height) {
    auto table = entries();
    if (!table) return fail(unloaded(table.error()));
    return table.value()->makeFormatDescription(codecType, width, height);
}

Result<RGBFrame, CallError> decodeFrame(const FrameFormat& format, std::span<const std::uint8_t> data) {
    auto table = entries();
    if (!table) return fail(unloaded(table.error()));
    return table.value()->decodeFrame(format, data);
}

std::optional<RGBFrame> convertYUV420(int width, int height, std::span<const std::uint8_t> yPlane,
                                      std::span<const std::uint8_t> uPlane, std::span<const std::uint8_t> vPlane) {
    auto table = entries();
    // No reason is reported here, so a caller cannot tell a missing module from the module's own
    // empty answer.
    if (!table) return std::nullopt;
    return table.value()->convertYUV420(width, height, yPlane, uPlane, vPlane);
}

}  // namespace Media
