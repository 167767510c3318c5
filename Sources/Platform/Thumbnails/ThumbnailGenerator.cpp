// Running the system's thumbnailers: the MIME type through the shared MIME database, the child
// process in its own process group, a deadline kept with a process descriptor, and a watched folder
// whose watcher ends the child and removes the folder when the service dies.
#include "Platform/Thumbnails/ThumbnailGenerator.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Files/Descriptor.hpp"
#include "Platform/Files/WatchedFolder.hpp"
#include "Platform/Thumbnails/ThumbnailCache.hpp"
#include "Platform/Thumbnails/Thumbnailers.hpp"
#include "Support/PNGSignature.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace ThumbnailGenerator {

std::string Error::description() const {
    switch (kind) {
    case ErrorKind::notAFile:
        return "the file is not a regular file";
    case ErrorKind::noThumbnailer:
        return "no thumbnailer is installed for " + detail;
    case ErrorKind::couldNotStart:
        return "the thumbnailer could not be started: " + detail;
    case ErrorKind::failed:
        return "the thumbnailer failed: " + detail;
    case ErrorKind::timedOut:
        return "the thumbnailer did not finish in time";
    case ErrorKind::noPicture:
        return "the thumbnailer left no picture";
    case ErrorKind::temporaryUnwritable:
        return "the temporary directory " + detail + " cannot be written";
    }
    return {};
}

namespace {

// The MIME database looks at no more than this of a file's head.
constexpr std::size_t sniffBytes = 4096;

std::string systemText(int error) { return std::strerror(error); }

// The thumbnailer's output, when it is a PNG file it wrote itself (not a link it left in place).
std::optional<std::vector<std::uint8_t>> readPNG(const std::filesystem::path& path, std::uintmax_t maxBytes) {
    auto bytes = Files::readWholeFile(path.string(), maxBytes, Files::Links::refuse);
    if (!bytes || !startsWithPNGSignature(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Whether a folder can be made in a directory and written in: it is made, and gone again.
bool takesFolder(const std::filesystem::path& directory) {
    std::string name = (directory / "quillory-probe-XXXXXX").string();
    if (!::mkdtemp(name.data())) return false;
    ::rmdir(name.c_str());
    return true;
}

// Whether the file system a folder lies on has no room left for a file.
bool full(const std::filesystem::path& folder) {
    struct statvfs space;
    return ::statvfs(folder.c_str(), &space) == 0 && (space.f_bavail == 0 || space.f_favail == 0);
}

// Waits for the child until the deadline: true when it ended (its status in `status`), false
// when the time ran out.
bool waitUntil(pid_t child, std::chrono::steady_clock::time_point deadline, int& status) {
    int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    while (true) {
        pid_t ended = ::waitpid(child, &status, WNOHANG);
        // With SIGCHLD ignored the system reaps the child itself; its output tells how it went.
        if (ended < 0 && errno == ECHILD) status = 0;
        if (ended == child || (ended < 0 && errno == ECHILD)) {
            if (descriptor >= 0) ::close(descriptor);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (descriptor >= 0) {
            pollfd watch{descriptor, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)) + 1);
        } else {
            // Kernels without process descriptors: look again every few milliseconds.
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10)) * 1000);
        }
    }
    if (descriptor >= 0) ::close(descriptor);
    return false;
}

std::string endingOf(int status) {
    if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it ended abnormally";
}

// The thumbnailer's folder, watched from before it is made until the service has seen the
// thumbnailer to its end; removed with everything in it.
Result<Files::WatchedFolder, Error> watchedFolder(const std::filesystem::path& directory) {
    auto folder = Files::WatchedFolder::make(directory, "quillory-thumbnail-");
    if (!folder) {
        // A directory that takes no folder of ours is the machine's fault, not the file's.
        if (!takesFolder(directory)) return fail(Error{ErrorKind::temporaryUnwritable, directory.string()});
        return fail(Error{ErrorKind::couldNotStart, folder.error()});
    }
    return std::move(folder).value();
}

// The service's environment for a thumbnailer: its temporary and cache files go into its own
// folder, and its memory is kept in few arenas, so that its address-space limit is a measure of
// what it holds, not of how many threads it starts.
std::vector<std::string> thumbnailerEnvironment(const std::filesystem::path& folder) {
    static constexpr std::string_view replaced[] = {"TMPDIR=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=", "MALLOC_ARENA_MAX="};
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (std::none_of(std::begin(replaced), std::end(replaced), [&](std::string_view key) { return text.starts_with(key); }))
            entries.emplace_back(text);
    }
    entries.push_back("TMPDIR=" + folder.string());
    entries.push_back("XDG_CACHE_HOME=" + folder.string());
    entries.push_back("XDG_RUNTIME_DIR=" + folder.string());
    entries.emplace_back("MALLOC_ARENA_MAX=2");
    return entries;
}

Result<Unit, Error> run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                        const Files::WatchedFolder& folder, std::chrono::milliseconds limit) {
    // Everything the child touches is made before fork: after it, only async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = thumbnailerEnvironment(folder.path());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* programPath = program.c_str();
    const rlimit memory{static_cast<rlim_t>(maxThumbnailerBytes), static_cast<rlim_t>(maxThumbnailerBytes)};
    // The thumbnailer waits at its start until its watcher knows its group: the service writes one
    // byte to let it go, and a service that dies before ends the pipe, and the thumbnailer with it.
    int start[2];
    if (::pipe2(start, O_CLOEXEC) != 0) return fail(Error{ErrorKind::couldNotStart, systemText(errno)});
    Files::Descriptor release(start[1]), awaited(start[0]);
    const pid_t parent = ::getpid();

    auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t child = ::fork();
    if (child < 0) return fail(Error{ErrorKind::couldNotStart, systemText(errno)});
    if (child == 0) {
        // A group of its own, so that a kill reaches whatever the thumbnailer starts in turn.
        ::setpgid(0, 0);
        // It dies with the thread that started it, which waits for it: with the service, too.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Our response stream and every other descriptor stay ours; the start pipe's reading end is
        // all it keeps, moved above the standard streams.
        const int wait = ::fcntl(awaited.get(), F_DUPFD, 10);
        if (wait < 0) ::_exit(126);
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(wait - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(wait + 1), ~0u, 0u);
        char go = 0;
        ssize_t read;
        while ((read = ::read(wait, &go, 1)) < 0 && errno == EINTR) {
        }
        if (read != 1 || go != 'g') ::_exit(127);
        ::close(wait);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        ::setrlimit(RLIMIT_AS, &memory);
        ::execve(programPath, argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(child, child);
    awaited = {};
    if (folder.tell(child) && Files::writeWholeToPipe(release.get(), "g")) release = {};
    int status = 0;
    if (release.get() >= 0) {
        // The watcher could not be told: the thumbnailer is not let run.
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(Error{ErrorKind::couldNotStart, "its watcher could not be told"});
    }

    if (!waitUntil(child, deadline, status)) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(Error{ErrorKind::timedOut, {}});
    }
    // Helpers left behind by a thumbnailer that has ended go with it.
    ::kill(-child, SIGKILL);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error{ErrorKind::failed, endingOf(status)});
    return Unit{};
}

}  // namespace

std::string mimeTypeOf(const std::filesystem::path& path) {
    std::vector<std::uint8_t> head;
    if (auto file = Files::BoundedFile::open(path.string(), sniffBytes))
        if (auto read = file->readHead(sniffBytes)) head = std::move(*read);
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), head.data(), head.size(), &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string text = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return text;
}

std::string loaderTypeOf(const std::filesystem::path& path, std::span<const std::uint8_t> head) {
    head = head.first(std::min(head.size(), sniffBytes));
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(nullptr, head.data(), head.size(), &uncertain);
    if (!type || uncertain || g_content_type_equals(type, "text/plain")) {
        g_free(type);
        type = g_content_type_guess(path.c_str(), head.data(), head.size(), nullptr);
    }
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string text = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return text;
}

Result<std::vector<std::uint8_t>, Error> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                   const Options& options) {
    // The system would read the path only up to a NUL: another file than the one named.
    if (path.native().find('\0') != std::string::npos) return fail(Error{ErrorKind::notAFile, {}});
    std::error_code error;
    std::filesystem::path file = std::filesystem::absolute(path, error).lexically_normal();
    if (error || !Files::isRegularFile(file.string())) return fail(Error{ErrorKind::notAFile, {}});

    auto cacheDirectory = options.cacheDirectory ? *options.cacheDirectory : ThumbnailCache::defaultDirectory();
    if (auto cached = ThumbnailCache::fresh(file, maxPixel, cacheDirectory)) return std::move(*cached);

    std::string mimeType = mimeTypeOf(file);
    auto directories = options.thumbnailerDirectories ? *options.thumbnailerDirectories : Thumbnailers::defaultDirectories();
    auto entry = Thumbnailers::find(mimeType, directories);
    if (!entry) return fail(Error{ErrorKind::noThumbnailer, mimeType});

    const std::filesystem::path temporary =
        options.temporaryDirectory ? *options.temporaryDirectory : std::filesystem::path(g_get_tmp_dir());
    auto folder = watchedFolder(temporary);
    if (!folder) return fail(folder.error());
    std::filesystem::path output = folder->path() / "thumbnail.png";
    auto arguments = Thumbnailers::arguments(
        entry->exec, {file.string(), ThumbnailCache::uriOf(file), output.string(), maxPixel});
    if (!arguments) return fail(Error{ErrorKind::couldNotStart, "the command line of " + entry->file.string() + " is malformed"});
    auto program = Thumbnailers::program(arguments->front());
    if (!program) return fail(Error{ErrorKind::couldNotStart, arguments->front() + " is not installed"});

    auto ran = run(*program, *arguments, folder.value(), options.limit);
    // A thumbnailer that could not write its picture for want of room failed for the directory.
    if ((!ran || !Files::isRegularFile(output.string())) && full(folder->path()))
        return fail(Error{ErrorKind::temporaryUnwritable, temporary.string()});
    if (!ran) return fail(ran.error());
    auto png = readPNG(output, options.maxBytes);
    if (!png) return fail(Error{ErrorKind::noPicture, {}});
    return std::move(*png);
}

}  // namespace ThumbnailGenerator
