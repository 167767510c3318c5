// Movies made by ffmpeg for the media tests, once per test program, and what ffprobe says of their
// packets; a packet damaged in place as a bad sector or a cut transfer leaves it.
#pragma once
#include "TestSupport/TemporaryDirectory.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// Damages the packet shown at `seconds`: `length` of its bytes from `skip` on are overwritten.
void damagePacket(const std::filesystem::path& movie, double seconds, std::int64_t skip = 8, std::int64_t length = 64);

}  // namespace MovieFixtures
