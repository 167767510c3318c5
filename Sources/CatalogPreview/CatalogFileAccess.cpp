#include "CatalogPreview/CatalogFileAccess.hpp"

#include "Platform/Files/BoundedFile.hpp"

#include <simdjson.h>

#include <climits>

namespace CatalogFileAccess {

namespace {

Descriptor orEmpty(Result<Descriptor, Files::Error> opened) { return opened ? std::move(opened).value() : Descriptor(); }

}  // namespace

Descriptor openRegularFile(const std::string& path) { return orEmpty(Files::openRegular(path)); }

Descriptor openDirectory(const std::string& path) { return Files::openFolder(path); }

Descriptor openBeneath(const Descriptor& directory, std::string_view relativePath) {
    return orEmpty(Files::openBeneath(directory, relativePath));
}

std::optional<std::uint64_t> fileSize(const Descriptor& file) {
    if (!file) return std::nullopt;
    auto status = Files::regularFileStatus(file.get());
    if (!status) return std::nullopt;
    return status->size;
}

std::optional<std::vector<std::uint8_t>> readAt(const Descriptor& file, std::uint64_t offset, std::size_t count) {
    if (!file || offset > static_cast<std::uint64_t>(LLONG_MAX) || count > static_cast<std::uint64_t>(LLONG_MAX) - offset)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(count);
    const Files::ReadOutcome outcome = Files::readAt(file.get(), bytes.data(), count, offset);
    if (outcome.error != 0) return std::nullopt;
    bytes.resize(outcome.count);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> readWhole(const Descriptor& file, std::size_t cap) {
    auto size = fileSize(file);
    if (!size || *size > cap) return std::nullopt;
    // A buffer of the file's size and one byte more, not of the cap: a small file costs little.
    const std::size_t wanted = static_cast<std::size_t>(*size);
    auto bytes = readAt(file, 0, wanted == SIZE_MAX ? wanted : wanted + 1);
    // The file grew since fstat: read it again up to one byte more than the cap, so that growth
    // past the cap is still caught.
    if (bytes && bytes->size() > wanted) bytes = readAt(file, 0, cap == SIZE_MAX ? cap : cap + 1);
    if (!bytes || bytes->size() > cap) return std::nullopt;
    return bytes;
}

bool isUTF8(std::string_view bytes) {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace CatalogFileAccess
