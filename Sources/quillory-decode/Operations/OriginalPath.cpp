#include "OriginalPath.hpp"

#include "Platform/Files/InodeLookup.hpp"
#include "Platform/Files/Volumes.hpp"

#include <charconv>
#include <map>

namespace OriginalPath {
namespace {

// For each device, the mount through which its files are looked up, when one can be.
struct Capability {
    bool canLookUp = false;
    Volumes::Volume volume;
};
using Capabilities = std::map<std::uint64_t, Capability>;

// Each device through one mount that allows lookups: the first that shows the whole file system,
// else the first of any kind (a container may see a volume only through a bind mount of one of
// its folders, which reaches the files below that folder).
Capabilities capabilities() {
    Capabilities found;
    for (const auto& volume : Volumes::mounted()) {
        auto [entry, added] = found.try_emplace(volume.device);
        if (added) entry->second.volume = volume;
        const bool better = !entry->second.canLookUp || (volume.wholeFileSystem && !entry->second.volume.wholeFileSystem);
        if (better && InodeLookup::canLookUp(volume)) entry->second = Capability{true, volume};
    }
    return found;
}

std::string errnoText(const char* what, int error) {
    return std::string(what) + " (errno " + std::to_string(error) + ")";
}

Answer resolve(const std::string& deviceText, const std::string& inodeText, const Capabilities& capabilities) {
    auto device = parseDevice(deviceText);
    if (!device) return {std::nullopt, "the device is not a number"};
    auto inode = parseInode(inodeText);
    if (!inode) return {std::nullopt, "the inode is not a number"};
    auto entry = capabilities.find(static_cast<std::uint64_t>(*device));
    if (entry == capabilities.end()) return {std::nullopt, "no mounted volume has device " + std::to_string(*device)};
    if (!entry->second.canLookUp) return {std::nullopt, "that volume cannot look a file up by its inode"};
    auto path = InodeLookup::pathOf(entry->second.volume, *inode);
    if (path) return {std::move(*path), std::nullopt};
    const auto& error = path.error();
    switch (error.kind) {
    case InodeLookup::ErrorKind::gone: return {std::nullopt, "gone"};
    case InodeLookup::ErrorKind::openFailed: return {std::nullopt, errnoText("it could not be opened", error.systemError)};
    case InodeLookup::ErrorKind::unreadable:
        return {std::nullopt, errnoText("its path could not be read back", error.systemError)};
    case InodeLookup::ErrorKind::unusable: return {std::nullopt, "its path came back unusable"};
    }
    return {std::nullopt, "its path came back unusable"};
}

// Digits only after the sign, all of them taken, within the type's range.
template <class Number>
std::optional<Number> parseDigits(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    Number number{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

std::optional<std::int64_t> parseDevice(std::string_view text) {
    // A minus sign is read, and the number refused as negative unless it is zero.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto magnitude = parseDigits<std::uint64_t>(text);
    if (!magnitude) return std::nullopt;
    if (negative) {
        if (*magnitude != 0) return std::nullopt;
        return 0;
    }
    if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parseInode(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto inode = parseDigits<std::uint64_t>(text);
    if (!inode || *inode == 0) return std::nullopt;
    return inode;
}

PathResponse answer(const PathRequest& request) {
    PathResponse response;
    response.id = request.id;
    if (request.devices.size() != request.inodes.size()) {
        response.error = "devices and inodes differ in length";
        return response;
    }
    const Capabilities volumes = capabilities();
    std::vector<std::optional<std::string>> paths, reasons;
    bool anyReason = false;
    for (std::size_t i = 0; i < request.devices.size(); ++i) {
        Answer answer = resolve(request.devices[i], request.inodes[i], volumes);
        anyReason = anyReason || answer.reason.has_value();
        paths.push_back(std::move(answer.path));
        reasons.push_back(std::move(answer.reason));
    }
    response.paths = std::move(paths);
    if (anyReason) response.reasons = std::move(reasons);
    return response;
}

}  // namespace OriginalPath
