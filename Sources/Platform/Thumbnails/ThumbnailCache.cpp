// Looking up the thumbnail cache: the entry's name from the URI's MD5, and the freshness texts read
// from the PNG's tEXt chunks by a bounded walk.
#include "Platform/Thumbnails/ThumbnailCache.hpp"

#include "Platform/Thumbnails/RegularFile.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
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
constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// The keyword/text pairs of a PNG's tEXt chunks; nothing when the bytes are no PNG.
std::optional<std::map<std::string, std::string>> textsOf(const std::vector<std::uint8_t>& png) {
    if (png.size() < 8 || std::memcmp(png.data(), pngSignature, 8) != 0) return std::nullopt;
    std::map<std::string, std::string> texts;
    std::size_t at = 8;
    for (std::size_t chunk = 0; chunk < maxChunks; ++chunk) {
        if (png.size() - at < 12) break;
        std::uint32_t length = bigEndian32(&png[at]);
        if (length > png.size() - at - 12) break;
        std::string_view type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        std::string_view data(reinterpret_cast<const char*>(&png[at + 8]), length);
        if (type == "tEXt") {
            auto zero = data.find('\0');
            if (zero != std::string_view::npos) texts.emplace(data.substr(0, zero), data.substr(zero + 1));
        }
        if (type == "IEND") break;
        at += 12 + std::size_t{length};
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
    struct stat status {};
    if (!file.is_absolute() || ::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string uri = uriOf(file);
    if (uri.empty()) return std::nullopt;
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), static_cast<gssize>(uri.size()));
    std::string name = std::string(digest) + ".png";
    g_free(digest);

    const std::string mtime = std::to_string(static_cast<long long>(status.st_mtime));
    const std::string size = std::to_string(static_cast<long long>(status.st_size));
    for (const auto& folder : sizeFolders) {
        if (folder.side < maxPixel) continue;
        auto png = RegularFile::read(cacheDirectory / folder.name / name, 1, maxEntryBytes, RegularFile::Links::follow);
        if (!png) continue;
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
