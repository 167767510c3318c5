// A folder of our own that goes with the process that made it, however that process ends: a watcher
// outside it removes the folder once the process has died.
#pragma once
#include "Platform/Files/Descriptor.hpp"
#include "Support/Result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Files {

// A folder made inside a directory under a name of its own (a prefix and random letters), watched
// from before it is made until it is let go of: removed with everything in it by its destructor, or,
// should the process die first, by its watcher. The watcher is a shell of its own process group (no
// signal sent to the process's group reaches it), holding nothing of the process but the reading end
// of a pipe that the process alone writes to (its lifeline, closed on exec): the pipe ends only when
// the process has died, however it died. Then the watcher ends the process group it was told of, if
// any, and removes the folder, again until it is gone (a process still ending may make a file in it
// meanwhile). No copy of the process's memory is kept beside it.
class WatchedFolder {
public:
    // Fails with the system's text when the watcher cannot be started or the folder made.
    static Result<WatchedFolder, std::string> make(const std::filesystem::path& directory, std::string_view prefix);

    WatchedFolder(WatchedFolder&& other) noexcept;
    WatchedFolder& operator=(WatchedFolder&&) = delete;
    ~WatchedFolder();

    const std::filesystem::path& path() const { return path_; }
    // Tells the watcher the process group to end before it removes the folder, should the process
    // die: one group, told at most once. False when it cannot be told.
    bool tell(pid_t group) const;

private:
    WatchedFolder(std::filesystem::path path, pid_t watcher, Descriptor lifeline);
    std::filesystem::path path_;
    pid_t watcher_ = -1;
    Descriptor lifeline_;
};

// Writes all of `text` to a pipe at once; false when it cannot. A reader that has already ended
// would have the write raise SIGPIPE, which ends a process that does not handle it: it is held back
// on this thread and taken here.
bool writeWholeToPipe(int pipe, std::string_view text);

}  // namespace Files
