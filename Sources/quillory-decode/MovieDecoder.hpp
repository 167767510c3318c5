// Movies: which files the movie decoder takes.
#pragma once
#include <filesystem>

namespace MovieDecoder {

// True when the path's extension names a movie container the movie decoder reads; reads nothing.
// FIXME: there is no movie decoder yet, so it takes no file.
bool handles(const std::filesystem::path& path);

}  // namespace MovieDecoder
