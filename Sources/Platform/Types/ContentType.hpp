// Content types of files: identifiers ("public.jpeg"), their filename extensions, MIME types and
// conformance ("public.jpeg" is a "public.image" is "public.data"), and the type of a file's bytes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ContentType {

struct Type {
    std::string identifier;
    std::vector<std::string> extensions;  // lower case, preferred first; may be empty
    std::string mimeType;                  // may be empty
    bool dynamic = false;                  // made up for an extension the table does not know

    // The preferred filename extension, empty when there is none.
    std::string preferredExtension() const { return extensions.empty() ? std::string{} : extensions.front(); }
    // True when this type is the other or descends from it (transitively).
    bool conforms(std::string_view other) const;
};

// The type of an identifier the table knows, or of a dynamic identifier made by forExtension.
std::optional<Type> byIdentifier(std::string_view identifier);

// The first type of the table with this extension (any case, no leading dot) that conforms to
// `conformingTo`; a dynamic type conforming to "public.data" when no known type has it, nothing
// when the extension is empty.
std::optional<Type> forExtension(std::string_view extension, std::string_view conformingTo = "public.data");

// Bytes read from the head of a file: how many `sniff` wants to see.
constexpr std::size_t sniffLength = 64;

// The picture or movie type that the first bytes of a file show, or nothing. The extension
// (without the dot, any case) settles formats whose bytes are shared, such as camera raws built on
// TIFF; formats without a signature of their own (Targa, PICT) are taken from it alone.
std::optional<std::string> sniff(std::span<const std::uint8_t> head, std::string_view extension);

// The lower-case extension of a path, without the dot.
std::string extensionOf(const std::filesystem::path& path);

// "JPEG", "HEIC", "HDR": the type's preferred extension in capitals, else the path's.
std::string formatName(const std::optional<Type>& type, const std::filesystem::path& path);

// formatName of an identifier; "PSB" for the large-document variant of Photoshop files, and the
// identifier itself when it gives no name.
std::string shortFormat(const std::string& identifier, const std::filesystem::path& path);

// True when the file starts "8BPS" followed by version 2.
bool isLargeDocument(const std::filesystem::path& path);

}  // namespace ContentType
