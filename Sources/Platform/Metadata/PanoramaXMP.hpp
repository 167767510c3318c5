// Photo-sphere properties (the GPano namespace) of XMP packets: read with our own XMP reader, which
// keeps no state between packets, and written through exiv2. Only packets that name the namespace,
// no larger than MetadataEditor::maxXmpPacketBytes and declaring no document type are parsed.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace PanoramaXMP {

// The namespace URI; files may bind it to any prefix.
inline constexpr std::string_view nameSpace = "http://ns.google.com/photos/1.0/panorama/";

// The packet's top-level properties of the namespace, by local name, matched by the namespace URI
// whatever prefix the packet binds it to: each simple value as its text, unchanged; arrays and
// structures are passed over. A property given twice keeps its last value. Empty for a packet
// without them, or one that is not read (see above). Never throws.
std::map<std::string, std::string> read(std::span<const std::uint8_t> packet);

// A packet holding each (name, text) as a property of the namespace under the prefix "GPano", set
// in the order given; nothing when a name is not a property name or exiv2 refuses the packet, or
// cannot be brought to write the namespace under that prefix.
std::optional<std::string> packet(const std::vector<std::pair<std::string, std::string>>& tags);

}  // namespace PanoramaXMP
