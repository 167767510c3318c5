// Copies a file's attributes onto another file, in place of the platform's metadata copy: extended
// attributes, owner and group, permission bits, the access control list and the access and
// modification times; then flushes the receiving file to disk. The data is not copied. What only
// privilege could have put there is left behind: the set-user-ID and set-group-ID bits and the
// "security." and "trusted." extended attributes (file capabilities, security labels) are not
// carried, since copying a file's look does not mean granting its powers.
#pragma once
#include <string>

namespace AttributeCopy {

// What copy answers when `to` is not a regular file; never a system error number.
constexpr int notRegularFile = -1;

// Copies the attributes of `from` (a link there followed, as cp reads a source) onto `to` and
// flushes `to` with fsync. Returns 0, notRegularFile, or the system error number of the first step
// that failed; a copy that failed halfway leaves what was already set. `to` is opened without
// following a link in its last component: a link there fails with ELOOP and whatever it leads to
// is not touched, and every attribute is then set through that one descriptor, so no link swapped
// in for `to` is written through. Only a regular file receives anything: a folder, FIFO, device or
// socket at `to` is found so before it is opened for reading (opening a device can do something of
// its own) and left as it was. Ownership is copied only when it differs, so a user who owns both
// files needs no privilege. A path holding a NUL byte fails with EINVAL before anything is touched.
// The creation time is not copied: Linux cannot set it.
int copy(const std::string& from, const std::string& to);

// The same between open descriptors: every attribute is read from `from` and set on `to` through
// them, so no name can be swapped in between. `to` may be open read-only; notRegularFile, with
// nothing set, when it is not a regular file.
int copy(int from, int to);

// The text of copy's result for its caller's answer: the system's text of an error number, "not a
// regular file" for notRegularFile.
std::string description(int result);

}  // namespace AttributeCopy
