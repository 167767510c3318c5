#include "Decoding/MovieDecoder.hpp"

namespace MovieDecoder {

std::string MovieError::description() const {
    switch (kind) {
    case Kind::unopenable: return "the video could not be opened: " + detail;
    case Kind::noFrame: return "no frame of the video could be drawn: " + detail;
    case Kind::noVideoTrack: return "the file has no video track this computer can read";
    case Kind::mpeg1NotSupported: return "MPEG-1 video is not supported yet";
    }
    return {};
}

std::string description(const Failure& failure) {
    if (const auto* movie = std::get_if<MovieError>(&failure)) return movie->description();
    return ::description(std::get<DecodeError>(failure));
}

bool handles(const std::filesystem::path&) { return false; }

namespace {
MovieError notBuilt() { return {MovieError::Kind::unopenable, "this build has no movie decoder"}; }
}  // namespace

Result<Described, Failure> open(const std::filesystem::path&, const std::optional<VideoProjection>&) {
    return fail(Failure{notBuilt()});
}

Result<Decoded, Failure> decode(const std::filesystem::path&, std::int64_t, const std::optional<FramePacking>&,
                                const std::optional<VideoProjection>&, std::optional<double>) {
    return fail(Failure{notBuilt()});
}

}  // namespace MovieDecoder
