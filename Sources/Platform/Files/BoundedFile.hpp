// The one way to open and read a file whose bytes we parse: a regular file only, a size cap the
// caller names, and every read through one pread loop (never a mapping: a file cut while mapped
// would kill the process, a file cut while read just reads shorter).
#pragma once
#include "Platform/Files/Descriptor.hpp"
#include "Support/Result.hpp"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Files {

enum class ErrorKind { nulInPath, openFailed, notRegularFile, tooLarge, readFailed };

struct Error {
    ErrorKind kind;
    int systemError = 0;      // errno where one applies (EISDIR for a folder that is not a regular file)
    std::uint64_t size = 0;   // the file's size (tooLarge)
    std::uint64_t limit = 0;  // the cap it passed (tooLarge)
    // "No such file or directory", "not a regular file", "the file is 600000000 bytes, more than 536870912".
    std::string description() const;
};

// A whole file read into memory that nothing cleared first: a large file costs one pass over its
// memory, the read's own. Large ones take their memory in huge pages where the system has them, so
// the read meets one page fault per 2 MB rather than per 4 kB.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    friend class BoundedFile;
    // Memory for `capacity` bytes (std::bad_alloc when there is none, as for a vector).
    void allocate(std::size_t capacity);
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // the length of an anonymous mapping, or 0 for the heap
};

// Whether a symbolic link in the last component of the path is followed or refused.
enum class Links { follow, refuse };

// Move-only; closes its descriptor. Opened O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY and checked
// with fstat to be a regular file, so a FIFO or device put in a file's place never blocks the caller,
// and with fstatfs not to be on a pseudo file system (notRegularFile), before anything is read.
class BoundedFile {
public:
    static Result<BoundedFile, Error> open(const std::string& path, std::uint64_t maxBytes, Links links = Links::follow);
    // Takes over an open descriptor (closed on failure too) and checks it as open() does.
    static Result<BoundedFile, Error> adopt(int descriptor, std::uint64_t maxBytes);

    BoundedFile(BoundedFile&& other) noexcept;
    BoundedFile& operator=(BoundedFile&& other) noexcept;
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;
    ~BoundedFile();

    int descriptor() const { return descriptor_; }
    std::uint64_t size() const { return size_; }  // from fstat at open
    std::uint64_t limit() const { return limit_; }
    // Up to `count` bytes from the start (fewer for a shorter file). Each read is held to the cap:
    // one whose buffer would pass it fails tooLarge.
    Result<std::vector<std::uint8_t>, Error> readHead(std::size_t count) const;
    // Up to `length` bytes at `offset` (fewer at the end of the file).
    Result<std::vector<std::uint8_t>, Error> readRange(std::uint64_t offset, std::size_t length) const;
    // The whole file; tooLarge when size() > the cap. A file cut since open reads shorter.
    Result<std::vector<std::uint8_t>, Error> readAll() const;
    // The same bytes, read into memory that was not cleared first.
    Result<FileBytes, Error> readAllUncleared() const;
    // Reads into a caller's buffer: the count read (fewer at the end of the file) or readFailed.
    Result<std::size_t, Error> readInto(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) const;

private:
    BoundedFile(int descriptor, std::uint64_t size, std::uint64_t limit)
        : descriptor_(descriptor), size_(size), limit_(limit) {}

    int descriptor_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t limit_ = 0;
};

// The opening steps of BoundedFile for callers that keep only the descriptor: the same flags, and
// notRegularFile (the descriptor closed) for anything but a regular file.
Result<Descriptor, Error> openRegular(const std::string& path, Links links = Links::follow);
Result<Descriptor, Error> keepIfRegular(Descriptor descriptor);
// A folder opened to resolve names beneath it; empty when it cannot be opened.
Descriptor openFolder(const std::string& path);
// A regular file at a path relative to `folder`, opened as openRegular does; absolute paths, ".."
// parts and links that lead out of the folder are refused (openFailed with EXDEV).
Result<Descriptor, Error> openBeneath(const Descriptor& folder, std::string_view relativePath);

// open + readAll.
Result<std::vector<std::uint8_t>, Error> readWholeFile(const std::string& path, std::uint64_t maxBytes,
                                                      Links links = Links::follow);
// open + readAllUncleared.
Result<FileBytes, Error> readWholeFileUncleared(const std::string& path, std::uint64_t maxBytes,
                                                Links links = Links::follow);

// Which file, and which version of it. The same device and inode is the same file, whatever was
// done to it since; the same size and modification and change times besides is the same file,
// unchanged (any write or attribute change moves the change time).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    bool isSameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // The same file, unchanged.
    bool operator==(const FileIdentity& other) const = default;
};
// The identity of whatever the path names (after links unless refused), or of an open descriptor;
// nothing when it cannot be asked, or the path holds a NUL.
std::optional<FileIdentity> identityOf(const std::string& path, Links links = Links::follow);
std::optional<FileIdentity> identityOf(int descriptor);

// What stat says of a regular file, for callers that hand the path on to a library or a program
// instead of reading it, or that judge a file by its size and time.
struct RegularFileStatus {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since the epoch
    FileIdentity identity;
};
// Nothing when the path (after links) names no regular file, or holds a NUL. A file of a pseudo
// file system (below) is no regular file here.
std::optional<RegularFileStatus> regularFileStatus(const std::string& path, Links links = Links::follow);
// The same for an open descriptor.
std::optional<RegularFileStatus> regularFileStatus(int descriptor);
bool isRegularFile(const std::string& path);
// Whether the open descriptor is a regular file.
bool isRegularFile(int descriptor);

// Whether the file is on a file system of the kernel's state and controls (proc, sysfs, debugfs,
// tracefs, securityfs, cgroup, devpts, configfs, bpf, pstore, efivarfs and the like), or on one
// that cannot be asked. Their files pass for regular files, but a read of one may take what it
// reads from every other reader (/proc/kmsg) or act on the system: every open of this layer
// refuses them as not regular files, before any byte is read. The path is followed through links.
bool isOnPseudoFileSystem(int descriptor);
bool isOnPseudoFileSystem(const std::string& path);

// The pread loop itself: up to `length` bytes at `offset`, retrying interrupted and partial reads.
struct ReadOutcome {
    std::size_t count = 0;  // bytes read, fewer than asked at the end of the file or on an error
    int error = 0;          // the system error number that stopped the read, or 0
};
ReadOutcome readAt(int descriptor, std::uint8_t* buffer, std::size_t length, std::uint64_t offset = 0);

}  // namespace Files
