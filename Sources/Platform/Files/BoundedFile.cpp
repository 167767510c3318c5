/*
 * Opens files for reading only when they are regular files outside the kernel's pseudo file
 * systems, and reads them through one pread loop under a size cap the caller names. Each open goes
 * through openForReading or openat2 with the same non-blocking flags, then through regularSize
 * (fstat, then fstatfs) before any byte is read. BoundedFile keeps the descriptor, the size seen
 * at open and the cap, and each read checks its buffer against the cap. FileBytes takes memory
 * from an anonymous mapping or the heap for readAllUncleared to fill. The identity and status
 * helpers answer from stat, lstat or fstat and read no bytes.
 */
#include "Platform/Files/BoundedFile.hpp"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace Files {

std::string Error::description() const {
    switch (kind) {
    case ErrorKind::nulInPath:
        return "the path holds a NUL character";
    case ErrorKind::openFailed:
    case ErrorKind::readFailed:
        // A failure that carries no errno still gets a readable text instead of strerror(0).
        return systemError != 0 ? std::strerror(systemError) : "the file could not be read";
    case ErrorKind::notRegularFile:
        return "not a regular file";
    case ErrorKind::tooLarge:
        return "the file is " + std::to_string(size) + " bytes, more than " + std::to_string(limit);
    }
    // Reached only for a kind value outside the enumeration.
    return {};
}

ReadOutcome readAt(int descriptor, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
    ReadOutcome outcome;
    constexpr auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // An offset that off_t cannot hold reads nothing and reports no error, so the caller sees an
    // empty read.
    if (offset > maxOffset) return outcome;
    // The second test stops before offset plus count would pass what off_t holds, so the cast
    // below never wraps.
    while (outcome.count < length && offset + outcome.count <= maxOffset) {
        ssize_t got = ::pread(descriptor, buffer + outcome.count, length - outcome.count,
                              static_cast<off_t>(offset + outcome.count));
        // An interrupted read is retried at the same position, since nothing was counted.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) outcome.error = errno;
        // A return of 0 is the end of the file, which ends the loop with a short count and no
        // error. A short positive read loops to ask for the rest.
        if (got <= 0) break;
        outcome.count += static_cast<std::size_t>(got);
    }
    return outcome;
}

namespace {

// The file systems whose files are the kernel's state and controls rather than stored bytes, by
// the magic number statfs names them with. Their "regular" files report a size of 0 or 4096
// whatever they hold, and a read may take what it reads from every other reader (/proc/kmsg takes
// the kernel's log, a tracing pipe its events) or act on the system.
constexpr unsigned long pseudoFileSystems[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x1cd1,      // devpts
    0x62656570,  // configfs
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0x6e736673,  // nsfs
    0x19800202,  // mqueue
    0x67596969,  // rpc_pipefs
    0xabba1974,  // xenfs
};

bool isPseudo(const struct statfs& system) {
    // Only the low 32 bits are compared, so a type kept in a signed or wider field still matches
    // the 32-bit constants above.
    const auto type = static_cast<unsigned long>(system.f_type) & 0xffffffffUL;
    for (unsigned long pseudo : pseudoFileSystems)
        if (type == pseudo) return true;
    return false;
}

// The flags every read-only open of this layer uses: no open blocks on a FIFO or device put in a
// file's place, and none becomes the controlling terminal.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The size of the regular file open at `descriptor`, or why it is not one. Its file system is
// asked before any byte of it is read.
Result<std::uint64_t, Error> regularSize(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return fail(Error{ErrorKind::openFailed, errno});
    // A folder carries EISDIR so a caller can tell it apart, though description still gives "not a
    // regular file".
    if (!S_ISREG(status.st_mode)) return fail(Error{ErrorKind::notRegularFile, S_ISDIR(status.st_mode) ? EISDIR : 0});
    // This runs after S_ISREG because pseudo files pass that test; it comes before any read, since
    // reading one may act on the system.
    if (isOnPseudoFileSystem(descriptor)) return fail(Error{ErrorKind::notRegularFile});
    return static_cast<std::uint64_t>(status.st_size);
}

Result<int, Error> openForReading(const std::string& path, Links links) {
    if (path.find('\0') != std::string::npos) return fail(Error{ErrorKind::nulInPath});
    // With refuse, O_NOFOLLOW makes a link in the last component fail with ELOOP instead of
    // opening its target.
    const int descriptor = ::open(path.c_str(), readFlags | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (descriptor < 0) return fail(Error{ErrorKind::openFailed, errno});
    return descriptor;
}

bool climbsOrIsAbsolute(std::string_view path) {
    // An empty path counts as escaping, so openBeneath refuses it.
    if (path.empty() || path.front() == '/') return true;
    std::size_t start = 0;
    // Using <= lets the trailing part be checked. For "a/..", the parts are "a" and "..", which
    // returns true. For "a/b/", the last part is empty, and start then passes the size and the
    // loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string realPath(const std::string& path) {
    // realpath allocates its result with malloc, so free releases it. A path that cannot be
    // resolved gives an empty string, which callers treat as a failure.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

Result<BoundedFile, Error> BoundedFile::adopt(int descriptor, std::uint64_t maxBytes) {
    if (descriptor < 0) return fail(Error{ErrorKind::openFailed, EBADF});
    // owned holds the descriptor while the checks run. release hands it to the BoundedFile only
    // once they pass.
    Descriptor owned(descriptor);
    auto size = regularSize(descriptor);
    if (!size) return fail(size.error());
    return BoundedFile(owned.release(), *size, maxBytes);
}

Result<BoundedFile, Error> BoundedFile::open(const std::string& path, std::uint64_t maxBytes, Links links) {
    auto descriptor = openForReading(path, links);
    if (!descriptor) return fail(descriptor.error());
    return adopt(*descriptor, maxBytes);
}

Result<Descriptor, Error> keepIfRegular(Descriptor descriptor) {
    if (!descriptor) return fail(Error{ErrorKind::openFailed, EBADF});
    if (auto size = regularSize(descriptor.get()); !size) return fail(size.error());
    // The non-blocking flag stays: a regular file whose read can block (a FUSE file, a procfs
    // entry) then fails its read instead of holding the caller.
    return descriptor;
}

Result<Descriptor, Error> openRegular(const std::string& path, Links links) {
    auto descriptor = openForReading(path, links);
    if (!descriptor) return fail(descriptor.error());
    return keepIfRegular(Descriptor(*descriptor));
}

Descriptor openFolder(const std::string& path) { return Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY)); }

Result<Descriptor, Error> openBeneath(const Descriptor& folder, std::string_view relativePath) {
    if (!folder) return fail(Error{ErrorKind::openFailed, EBADF});
    // The path is refused by its text before the kernel is asked, with the same EXDEV that
    // RESOLVE_BENEATH gives for an escape.
    if (climbsOrIsAbsolute(relativePath)) return fail(Error{ErrorKind::openFailed, EXDEV});
    const std::string relative(relativePath);
    open_how how{};
    how.flags = readFlags;
    // RESOLVE_BENEATH rejects any resolution that leaves the folder, including by a link.
    // RESOLVE_NO_MAGICLINKS rejects /proc-style descriptor links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long descriptor = ::syscall(SYS_openat2, folder.get(), relative.c_str(), &how, sizeof how);
    if (descriptor >= 0) return keepIfRegular(Descriptor(static_cast<int>(descriptor)));
    // Only a kernel that lacks openat2 falls through; any other failure is reported as the kernel
    // gave it.
    if (errno != ENOSYS) return fail(Error{ErrorKind::openFailed, errno});

    // Kernels without openat2: resolve the whole path and insist it still lies in the folder.
    const std::string own = "/proc/self/fd/" + std::to_string(folder.get());
    // /proc/self/fd resolves to the folder's current path even if it was reached by a name that
    // has since changed.
    const std::string base = realPath(own);
    const std::string target = realPath(own + "/" + relative);
    // The character after the prefix must be '/', and at least one more character must follow. For
    // example, with base "/srv/data" the target "/srv/database/x" has 'b' there and is refused. A
    // target that does not exist resolves to empty, so it also fails here with EXDEV.
    if (base.empty() || target.size() <= base.size() + 1 || target.compare(0, base.size(), base) != 0 || target[base.size()] != '/')
        return fail(Error{ErrorKind::openFailed, EXDEV});
    // The target is already fully resolved, so refusing links only catches one put in its place
    // since.
    return openRegular(target, Links::refuse);
}

BoundedFile::BoundedFile(BoundedFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_), limit_(other.limit_) {}

BoundedFile& BoundedFile::operator=(BoundedFile&& other) noexcept {
    if (this != &other) {
        // The descriptor this object held is closed before it takes the other one.
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        size_ = other.size_;
        limit_ = other.limit_;
    }
    return *this;
}

BoundedFile::~BoundedFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

Result<std::size_t, Error> BoundedFile::readInto(std::uint64_t offset, std::uint8_t* buffer, std::size_t length) const {
    const ReadOutcome outcome = readAt(descriptor_, buffer, length, offset);
    if (outcome.error != 0) return fail(Error{ErrorKind::readFailed, outcome.error});
    return outcome.count;
}

Result<std::vector<std::uint8_t>, Error> BoundedFile::readRange(std::uint64_t offset, std::size_t length) const {
    // The buffer is sized by what the file holds there, so a claimed length never allocates more.
    const std::uint64_t available = offset < size_ ? size_ - offset : 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
    // The cap is applied to each buffer, not to the file: a 10 MB file under a 1 MB cap still
    // serves reads of up to 1 MB.
    if (wanted > limit_) return fail(Error{ErrorKind::tooLarge, 0, size_, limit_});
    std::vector<std::uint8_t> bytes(wanted);
    auto count = readInto(offset, bytes.data(), bytes.size());
    if (!count) return fail(count.error());
    // If the file was cut since open, the read is shorter and the vector shrinks to what was read.
    bytes.resize(*count);
    return bytes;
}

Result<std::vector<std::uint8_t>, Error> BoundedFile::readHead(std::size_t count) const { return readRange(0, count); }

Result<std::vector<std::uint8_t>, Error> BoundedFile::readAll() const {
    // Checked before casting to size_t, so an oversized file reports its full size rather than a
    // truncated length.
    if (size_ > limit_) return fail(Error{ErrorKind::tooLarge, 0, size_, limit_});
    return readRange(0, static_cast<std::size_t>(size_));
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        // The destructor frees this object's own memory and nulls data_, so the fields can be
        // overwritten without leaking.
        this->~FileBytes();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

FileBytes::~FileBytes() {
    if (mapped_) ::munmap(data_, mapped_);
    else delete[] data_;
    data_ = nullptr;
}

void FileBytes::allocate(std::size_t capacity) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    // Only buffers of 8 MB or more are mapped. The length is rounded up to whole 2 MB pages, so
    // 9,000,000 bytes becomes 5 pages, which is 10,485,760 bytes.
    if (capacity >= 4 * hugePage) {
        const std::size_t length = (capacity + hugePage - 1) / hugePage * hugePage;
        void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            ::madvise(memory, length, MADV_HUGEPAGE);  // a hint: without huge pages the memory is as good
            data_ = static_cast<std::uint8_t*>(memory);
            mapped_ = length;
            return;
        }
    }
    // At least one byte is allocated, so an empty file still gets a non-null buffer that delete[]
    // accepts.
    data_ = new std::uint8_t[std::max<std::size_t>(capacity, 1)];
}

Result<FileBytes, Error> BoundedFile::readAllUncleared() const {
    if (size_ > limit_) return fail(Error{ErrorKind::tooLarge, 0, size_, limit_});
    FileBytes file;
    const auto wanted = static_cast<std::size_t>(size_);
    file.allocate(wanted);
    auto count = readInto(0, file.data_, wanted);
    if (!count) return fail(count.error());
    // size_ is the count read, which can be less than the memory allocated when the file was cut.
    file.size_ = *count;
    return file;
}

Result<FileBytes, Error> readWholeFileUncleared(const std::string& path, std::uint64_t maxBytes, Links links) {
    auto file = BoundedFile::open(path, maxBytes, links);
    if (!file) return fail(file.error());
    return file->readAllUncleared();
}

Result<std::vector<std::uint8_t>, Error> readWholeFile(const std::string& path, std::uint64_t maxBytes, Links links) {
    auto file = BoundedFile::open(path, maxBytes, links);
    if (!file) return fail(file.error());
    return file->readAll();
}

namespace {

FileIdentity identityFrom(const struct stat& status) {
    // The values are given in FileIdentity's field order, which this aggregate initialisation
    // relies on.
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),       static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint64_t>(status.st_size),      static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::int64_t>(status.st_mtim.tv_nsec), static_cast<std::int64_t>(status.st_ctim.tv_sec),
                        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

bool statPath(const std::string& path, Links links, struct stat& status) {
    if (path.find('\0') != std::string::npos) return false;
    // lstat describes the link itself, so a refused link never shows as a regular file.
    return (links == Links::follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) == 0;
}

std::optional<RegularFileStatus> regularStatus(bool found, const struct stat& status) {
    if (!found || !S_ISREG(status.st_mode)) return std::nullopt;
    return RegularFileStatus{static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtime),
                             identityFrom(status)};
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path, Links links) {
    struct stat status {};
    if (!statPath(path, links, status)) return std::nullopt;
    return identityFrom(status);
}

std::optional<FileIdentity> identityOf(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::nullopt;
    return identityFrom(status);
}

std::optional<RegularFileStatus> regularFileStatus(const std::string& path, Links links) {
    struct stat status {};
    // The pseudo check runs only for regular files, so other kinds skip the extra statfs call.
    const bool found = statPath(path, links, status);
    // statfs follows a link in the last component; a link refused is no regular file already.
    if (found && S_ISREG(status.st_mode) && isOnPseudoFileSystem(path)) return std::nullopt;
    return regularStatus(found, status);
}

std::optional<RegularFileStatus> regularFileStatus(int descriptor) {
    struct stat status {};
    const bool found = ::fstat(descriptor, &status) == 0;
    if (found && S_ISREG(status.st_mode) && isOnPseudoFileSystem(descriptor)) return std::nullopt;
    return regularStatus(found, status);
}

bool isRegularFile(const std::string& path) { return regularFileStatus(path).has_value(); }

bool isRegularFile(int descriptor) { return regularFileStatus(descriptor).has_value(); }

bool isOnPseudoFileSystem(int descriptor) {
    struct statfs system {};
    // A file system that cannot be asked is not taken for one holding files.
    return ::fstatfs(descriptor, &system) != 0 || isPseudo(system);
}

bool isOnPseudoFileSystem(const std::string& path) {
    struct statfs system {};
    // A path holding a NUL is answered as pseudo, in the same way as a file system that cannot be
    // asked.
    return path.find('\0') != std::string::npos || ::statfs(path.c_str(), &system) != 0 || isPseudo(system);
}

}  // namespace Files
