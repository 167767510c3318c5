// Legacy iView and Media Pro catalogs written by their layout: the item count and tag, the items
// (each thumbnail picture's length at +1012 and the picture at +1024), the chunk chain with its
// "CELL" item index, and the trailer (the tag again and where the chain starts). Every part can be
// damaged on request.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace IviewCatalogFixture {

using Bytes = std::vector<std::uint8_t>;

struct Item {
    std::uint32_t id = 0;
    Bytes picture;                              // QuickDraw picture data without the file header
    std::optional<std::int32_t> length{};       // a picture length that lies
    std::optional<std::uint64_t> offset{};      // an index record that points elsewhere
};

struct Options {
    std::string tag = "025i";                   // "025i" (4-byte offsets) or "030i" (8-byte offsets)
    std::optional<std::uint32_t> itemCount{};   // the count at 0, when not the number of items
    std::vector<std::pair<std::string, Bytes>> chunksBefore{};  // chunks ahead of the index
    bool index = true;                          // write the "CELL" chunk
    std::optional<std::uint32_t> indexSize{};   // its declared size, when not its records'
    std::optional<std::uint64_t> chainStart{};  // the trailer's chain start, when not the real one
    std::optional<std::string> endTag{};        // the tag in the trailer, when not the file's
};

inline void put(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void putText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

inline Bytes build(const std::vector<Item>& items, const Options& options = {}) {
    const int width = options.tag == "030i" ? 8 : 4;
    Bytes out;
    put(out, options.itemCount.value_or(static_cast<std::uint32_t>(items.size())), 4);
    putText(out, options.tag);
    std::vector<std::uint64_t> offsets;
    for (const Item& item : items) {
        offsets.push_back(out.size());
        Bytes head(1024, 0);
        const auto length = static_cast<std::uint32_t>(item.length.value_or(static_cast<std::int32_t>(item.picture.size())));
        for (int i = 0; i < 4; ++i) head[1012 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), item.picture.begin(), item.picture.end());
    }
    const std::uint64_t chainStart = out.size();
    for (const auto& [name, data] : options.chunksBefore) {
        putText(out, name);
        put(out, data.size(), 4);
        out.insert(out.end(), data.begin(), data.end());
    }
    if (options.index) {
        Bytes records;
        for (std::size_t i = 0; i < items.size(); ++i) {
            put(records, items[i].offset.value_or(offsets[i]), width);
            put(records, items[i].id, 4);
            put(records, 0, 4);
        }
        putText(out, "CELL");
        put(out, options.indexSize.value_or(static_cast<std::uint32_t>(records.size())), 4);
        out.insert(out.end(), records.begin(), records.end());
    }
    // The chain ends at the trailer, whose first four bytes are the tag.
    putText(out, options.endTag.value_or(options.tag));
    put(out, options.chainStart.value_or(chainStart), width);
    return out;
}

}  // namespace IviewCatalogFixture
