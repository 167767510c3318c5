#include "Platform/Metadata/PanoramaXMP.hpp"

#include "Platform/Metadata/MetadataEditor.hpp"
#include "Platform/Metadata/XMPMetadata.hpp"

#include <exiv2/exiv2.hpp>

namespace PanoramaXMP {
namespace {

// The prefix exiv2 keeps for the namespace: its own registration, else "GPano" registered here.
std::optional<std::string> prefix() {
    try {
        std::string known = Exiv2::XmpProperties::prefix(std::string(nameSpace));
        if (!known.empty()) return known;
        Exiv2::XmpProperties::registerNs(std::string(nameSpace), "GPano");
        return std::string("GPano");
    } catch (...) {
        return std::nullopt;
    }
}

bool isPropertyName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return !(name[0] >= '0' && name[0] <= '9') && name[0] != '-' && name[0] != '.';
}


std::optional<std::string> encode(const std::vector<std::pair<std::string, std::string>>& tags) {
    const auto own = prefix();
    if (!own) return std::nullopt;
    try {
        Exiv2::XmpData xmp;
        for (const auto& [name, text] : tags) {
            if (!isPropertyName(name)) return std::nullopt;
            const Exiv2::XmpTextValue value(text);
            xmp.add(Exiv2::XmpKey("Xmp." + *own + "." + name), &value);
        }
        std::string written;
        if (Exiv2::XmpParser::encode(written, xmp) != 0 || written.empty())
            return std::nullopt;
        return written;
    } catch (...) {
        return std::nullopt;
    }
}

bool bindsOwnPrefix(std::string_view written) {
    return written.find("xmlns:GPano=\"" + std::string(nameSpace) + "\"") != std::string_view::npos;
}

// Gives the prefix back to the namespace, in exiv2's table and in its toolkit's.
void reclaimPrefix() {
    try {
        const std::string holder = Exiv2::XmpProperties::ns("GPano");
        if (holder != nameSpace) Exiv2::XmpProperties::unregisterNs(holder);
    } catch (...) {
    }
    try {
        Exiv2::XmpProperties::registerNs(std::string(nameSpace), "GPano");
    } catch (...) {
    }
}

}  // namespace

std::map<std::string, std::string> read(std::span<const std::uint8_t> bytes) {
    std::map<std::string, std::string> tags;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Nearly every picture is asked; those that never name the namespace cost no parse.
    if (text.find(nameSpace) == std::string_view::npos) return tags;
    if (bytes.size() > MetadataEditor::maxXmpPacketBytes) return tags;
    // The parser refuses a document type itself; a packet that so much as spells one out anywhere
    // has never been read as a photo sphere, and is not now.
    if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos)
        return tags;
    // Writers that end the packet as a C string leave NULs after it, which XML does not allow.
    while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
    auto parsed = XMPMetadata::parse(bytes, [](std::string_view uri, std::string_view) { return uri == nameSpace; });
    if (!parsed) return tags;
    for (XMPMetadata::Tag& tag : parsed.value())
        if (tag.value.kind == XMPMetadata::Value::Kind::text) tags[tag.name] = std::move(tag.value.text);
    return tags;
}

std::optional<std::string> packet(const std::vector<std::pair<std::string, std::string>>& tags) {
    auto written = encode(tags);
    if (!written || bindsOwnPrefix(*written)) return written;
    // exiv2 and its XMP toolkit keep one namespace table for the whole process, and every packet
    // they parse may add to it: a file whose packet binds "GPano" to another namespace, or the
    // namespace to another prefix, would have every later photo sphere written outside it.
    reclaimPrefix();
    written = encode(tags);
    if (written && !bindsOwnPrefix(*written)) return std::nullopt;
    return written;
}

}  // namespace PanoramaXMP
