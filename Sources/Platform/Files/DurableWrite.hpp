// The steps of writing a file that replaces another: every byte written, the data flushed before
// the rename and the folder after it, so that a crash or a power loss leaves the old file or the
// new one, never one cut short or empty.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <unistd.h>

namespace DurableWrite {

// Writes every byte through `write` (a ::write-like call); 0, or the system error number. A write
// that takes no byte would never finish: it counts as a full device (ENOSPC).
template <class Write>
int writeAllWith(Write&& write, int descriptor, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (count == 0) return ENOSPC;
        done += static_cast<std::size_t>(count);
    }
    return 0;
}

inline int writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    return writeAllWith(::write, descriptor, bytes);
}

// Flushes a file's data and size to its device; 0, or the system error number. A file system
// that cannot flush (EINVAL) has nothing more to give.
int flush(int descriptor);

// Flushes a folder, so that names made or renamed in it last; 0, or the system error number.
int flushFolder(int folderDescriptor);

// The same for the folder holding `path` (the current folder for a bare name).
int flushFolderOf(const char* path);

}  // namespace DurableWrite

#include "Platform/Files/BoundedFile.hpp"
#include "Support/Result.hpp"

#include <string>
#include <sys/stat.h>

namespace DurableWrite {

// A fresh name for a hidden file of ours: ".q", 16 random hexadecimal digits and ".tmp".
std::string freshHiddenName();

// A new file that takes the place of another in one step, acted on through descriptors from its
// making to its rename, so that nobody who can write the folder can turn a step aside by changing
// a name in between. It is made in the target's folder without a name, so that a process ended
// while it is written leaves nothing there, and linked under a short hidden name (a legal target
// name of any length leaves room for it) only once it is complete and flushed, just before the
// rename. Where the folder takes no unnamed file, or the process cannot reach one again through
// /proc/self/fd to link it, the file is made under that hidden name from the start, exclusively
// and without following links. Either way it is filled, given its attributes and flushed through
// its own descriptor; then, after checking that the hidden name still names the file made, it is
// renamed onto the target relative to the folder's descriptor, and the folder is flushed. A link at the target is replaced, never followed. Unless
// placed, nothing of the file is left when the replacement ends: an unnamed file goes with its
// descriptor, a hidden name is removed while it still names the file. The file gets the same mode
// on either road (`mode` less the umask, or as the folder's default ACL says).
class Replacement {
public:
    // In the folder holding `target` (the current folder for a bare name); `mode` as open takes it
    // (the process's umask applies). Fails with the system error number.
    static Result<Replacement, int> begin(const std::string& target, mode_t mode);
    // In an open folder (the descriptor is duplicated), under the name `name` in it.
    static Result<Replacement, int> beginIn(int folder, const std::string& name, mode_t mode);

    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&&) = delete;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // The new file, open for reading and writing.
    int descriptor() const { return file_; }
    // The hidden name, within the folder: empty while the file has none.
    const std::string& hiddenName() const { return hidden_; }

    // Whether the target's name in the folder (the folder opened, not a path looked up again) now
    // names `file`: that file itself under another name, or a link that leads to it.
    bool targetIs(const Files::FileIdentity& file) const;

    // Flushes the file, gives it its hidden name if it has none yet, renames it onto the target and
    // flushes the folder: 0, or the system error number (ESTALE when the hidden name, or the target
    // after the rename, no longer names the file made: someone swapped it). `spare`, when given, is
    // a file the rename must never put out of its place: when targetIs(*spare) holds just before
    // the rename, nothing is renamed and place answers EEXIST (which a rename without flags does
    // not answer here: a folder that holds names is ENOTEMPTY). The descriptor stays open until
    // the replacement ends.
    int place(const Files::FileIdentity* spare = nullptr);

private:
    Replacement(int folder, int file, std::string name, std::string hidden, dev_t device, ino_t inode)
        : folder_(folder), file_(file), name_(std::move(name)), hidden_(std::move(hidden)), device_(device), inode_(inode) {}
    bool names(const std::string& name) const;
    int link();

    int folder_ = -1;
    int file_ = -1;
    std::string name_;
    std::string hidden_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool placed_ = false;
};

// Writes a file in place of `target` through a Replacement: `fill(descriptor)` writes it and
// returns 0 or a system error number. 0, or the first error number.
template <class Fill>
int replaceWith(const std::string& target, mode_t mode, Fill&& fill) {
    auto replacement = Replacement::begin(target, mode);
    if (!replacement) return replacement.error();
    if (int error = fill(replacement->descriptor())) return error;
    return replacement->place();
}

}  // namespace DurableWrite
