// Movies made by ffmpeg for the media tests, once per test program, and what ffprobe says of their
// packets; a packet damaged in place as a bad sector or a cut transfer leaves it.
#pragma once
#include "TestSupport/TemporaryDirectory.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct AVFormatContext;

namespace MovieFixtures {

// The folder of the fixtures, shared by the tests of one program.
const TestSupport::TemporaryDirectory& fixtures();

// A movie made once by the ffmpeg arguments that follow its input (testsrc2 of `source`).
std::filesystem::path made(const std::string& name, const std::string& source, const std::string& coding);

// Runs ffmpeg with an argument vector (no shell) after its usual quiet options; the test fails
// when it does.
void ffmpeg(const std::vector<std::string>& arguments);

// The packets of a movie's video track as ffprobe lists them: where each lies in the file, its
// size, its presentation time and whether it is a key frame.
struct Packet {
    std::int64_t position = 0;
    std::int64_t size = 0;
    double seconds = 0;
    bool key = false;
};
std::vector<Packet> packetsOf(const std::filesystem::path& movie);

// The movie opened by FFmpeg's demuxer with its streams probed, and the index of its video stream
// in `video` (-1 without one), for the caller to close; nothing, and the test fails, where it
// cannot be opened.
AVFormatContext* openedMovie(const std::filesystem::path& movie, int& video);

// Damages the packet shown at `seconds`: `length` of its bytes from `skip` on are overwritten.
void damagePacket(const std::filesystem::path& movie, double seconds, std::int64_t skip = 8, std::int64_t length = 64);
// The same within the packet's data, `length` bytes from its middle on.
void damagePacketWithin(const std::filesystem::path& movie, double seconds, std::int64_t length = 64);
// Moves the time a transport stream's packet at `seconds` carries in its header `ahead` seconds
// later, as damage to the header leaves it; its data stays whole.
void damagePacketTime(const std::filesystem::path& movie, double seconds, double ahead);

// A frame as a player shows it when it plays the movie from its first byte.
struct Shown {
    double seconds = 0;  // from the time of the stream's first packet
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // three bytes a pixel, rows from the top
    bool concealed = false;         // marked by the decoder as drawn over damaged or missing data
    // Its time lies further past the frame before it than a player waits: 10 s in a stream whose
    // clock may jump, an hour in others.
    bool farAhead = false;
};
// What FFmpeg's own decoder puts out decoding the video track of the whole file in order, with its
// default flags, as a player plays it: every frame it puts out, a packet it refuses passed over as
// the decoder goes on (where FFmpeg's command line stops at some AV1 damage, a player goes on).
// The frame shown at a time is the last one put out before the first whose time is later (a
// frame put out with an earlier time than the one before it is shown late, at once; one whose time
// lies further past the frame before it than a player waits does not end the one before: a damaged
// time, it shows at its own time only, and the frames after it go on at theirs; a clock that
// jumps, the frames after it follow).
struct Played {
    std::vector<Shown> frames;
    // A packet was refused, or a frame drawn over damage, before the first frame was put out.
    bool failedBeforeFirst = false;
};
Played playedFromStart(const std::filesystem::path& movie);
// The frame a player shows at `seconds`, if any.
const Shown* shownAt(const Played& played, double seconds);
// The peak signal-to-noise ratio of two pictures of three bytes a pixel, in dB; infinity when equal.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes);

}  // namespace MovieFixtures
