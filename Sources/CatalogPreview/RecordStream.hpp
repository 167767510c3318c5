// The record stream of a catalog: one JSON record per line, some naming their thumbnail.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace RecordStream {

// The "thumbId" texts of the first usable records, at most `limit` of them, in line order. Lines
// that are not JSON objects with a non-empty text "thumbId" are skipped; ids are not deduplicated.
std::vector<std::string> thumbIds(const std::vector<std::string>& lines, std::size_t limit);

}  // namespace RecordStream
