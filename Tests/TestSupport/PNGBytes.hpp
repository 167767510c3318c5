// PNG files written chunk by chunk in memory, for tests that need exact or hostile headers.
#pragma once
#include "TestSupport/FileBytes.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace PNGBytes {

using TestSupport::Bytes;

// Appends one chunk: its length, type, data and CRC.
void appendChunk(Bytes& png, const char* type, const Bytes& data);

// A PNG whose header claims width x height but whose pixel data is empty: the shape of a hostile
// file that asks for more memory than it has pixels.
Bytes headerOnly(std::uint32_t width, std::uint32_t height);

// An 8-bit RGB PNG of a horizontal gradient, with tEXt chunks (key, text) before its pixels.
Bytes gradient(std::uint32_t width, std::uint32_t height, const std::vector<std::pair<std::string, std::string>>& texts = {});

// The width and height that a PNG's header declares.
std::pair<std::uint32_t, std::uint32_t> declaredSize(const Bytes& png);

}  // namespace PNGBytes
