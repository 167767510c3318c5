// The watched folder: its watcher, started before the folder is made, and the lifeline it waits on.
#include "Platform/Files/WatchedFolder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace Files {
namespace {

// What the watcher runs, with the folder as $1 and the lifeline as its standard input: the process
// writes a process group on it (or nothing), and the lifeline ends only when the process has died,
// however it died (the process ends the watcher itself otherwise). Then it ends the group, where it
// was told one, and removes the folder, whether or not it was made; a removal that a file made
// meanwhile leaves unfinished is tried again, ten times a second for five seconds.
constexpr const char* watcherScript =
    "read -r group; read -r line; [ -n \"$group\" ] && kill -KILL -\"$group\" 2>/dev/null; tries=0; "
    "until /bin/rm -rf -- \"$1\" 2>/dev/null; do tries=$((tries + 1)); [ $tries -ge 50 ] && exit 1; sleep 0.1; done";

// Starts the watcher of a folder, named as the folder's prefix with "watcher" after it. -1 when it
// cannot be started.
pid_t startWatcher(const std::filesystem::path& folder, int lifeline, std::string_view prefix) {
    const std::string shell = "/bin/sh", option = "-c", name = std::string(prefix) + "watcher";
    const std::string folderText = folder.string();
    const char* argv[] = {shell.c_str(), option.c_str(), watcherScript, name.c_str(), folderText.c_str(), nullptr};
    const pid_t watcher = ::fork();
    if (watcher != 0) return watcher;
    ::setpgid(0, 0);
    // The lifeline is moved above the standard streams first, so that none of them is taken for it.
    const int null = ::open("/dev/null", O_RDWR), moved = ::fcntl(lifeline, F_DUPFD, 10);
    if (null < 0 || moved < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(moved, 0) < 0) ::_exit(126);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
}

// Ends the watcher of a folder the process has let go of itself.
void endWatcher(pid_t watcher) {
    if (watcher <= 0) return;
    ::kill(watcher, SIGKILL);
    while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A name for a folder of our own that nothing else is likely to take meanwhile.
std::string randomName(std::string_view prefix) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string name(prefix);
    for (int at = 0; at < 12; ++at) name += letters[device() % (sizeof letters - 1)];
    return name;
}

}  // namespace

Result<WatchedFolder, std::string> WatchedFolder::make(const std::filesystem::path& directory, std::string_view prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        int lifeline[2];
        if (::pipe2(lifeline, O_CLOEXEC) != 0) return fail(std::string(std::strerror(errno)));
        Descriptor held(lifeline[1]), given(lifeline[0]);
        std::filesystem::path path = directory / randomName(prefix);
        const pid_t watcher = startWatcher(path, given.get(), prefix);
        if (watcher < 0) return fail("no watcher: " + std::string(std::strerror(errno)));
        if (::mkdir(path.c_str(), 0700) == 0) return WatchedFolder(std::move(path), watcher, std::move(held));
        const int error = errno;
        endWatcher(watcher);
        if (error != EEXIST) return fail("no temporary folder: " + std::string(std::strerror(error)));
    }
    return fail("no temporary folder: " + std::string(std::strerror(EEXIST)));
}

WatchedFolder::WatchedFolder(std::filesystem::path path, pid_t watcher, Descriptor lifeline)
    : path_(std::move(path)), watcher_(watcher), lifeline_(std::move(lifeline)) {}

WatchedFolder::WatchedFolder(WatchedFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), watcher_(std::exchange(other.watcher_, -1)),
      lifeline_(std::move(other.lifeline_)) {}

WatchedFolder::~WatchedFolder() {
    // A process still ending (a killed thumbnailer's helper) may make a file in it meanwhile: the
    // removal is tried again a few times before the watcher, which would go on trying, is ended.
    for (int attempt = 0; !path_.empty() && attempt < 10; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (!error) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    endWatcher(watcher_);
}

bool WatchedFolder::tell(pid_t group) const {
    const std::string line = std::to_string(group) + "\n";
    return writeWholeToPipe(lifeline_.get(), line);
}

bool writeWholeToPipe(int pipe, std::string_view text) {
    sigset_t broken, previous;
    ::sigemptyset(&broken);
    ::sigaddset(&broken, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &broken, &previous);
    const bool written = ::write(pipe, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) {
        const timespec now{0, 0};
        while (::sigtimedwait(&broken, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

}  // namespace Files
