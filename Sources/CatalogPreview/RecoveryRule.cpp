/*
 * Reads where a catalog's thumbnails live from the JSON recovery block of its README and turns a
 * thumbnail id into a path relative to the bundle root. read() finds the marker pair, takes the
 * first fenced block inside it, parses it with simdjson and checks its format. Each bundle field
 * then overrides one default on its own, so a bad field leaves only that default in place.
 * relativePath() uses the resulting rule and needs no other state.
 */
#include "CatalogPreview/RecoveryRule.hpp"

#include "CatalogPreview/CatalogFileAccess.hpp"
#include "CatalogPreview/CatalogJson.hpp"

#include <algorithm>
#include <vector>

namespace {

constexpr std::string_view openingMarker = "<!-- quillory:recovery -->";
constexpr std::string_view closingMarker = "<!-- /quillory:recovery -->";
constexpr std::string_view openingFence = "```json";
constexpr std::string_view closingFence = "```";
// A shardLen outside 0 through 8, or one that is not a whole number, keeps the default of 2.
constexpr int largestShard = 8;

// The JSON text between the first marker pair's first fences, when the block is complete.
std::optional<std::string> recoveryBlockText(const std::string& readme) {
    std::vector<std::string> lines = CatalogFileAccess::splitLines(readme);
    // Lines must equal the markers exactly, with no trimming. The closing marker is looked for
    // only after the first opening marker.
    auto start = std::find(lines.begin(), lines.end(), openingMarker);
    if (start == lines.end()) return std::nullopt;
    auto end = std::find(start, lines.end(), closingMarker);
    if (end == lines.end()) return std::nullopt;
    // Both fences must lie strictly between the markers; a fence after the closing marker does not
    // count.
    auto fence = std::find(start + 1, end, openingFence);
    if (fence == end) return std::nullopt;
    auto close = std::find(fence + 1, end, closingFence);
    if (close == end) return std::nullopt;
    std::string text;
    for (auto line = fence + 1; line != close; ++line) {
        // The lines are joined with '\n' and no trailing line feed. An empty fenced block gives
        // "", which then fails to parse.
        if (line != fence + 1) text += '\n';
        text += *line;
    }
    return text;
}

// Characters as code points: ids are plain ASCII in practice, and a code point never splits a
// UTF-8 sequence.
std::size_t characterCount(std::string_view text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é1" is
    // three bytes but two characters.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view firstCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // `at` stops on the lead byte of character count+1, so the cut never falls inside a sequence.
    // For "ab12" with count 2 it stops at 2 and gives "ab".
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
    }
    return text.substr(0, at);
}

}  // namespace

ThumbnailRule ThumbnailRule::read(const std::optional<std::string>& readme) {
    ThumbnailRule rule;
    if (!readme) return rule;
    auto blockText = recoveryBlockText(*readme);
    if (!blockText) return rule;
    simdjson::dom::parser parser;
    simdjson::dom::object block;
    // Bytes that do not parse, or a top level that is not an object, keep the whole default rule.
    if (parser.parse(*blockText).get_object().get(block) != simdjson::SUCCESS) return rule;
    auto format = CatalogJson::text(block, "format");
    if (!format || (*format != "quillory" && *format != "quillory-recovery")) return rule;
    simdjson::dom::object bundle;
    if (block["bundle"].get_object().get(bundle) != simdjson::SUCCESS) return rule;

    simdjson::dom::element shard;
    if (bundle["shardLen"].get(shard) == simdjson::SUCCESS) {
        auto length = CatalogJson::wholeNumber(shard);
        if (length && *length >= 0 && *length <= largestShard) rule.shardLength = static_cast<int>(*length);
    }
    simdjson::dom::object paths;
    if (bundle["paths"].get_object().get(paths) == simdjson::SUCCESS) {
        auto folder = CatalogJson::text(paths, "thumbnails");
        if (folder && !folder->empty()) rule.folder = std::string(*folder);
    }
    if (auto pattern = CatalogJson::text(bundle, "thumbnailRule")) {
        std::size_t dot = pattern->rfind('.');
        // The extension runs from the last dot, with the dot kept: a pattern ending "x.png" gives
        // ".png". No dot, or a dot at the very end, keeps ".webp".
        if (dot != std::string_view::npos && pattern->size() - dot > 1) rule.extension = std::string(pattern->substr(dot));
    }
    return rule;
}

std::string ThumbnailRule::relativePath(const std::string& id) const {
    std::string path = folder + "/";
    auto shard = static_cast<std::size_t>(shardLength);
    // A shard folder is added only when the id has more characters than the shard length. With the
    // defaults, "ab12" gives "Contents/Thumbnails/ab/ab12.webp", but "ab" gives
    // "Contents/Thumbnails/ab.webp".
    if (shard < characterCount(id)) {
        path += firstCharacters(id, shard);
        path += "/";
    }
    return path + id + extension;
}
