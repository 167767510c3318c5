/*
 * Pulls thumbnail ids from JSON lines: lines that don't parse as an object, or lack a non-empty
 * thumbId, are skipped; at most limit ids, duplicates kept.
 */
#include "CatalogPreview/RecordStream.hpp"

#include "CatalogPreview/CatalogJson.hpp"

namespace RecordStream {

std::vector<std::string> thumbIds(const std::vector<std::string>& lines, std::size_t limit) {
    std::vector<std::string> ids;
    // One parser serves every line.
    simdjson::dom::parser parser;
    for (const std::string& line : lines) {
        if (ids.size() >= limit) break;
        simdjson::dom::object record;
        if (parser.parse(line).get_object().get(record) != simdjson::SUCCESS) continue;
        auto id = CatalogJson::text(record, "thumbId");
        if (id && !id->empty()) ids.emplace_back(*id);
    }
    return ids;
}

}  // namespace RecordStream
