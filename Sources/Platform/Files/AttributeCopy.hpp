// Copies a file's attributes onto another file, in place of the platform's metadata copy: extended
// attributes, owner and group, permission bits, the access control list and the access and
// modification times; then flushes the receiving file to disk. The data is not copied.
#pragma once
#include <string>

namespace AttributeCopy {

// Copies the attributes of `from` (links followed) onto `to` and flushes `to` with fsync. Returns
// 0, or the system error number of the first step that failed; a copy that failed halfway leaves
// what was already set. Ownership is copied only when it differs, so a user who owns both files
// needs no privilege. A path holding a NUL byte fails with EINVAL before anything is touched. The creation time is not copied: Linux cannot set it.
int copy(const std::string& from, const std::string& to);

}  // namespace AttributeCopy
