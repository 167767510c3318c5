// Peer tools (ImageMagick, exiv2, ffmpeg, python3) run by the tests to make fixtures and check results.
#pragma once
#include "TestSupport/FileBytes.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// The path in single quotes, for a shell command line.
std::string quoted(const std::filesystem::path& path);

// Runs a command line through the shell with its output thrown away; the test fails when the
// command does.
void run(const std::string& command);

// Runs a program with an argument vector (no shell) and returns its standard output; `status` gets
// its exit status, or -1 when it could not start or did not exit.
Bytes run(const std::vector<std::string>& arguments, int& status);

}  // namespace TestSupport
