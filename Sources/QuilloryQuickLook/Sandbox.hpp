// The sandbox a preview is drawn in: read-only access to the catalog and to the system files that
// drawing needs (libraries, fonts), no writing anywhere, no network. Entered once; never left.
#pragma once
#include "Support/Result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace Sandbox {

struct Error {
    enum class Kind {
        unavailable,      // the kernel offers no Landlock (detail: what it answered)
        unreadablePath,   // a path that must stay readable cannot be opened (detail: the path)
        refused,          // the kernel refused a step of setting it up (detail: the call and its error)
    };
    Kind kind;
    std::string detail;
    std::string description() const;
};

// The system folders a drawing reads beside the catalog: shared libraries and their modules,
// fonts and the font configuration and its caches. Those that do not exist are skipped.
std::vector<std::filesystem::path> systemReadablePaths();

// Restricts this process and every child it starts for good: files and folders beneath the given
// paths can be read (a file path opens that file only), nothing can be written, made, removed or
// executed anywhere, no socket can be made, and no signal reaches a process outside the sandbox
// where the kernel can restrict it. Descriptors opened before keep what they were opened for.
// Fails when the kernel has no Landlock or refuses a step; part of the sandbox may stand by then,
// and the caller must not go on to read anything.
Result<Unit, Error> enter(const std::vector<std::filesystem::path>& readable);

}  // namespace Sandbox
