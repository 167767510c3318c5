/*
 * Names the content type of a file from a fixed table in which each entry gives an identifier, its
 * extensions, its MIME type and its direct parents. Lookups search the table by identifier, and
 * conformance follows the parent lists upward from a type. An extension that no entry lists
 * becomes a "dyn.extension." type, which conforms only to itself, public.data and public.item.
 * sniff decides a type from a file's first bytes and uses the lowercased extension only where the
 * bytes leave the choice open. formatName and shortFormat turn a type into a short uppercase
 * format name.
 */
#include "Platform/Types/ContentType.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"
#include "Support/PNGSignature.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>

namespace ContentType {
namespace {

// Every field is a view of a string literal in the table, so it lasts for the whole program. An
// empty mimeType and empty extensions mark abstract types such as public.image.
struct Entry {
    std::string_view identifier;
    std::string_view extensions;  // space separated, preferred first
    std::string_view mimeType;
    std::string_view parents;     // space separated direct parents
};

// Parents come before their children only for reading; lookups walk by identifier.
constexpr std::array table{
    Entry{"public.item", "", "", ""},
    Entry{"public.content", "", "", ""},
    Entry{"public.data", "", "application/octet-stream", "public.item"},
    Entry{"public.image", "", "", "public.data public.content"},
    Entry{"public.audiovisual-content", "", "", "public.data public.content"},
    Entry{"public.movie", "", "", "public.audiovisual-content"},
    Entry{"public.composite-content", "", "", "public.content"},
    Entry{"public.camera-raw-image", "", "", "public.image"},
    Entry{"public.jpeg", "jpeg jpg jpe", "image/jpeg", "public.image"},
    Entry{"public.png", "png", "image/png", "public.image"},
    Entry{"com.compuserve.gif", "gif", "image/gif", "public.image"},
    Entry{"public.tiff", "tiff tif", "image/tiff", "public.image"},
    Entry{"org.webmproject.webp", "webp", "image/webp", "public.image"},
    Entry{"public.heif-standard", "", "", "public.image"},
    Entry{"public.heic", "heic", "image/heic", "public.heif-standard"},
    Entry{"public.heics", "heics", "image/heic-sequence", "public.heif-standard"},
    Entry{"public.heif", "heif hif", "image/heif", "public.heif-standard"},
    Entry{"public.avif", "avif", "image/avif", "public.heif-standard"},
    Entry{"public.jpeg-xl", "jxl", "image/jxl", "public.image"},
    Entry{"public.jpeg-2000", "jp2 jpf jpx j2k j2c", "image/jp2", "public.image"},
    Entry{"com.microsoft.bmp", "bmp dib", "image/bmp", "public.image"},
    Entry{"com.microsoft.ico", "ico", "image/vnd.microsoft.icon", "public.image"},
    Entry{"com.apple.icns", "icns", "image/icns", "public.image"},
    Entry{"com.adobe.photoshop-image", "psd psb", "image/vnd.adobe.photoshop", "public.image"},
    Entry{"public.radiance", "hdr pic", "image/vnd.radiance", "public.image"},
    Entry{"com.ilm.openexr-image", "exr", "image/x-exr", "public.image"},
    Entry{"com.truevision.tga-image", "tga", "image/x-tga", "public.image"},
    Entry{"com.apple.pict", "pict pct", "image/x-pict", "public.image"},
    Entry{"com.apple.macpaint-image", "pntg mac", "image/x-macpaint", "public.image"},
    Entry{"public.pbm", "pbm pgm ppm pnm", "image/x-portable-anymap", "public.image"},
    Entry{"public.svg-image", "svg", "image/svg+xml", "public.image"},
    Entry{"com.adobe.pdf", "pdf", "application/pdf", "public.data public.composite-content"},
    Entry{"com.adobe.illustrator.ai-image", "ai", "application/illustrator", "com.adobe.pdf public.image"},
    Entry{"com.adobe.raw-image", "dng", "image/x-adobe-dng", "public.camera-raw-image"},
    Entry{"com.canon.cr2-raw-image", "cr2", "image/x-canon-cr2", "public.camera-raw-image"},
    Entry{"com.canon.cr3-raw-image", "cr3", "image/x-canon-cr3", "public.camera-raw-image"},
    Entry{"com.canon.crw-raw-image", "crw", "image/x-canon-crw", "public.camera-raw-image"},
    Entry{"com.nikon.raw-image", "nef", "image/x-nikon-nef", "public.camera-raw-image"},
    Entry{"com.nikon.nrw-raw-image", "nrw", "image/x-nikon-nrw", "public.camera-raw-image"},
    Entry{"com.sony.arw-raw-image", "arw", "image/x-sony-arw", "public.camera-raw-image"},
    Entry{"com.sony.sr2-raw-image", "sr2", "image/x-sony-sr2", "public.camera-raw-image"},
    Entry{"com.olympus.raw-image", "orf", "image/x-olympus-orf", "public.camera-raw-image"},
    Entry{"com.panasonic.rw2-raw-image", "rw2", "image/x-panasonic-rw2", "public.camera-raw-image"},
    Entry{"com.fuji.raw-image", "raf", "image/x-fuji-raf", "public.camera-raw-image"},
    Entry{"com.pentax.raw-image", "pef", "image/x-pentax-pef", "public.camera-raw-image"},
    Entry{"com.samsung.raw-image", "srw", "image/x-samsung-srw", "public.camera-raw-image"},
    Entry{"com.apple.quicktime-movie", "mov qt", "video/quicktime", "public.movie"},
    Entry{"public.mpeg-4", "mp4 mp4v", "video/mp4", "public.movie"},
    Entry{"com.apple.m4v-video", "m4v", "video/x-m4v", "public.movie"},
    Entry{"public.3gpp", "3gp 3gpp", "video/3gpp", "public.movie"},
    Entry{"public.avi", "avi", "video/avi", "public.movie"},
    Entry{"public.mpeg", "mpg mpeg m1v", "video/mpeg", "public.movie"},
    Entry{"public.mpeg-2-transport-stream", "mts m2ts ts", "video/mp2t", "public.movie"},
    Entry{"org.matroska.mkv", "mkv", "video/x-matroska", "public.movie"},
    Entry{"org.webmproject.webm", "webm", "video/webm", "public.movie"},
};

// byIdentifier accepts identifiers that start with this and go on to an extension, though the
// table lists none of them.
constexpr std::string_view dynamicPrefix = "dyn.extension.";

// Splits at single spaces and skips the empty pieces left by doubled spaces. Empty text gives no
// words, so abstract types get no extensions and the root types get no parents.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A linear search that returns the first match, or nullptr for an identifier the table does not
// list.
const Entry* find(std::string_view identifier) {
    for (const auto& entry : table)
        if (entry.identifier == identifier) return &entry;
    return nullptr;
}

// Table types are built with the last field false; the dyn.extension types below are built with
// true.
Type typeOf(const Entry& entry) {
    return Type{std::string(entry.identifier), words(entry.extensions), std::string(entry.mimeType), false};
}

// Lowercases ASCII letters only and leaves other bytes as they are, whatever the locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Conformance walks a tree of at most table.size() levels, so the depth cap only guards typos.
bool conformsFrom(std::string_view identifier, std::string_view other, int depth) {
    if (identifier == other) return true;
    if (depth > static_cast<int>(table.size())) return false;
    const Entry* entry = find(identifier);
    if (!entry) return false;
    for (const auto& parent : words(entry->parents))
        if (conformsFrom(parent, other, depth + 1)) return true;
    return false;
}

bool startsWith(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
    if (bytes.size() < offset + magic.size()) return false;
    return std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// The brand of an ISO base media file ("ftyp" box first) and its compatible brands.
std::optional<std::string> isoMediaType(std::span<const std::uint8_t> head) {
    // The box size is a big-endian 32-bit value at offset 0, and a size below 12 is raised to 12,
    // so only the major brand is read. Bytes 8 to 11 hold the major brand, bytes 12 to 15 are
    // skipped, and the compatible brands run from 16 to the end of the box, cut at the end of
    // head. For a box of 24 bytes in a 64-byte head, the brands are read at offsets 8, 16 and 20.
    if (!startsWith(head, 4, "ftyp") || head.size() < 12) return std::nullopt;
    const std::size_t boxSize = loadUInt32(head.first<4>(), ByteOrder::big);
    std::size_t end = std::min(head.size(), std::max<std::size_t>(boxSize, 12));
    std::vector<std::string> brands;
    brands.emplace_back(reinterpret_cast<const char*>(head.data() + 8), 4);
    for (std::size_t offset = 16; offset + 4 <= end; offset += 4)
        brands.emplace_back(reinterpret_cast<const char*>(head.data() + offset), 4);
    auto has = [&](std::string_view brand) { return std::find(brands.begin(), brands.end(), brand) != brands.end(); };
    const std::string& major = brands.front();
    if (major == "crx ") return "com.canon.cr3-raw-image";
    if (major == "avif" || major == "avis") return "public.avif";
    if (major == "heic" || major == "heix") return "public.heic";
    if (major == "hevc" || major == "hevx") return "public.heics";
    // For the generic HEIF brands the compatible brands decide, and avif is checked before heic.
    if (major == "mif1" || major == "msf1") {
        if (has("avif")) return "public.avif";
        if (has("heic") || has("heix")) return "public.heic";
        return "public.heif";
    }
    if (major == "qt  ") return "com.apple.quicktime-movie";
    if (major == "M4V " || major == "M4VH" || major == "M4VP") return "com.apple.m4v-video";
    if (major.rfind("3gp", 0) == 0 || major.rfind("3g2", 0) == 0) return "public.3gpp";
    // Any other ftyp brand, including an unknown one, is named public.mpeg-4.
    return "public.mpeg-4";
}

}  // namespace

// A dynamic type has no table entry whose parents could be followed, so only its own identifier
// and the two roots count.
bool Type::conforms(std::string_view other) const {
    if (dynamic) return identifier == other || other == "public.data" || other == "public.item";
    return conformsFrom(identifier, other, 0);
}

// "dyn.extension.xyz" gives a dynamic type whose one extension is "xyz", in the case it was
// written. The bare prefix gives nothing.
std::optional<Type> byIdentifier(std::string_view identifier) {
    if (const Entry* entry = find(identifier)) return typeOf(*entry);
    if (identifier.substr(0, dynamicPrefix.size()) == dynamicPrefix && identifier.size() > dynamicPrefix.size())
        return Type{std::string(identifier), {std::string(identifier.substr(dynamicPrefix.size()))}, {}, true};
    return std::nullopt;
}

// The match ignores case, and the first entry in table order that lists the extension and conforms
// wins. For example, ".JPG" with public.image gives public.jpeg, "xyz" with public.image gives
// nothing, and "xyz" with public.data gives dyn.extension.xyz.
std::optional<Type> forExtension(std::string_view extension, std::string_view conformingTo) {
    if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    if (extension.empty()) return std::nullopt;
    std::string wanted = lowered(extension);
    for (const auto& entry : table) {
        auto extensions = words(entry.extensions);
        if (std::find(extensions.begin(), extensions.end(), wanted) == extensions.end()) continue;
        if (conformsFrom(entry.identifier, conformingTo, 0)) return typeOf(entry);
    }
    Type dynamic{std::string(dynamicPrefix) + wanted, {wanted}, {}, true};
    if (dynamic.conforms(conformingTo)) return dynamic;
    return std::nullopt;
}

// The checks run in a fixed order and the first match wins. Nothing is returned when neither the
// bytes nor the listed extensions decide the type.
std::optional<std::string> sniff(std::span<const std::uint8_t> head, std::string_view extensionText) {
    const std::string extension = lowered(extensionText);
    // Returns table types only; a dynamic result for an extension is dropped.
    auto byExtension = [&](std::string_view family) -> std::optional<std::string> {
        if (auto type = forExtension(extension, family); type && !type->dynamic) return type->identifier;
        return std::nullopt;
    };

    if (startsWith(head, 0, "\xFF\xD8\xFF")) return "public.jpeg";
    if (startsWithPNGSignature(head)) return "public.png";
    if (startsWith(head, 0, "GIF87a") || startsWith(head, 0, "GIF89a")) return "com.compuserve.gif";
    if (startsWith(head, 0, "RIFF") && startsWith(head, 8, "WEBP")) return "org.webmproject.webp";
    if (startsWith(head, 0, "RIFF") && startsWith(head, 8, "AVI ")) return "public.avi";
    if (startsWith(head, 0, "IIRO") || startsWith(head, 0, "IIRS") || startsWith(head, 0, "MMOR"))
        return "com.olympus.raw-image";
    if (startsWith(head, 0, std::string_view("IIU\0", 4))) return "com.panasonic.rw2-raw-image";
    if (startsWith(head, 0, "FUJIFILMCCD-RAW")) return "com.fuji.raw-image";
    // Covers both TIFF byte orders and the BigTIFF forms. Canon CR2 is told apart by "CR\x02" at
    // offset 8; otherwise "x.NEF" gives com.nikon.raw-image and "x.tif" gives public.tiff.
    if (startsWith(head, 0, std::string_view("II*\0", 4)) || startsWith(head, 0, std::string_view("MM\0*", 4)) ||
        startsWith(head, 0, std::string_view("II+\0", 4)) || startsWith(head, 0, std::string_view("MM\0+", 4))) {
        if (startsWith(head, 8, "CR\x02")) return "com.canon.cr2-raw-image";
        // Most camera raws are TIFF inside; only the name tells them apart from a TIFF.
        if (auto raw = byExtension("public.camera-raw-image")) return raw;
        return "public.tiff";
    }
    if (startsWith(head, 6, "HEAPCCDR")) return "com.canon.crw-raw-image";
    if (auto iso = isoMediaType(head)) return iso;
    if (startsWith(head, 0, "\xFF\x0A") || startsWith(head, 0, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)))
        return "public.jpeg-xl";
    if (startsWith(head, 0, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)) || startsWith(head, 0, "\xFF\x4F\xFF\x51"))
        return "public.jpeg-2000";
    if (startsWith(head, 0, "8BPS")) return "com.adobe.photoshop-image";
    if (startsWith(head, 0, "BM") && head.size() >= 14) return "com.microsoft.bmp";
    // These bytes count as ICO only together with the ".ico" extension; the same bytes under
    // another name are not named here.
    if (startsWith(head, 0, std::string_view("\0\0\1\0", 4)) && extension == "ico") return "com.microsoft.ico";
    if (startsWith(head, 0, "icns")) return "com.apple.icns";
    if (startsWith(head, 0, "#?RADIANCE") || startsWith(head, 0, "#?RGBE")) return "public.radiance";
    if (startsWith(head, 0, "\x76\x2F\x31\x01")) return "com.ilm.openexr-image";
    // PDF bytes named ".ai" give the Illustrator type, which also conforms to com.adobe.pdf.
    if (startsWith(head, 0, "%PDF-")) return extension == "ai" ? "com.adobe.illustrator.ai-image" : "com.adobe.pdf";
    // Every header from "P1" to "P6" is named public.pbm.
    if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') return "public.pbm";
    if (startsWith(head, 0, std::string_view("\x1A\x45\xDF\xA3", 4)))
        return extension == "webm" ? "org.webmproject.webm" : "org.matroska.mkv";
    // Text formats and formats without a signature of their own are named by their extension.
    if (extension == "svg" || extension == "tga" || extension == "pict" || extension == "pct" || extension == "pntg" ||
        extension == "mac" || extension == "mpg" || extension == "mpeg" || extension == "mts" || extension == "m2ts")
        return byExtension("public.data");
    return std::nullopt;
}

// Only the last extension is used, lowercased and without its dot: "a.tar.GZ" gives "gz", and a
// name with no extension gives "".
std::string extensionOf(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    return lowered(extension);
}

namespace {

// Content types whose format name is not their preferred extension.
std::optional<std::string> spelledOtherwise(const std::string& identifier) {
    if (identifier == "public.radiance") return "HDR";
    return std::nullopt;
}

// Uses std::toupper, so the result depends on the current C locale.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Falls back to the path's own extension when there is no type or the type has no extension; for
// example, no type and "scan.Raw" give "RAW".
std::string formatName(const std::optional<Type>& type, const std::filesystem::path& path) {
    if (type) {
        if (auto spelled = spelledOtherwise(type->identifier)) return *spelled;
        if (std::string extension = type->preferredExtension(); !extension.empty()) return upper(extension);
    }
    return upper(extensionOf(path));
}

// Both Photoshop kinds share one identifier, so the file's header decides whether the name is
// "PSB". When no name results, for example from an unknown identifier and a path without an
// extension, the identifier itself is returned.
std::string shortFormat(const std::string& identifier, const std::filesystem::path& path) {
    if (identifier == "com.adobe.photoshop-image" && isLargeDocument(path)) return "PSB";
    std::string name = formatName(byIdentifier(identifier), path);
    return name.empty() ? identifier : name;
}

// Reads only six bytes: "8BPS" followed by the big-endian version 2. A file that cannot be read or
// is shorter than that gives false.
bool isLargeDocument(const std::filesystem::path& path) {
    constexpr std::string_view signature("8BPS\x00\x02", 6);
    auto file = Files::BoundedFile::open(path.string(), signature.size());
    if (!file) return false;
    auto head = file->readHead(signature.size());
    return head && startsWith(*head, 0, signature);
}

}  // namespace ContentType
