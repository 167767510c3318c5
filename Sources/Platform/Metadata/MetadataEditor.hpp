// A picture file's metadata (EXIF, IPTC, XMP) edited through exiv2 and written back without
// touching the picture data, in place of the platform's metadata trees and picture destinations.
// exiv2 reads untrusted bytes: it is handed only bytes the caller read itself, only of the formats
// it writes (JPEG, PNG, TIFF, WebP), never a HEIF container, and no file whose XMP packet is past
// maxXmpPacketBytes.
#pragma once
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace MetadataEditor {

// A value to set: a text, a list of texts or a number.
using Value = std::variant<std::string, std::vector<std::string>, double>;
// An XMP property read as the caller compares it: a text or a list of texts.
using PlainValue = std::variant<std::string, std::vector<std::string>>;

// exiv2's XMP parser takes time quadratic in the number of attributes of a packet (minutes for
// half a million): a larger packet than this is not handed to it. Real packets are a few kB, and
// a JPEG file's main packet cannot pass 64 kB.
constexpr std::size_t maxXmpPacketBytes = 1 << 20;

enum class ErrorKind {
    notWritable,  // the bytes are none of the formats written here
    largeXmp,     // an XMP packet of more than maxXmpPacketBytes
    unreadable,   // exiv2 could not read the file's structure
    writeFailed,  // exiv2 could not write the file
};

struct Error {
    ErrorKind kind;
    std::string detail;  // exiv2's own message, when it gave one
    std::size_t size = 0;  // largeXmp: the packet's size
    std::string description() const;
};

// Whether the bytes are a JPEG, PNG, TIFF or WebP file, by their first bytes.
bool isWritable(std::span<const std::uint8_t> bytes);

// A text set to an image property as a property map then shows it: a clock ("{GPS}", "TimeStamp")
// with its seconds as the map writes them, "08:30:00.5" as "08:30:00.50"; any other text as it is.
std::string shownAs(std::string_view group, std::string_view name, const std::string& text);

class Editor {
public:
    // Reads the metadata of a whole file held in memory; the editor keeps the bytes, which exiv2
    // reads in place. Never throws.
    static Result<Editor, Error> open(std::vector<std::uint8_t> bytes);

    Editor(Editor&&) noexcept;
    Editor& operator=(Editor&&) noexcept;
    ~Editor();

    // Sets an image property ("{IPTC}", "Keywords") in every place the file keeps it; false when
    // the property is not one placed here, or the value does not fit it.
    bool setProperty(std::string_view group, std::string_view name, const Value& value);
    // Removes an image property from every place the file keeps it; nothing to do for a property
    // not placed here.
    void removeProperty(std::string_view group, std::string_view name);
    // Sets an XMP property named by a path ("xmp:Rating") to a text; false for a path that is not
    // a known prefix, a colon and a name.
    bool setPath(std::string_view path, const std::string& text);
    // Removes the XMP property of a path, with its items and fields; nothing to do when it is absent.
    void removePath(std::string_view path);

    // The whole file with the metadata as it stands now; the picture data is carried over as stored.
    Result<std::vector<std::uint8_t>, Error> write();

    // An image property as a property map holds it: from EXIF, else IPTC, else its XMP mirror.
    std::optional<PropertyValue> property(std::string_view group, std::string_view name) const;
    // The XMP property that mirrors an image property, as a plain value.
    std::optional<PlainValue> matchingTag(std::string_view group, std::string_view name) const;
    // The text of the XMP property of a path (the default language of alternative texts).
    std::optional<std::string> textAtPath(std::string_view path) const;
    // Whether anything is stored under the XMP property of a path.
    bool hasPath(std::string_view path) const;

private:
    struct State;
    explicit Editor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace MetadataEditor
