// Looking up the thumbnail cache: the entry's name from the URI's MD5, and the freshness texts read
// from the PNG's tEXt chunks by a bounded walk.
#include "Platform/Thumbnails/ThumbnailCache.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"
#include "Support/PNGSignature.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace ThumbnailCache {

namespace {

struct SizeFolder {
    int side;
    const char* name;
};
constexpr std::array<SizeFolder, 4> sizeFolders{{{128, "normal"}, {256, "large"}, {512, "x-large"}, {1024, "xx-large"}}};

// A PNG holds a handful of chunks before its pixels; the walk stops long before a crafted file
// of empty chunks could keep it busy.
constexpr std::size_t maxChunks = 10000;

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The keyword/text pairs of a PNG's tEXt chunks; nothing when the bytes are no PNG.
std::optional<std::map<std::string, std::string>> textsOf(const std::vector<std::uint8_t>& png) {
    ByteReader reader(png);
    auto signature = reader.readBytes(pngSignature.size());
    if (!signature || !std::equal(signature->begin(), signature->end(), pngSignature.begin())) return std::nullopt;
    std::map<std::string, std::string> texts;
    for (std::size_t chunk = 0; chunk < maxChunks; ++chunk) {
        // Length, type, data, CRC: a chunk cut short ends the walk with what was found.
        ByteCursor cursor(reader.rest());
        const std::uint32_t length = cursor.u32();
        const std::string_view type = textOf(cursor.bytes(4));
        const std::string_view data = textOf(cursor.bytes(length));
        cursor.skip(4);
        if (!cursor.ok()) break;
        if (type == "tEXt") {
            auto zero = data.find('\0');
            if (zero != std::string_view::npos) texts.emplace(data.substr(0, zero), data.substr(zero + 1));
        }
        if (type == "IEND") break;
        if (!reader.skip(cursor.position())) break;
    }
    return texts;
}

}  // namespace

std::filesystem::path defaultDirectory() { return std::filesystem::path(g_get_user_cache_dir()) / "thumbnails"; }

std::string uriOf(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return {};
    std::string text(uri);
    g_free(uri);
    return text;
}

std::optional<std::vector<std::uint8_t>> fresh(const std::filesystem::path& file, int maxPixel,
                                               const std::filesystem::path& cacheDirectory) {
    const auto status = file.is_absolute() ? Files::regularFileStatus(file.string()) : std::nullopt;
    if (!status) return std::nullopt;
    std::string uri = uriOf(file);
    if (uri.empty()) return std::nullopt;
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), static_cast<gssize>(uri.size()));
    std::string name = std::string(digest) + ".png";
    g_free(digest);

    const std::string mtime = std::to_string(static_cast<long long>(status->modified));
    const std::string size = std::to_string(static_cast<long long>(status->size));
    for (const auto& folder : sizeFolders) {
        if (folder.side < maxPixel) continue;
        auto read = Files::readWholeFile((cacheDirectory / folder.name / name).string(), maxEntryBytes);
        if (!read || read->empty()) continue;
        std::optional<std::vector<std::uint8_t>> png = std::move(*read);
        auto texts = textsOf(*png);
        if (!texts) continue;
        auto text = [&](const char* key) -> const std::string* {
            auto found = texts->find(key);
            return found == texts->end() ? nullptr : &found->second;
        };
        const std::string* entryURI = text("Thumb::URI");
        const std::string* entryTime = text("Thumb::MTime");
        const std::string* entrySize = text("Thumb::Size");
        if (!entryURI || *entryURI != uri || !entryTime || *entryTime != mtime) continue;
        if (entrySize && *entrySize != size) continue;
        return png;
    }
    return std::nullopt;
}

}  // namespace ThumbnailCache
