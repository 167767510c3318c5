#include "Platform/Metadata/PanoramaXMP.hpp"

#include "Platform/Metadata/MetadataEditor.hpp"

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

}  // namespace

std::map<std::string, std::string> read(std::span<const std::uint8_t> bytes) {
    std::map<std::string, std::string> tags;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Nearly every picture is asked; those that never name the namespace cost no parse.
    if (text.find(nameSpace) == std::string_view::npos) return tags;
    if (bytes.size() > MetadataEditor::maxXmpPacketBytes) return tags;
    // No document type, so no entity of any kind reaches the parser.
    if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos)
        return tags;
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, std::string(text)) != 0) return tags;
        for (const Exiv2::Xmpdatum& datum : xmp) {
            if (Exiv2::XmpProperties::ns(datum.groupName()) != nameSpace) continue;
            const std::string name = datum.tagName();
            // Fields of structures, items and qualifiers have paths; top-level properties do not.
            if (name.find_first_of("/[?") != std::string::npos) continue;
            if (datum.typeId() != Exiv2::xmpText) continue;
            const auto* value = dynamic_cast<const Exiv2::XmpValue*>(&datum.value());
            if (!value || value->xmpStruct() != Exiv2::XmpValue::xsNone) continue;
            tags[name] = datum.toString();
        }
    } catch (...) {
        tags.clear();
    }
    return tags;
}

std::optional<std::string> packet(const std::vector<std::pair<std::string, std::string>>& tags) {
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

}  // namespace PanoramaXMP
