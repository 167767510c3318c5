/*
 * Tells which paths the movie decoder takes; as written it answers no for every path.
 */
#include "MovieDecoder.hpp"

namespace MovieDecoder {

bool handles(const std::filesystem::path&) { return false; }

}  // namespace MovieDecoder
