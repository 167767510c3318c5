// The system's thumbnail of a file, for files our own decoders cannot read: a fresh entry of the
// user's thumbnail cache, else a picture drawn by the thumbnailer installed for the file's MIME
// type, run as a child process and killed when it overruns its time.
#pragma once
#include "Support/Result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ThumbnailGenerator {

// How long a thumbnailer may run before it and everything it started are killed.
constexpr std::chrono::milliseconds defaultLimit{20000};
// A thumbnailer's output larger than this is not read, unless its caller allows more (Options'
// maxBytes): it bounds the memory of one fallback.
constexpr std::uintmax_t maxThumbnailBytes = 64 * 1024 * 1024;
// The address space a thumbnailer may take: with the service beside it, a request stays within its
// gigabyte whatever the file makes the thumbnailer allocate. An allocation past it fails, and the
// thumbnailer with it.
constexpr std::uint64_t maxThumbnailerBytes = std::uint64_t{512} << 20;

struct Options {
    // Where ".thumbnailer" entries are looked for; the XDG data directories when absent.
    std::optional<std::vector<std::filesystem::path>> thumbnailerDirectories;
    // The thumbnail cache; the user's when absent.
    std::optional<std::filesystem::path> cacheDirectory;
    // Where the thumbnailer's private folder is made; the system's temporary directory when absent.
    std::optional<std::filesystem::path> temporaryDirectory;
    std::chrono::milliseconds limit = defaultLimit;
    // The largest output read: a caller that knows the size of the picture asked for allows what a
    // PNG of it may take.
    std::uintmax_t maxBytes = maxThumbnailBytes;
};

enum class ErrorKind {
    notAFile,       // missing, or not a regular file
    noThumbnailer,  // detail: the file's MIME type
    couldNotStart,  // detail: what failed
    failed,         // detail: how the thumbnailer ended
    timedOut,
    noPicture,      // the thumbnailer ended well but left no PNG
    // detail: the temporary directory in which no folder can be made, or whose file system is full
    temporaryUnwritable,
};

struct Error {
    ErrorKind kind;
    std::string detail;
    std::string description() const;
};

// The PNG bytes of the system's thumbnail of a file, meant to be no larger than maxPixel on its
// longest side (a thumbnailer may give less). The thumbnailer runs with an argument vector, never
// through a shell; its standard streams are "/dev/null", it inherits no other descriptor, its
// address space is held to maxThumbnailerBytes, and it writes into a private temporary folder,
// which is also its temporary and cache directory, removed afterwards. A watcher that outlives
// the service is running before the folder is made and the thumbnailer started: when the service
// dies, however it dies, it ends the thumbnailer with all it started and removes the folder.
// Blocks for at most the limit of the options, and a little more to reap the killed process.
// Fails with temporaryUnwritable where the temporary directory takes no folder (missing, read-only,
// not a directory, full), or where the thumbnailer left no picture in a folder on a full file
// system: the file is not at fault. Never throws.
Result<std::vector<std::uint8_t>, Error> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                   const Options& options = {});

// The MIME type of a file from its name and first bytes, as the desktop names it
// ("application/octet-stream" when nothing tells).
std::string mimeTypeOf(const std::filesystem::path& path);

// The MIME type the system's picture loaders take a file for, which decides the loader that draws
// it whatever thumbnailer runs them: its first bytes (`head`) through the shared MIME database, and
// its name only where those bytes tell nothing for certain, or tell only text. A Targa named
// without its extension is a Targa by its bytes, an icon named ".tga" an icon.
std::string loaderTypeOf(const std::filesystem::path& path, std::span<const std::uint8_t> head);

}  // namespace ThumbnailGenerator
