/*
 * Answers every path with nothing, so no file is taken as a QuickTime VR movie.
 */
#include "QTVR.hpp"

namespace QTVR {

std::optional<Sniffed> sniff(const std::filesystem::path&) { return std::nullopt; }

}  // namespace QTVR
