#include "Sandbox.hpp"

#include "Platform/Files/Descriptor.hpp"
#include "Support/LeakCheck.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Sandbox {

namespace {

using Files::Descriptor;

#if defined(__x86_64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_AARCH64;
#else
#error "the socket filter needs this machine's audit architecture"
#endif

// Rights newer than the kernel headers we build against; each kernel is asked only for the rights
// its Landlock version knows.
constexpr std::uint64_t accessTruncate = 1ULL << 14;     // version 3
constexpr std::uint64_t accessIoctlDevice = 1ULL << 15;  // version 5
constexpr std::uint64_t netBindTcp = 1ULL << 0;           // version 4
constexpr std::uint64_t netConnectTcp = 1ULL << 1;        // version 4
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;  // version 6
constexpr std::uint64_t scopeSignal = 1ULL << 1;              // version 6

// The ruleset attribute as version 6 knows it; older kernels accept it while the fields they do
// not know are zero.
struct RulesetAttributes {
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

constexpr std::uint64_t readRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// A file (not a folder) can only carry the rights that concern files.
constexpr std::uint64_t fileRights = LANDLOCK_ACCESS_FS_READ_FILE;

std::uint64_t handledFileSystemRights(long version) {
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // everything of version 1
    if (version >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3) rights |= accessTruncate;
    if (version >= 5) rights |= accessIoctlDevice;
    return rights;
}

std::string failedCall(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

// Refuses socket() and socketpair() with EACCES: Landlock restricts only TCP, and only from
// version 4, so the system-call filter is what keeps UDP, raw and every other socket out.
Result<Unit, Error> refuseSockets() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        return fail(Error{Error::Kind::refused, failedCall("prctl(PR_SET_SECCOMP)")});
    return Unit{};
}

}  // namespace

std::string Error::description() const {
    switch (kind) {
        case Kind::unavailable:
            return "the sandbox is not available: " + detail;
        case Kind::unreadablePath:
            return "the sandbox cannot admit " + detail;
        case Kind::refused:
            return "the sandbox could not be set up: " + detail;
    }
    return {};
}

std::vector<std::filesystem::path> systemReadablePaths() {
    std::vector<std::filesystem::path> candidates = {
        "/usr", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/fonts", "/var/cache/fontconfig",
    };
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        std::filesystem::path root(home);
        for (const char* folder : {".fonts", ".local/share/fonts", ".cache/fontconfig", ".config/fontconfig"})
            candidates.push_back(root / folder);
    }
    std::vector<std::filesystem::path> present;
    std::error_code error;
    for (const auto& path : candidates)
        if (std::filesystem::exists(path, error)) present.push_back(path);
    return present;
}

Result<Unit, Error> enter(const std::vector<std::filesystem::path>& readable) {
    long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 1) return fail(Error{Error::Kind::unavailable, failedCall("landlock_create_ruleset")});

    RulesetAttributes attributes;
    attributes.handledAccessFs = handledFileSystemRights(version);
    if (version >= 4) attributes.handledAccessNet = netBindTcp | netConnectTcp;
    if (version >= 6) attributes.scoped = scopeAbstractUnixSocket | scopeSignal;
    Descriptor ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0) return fail(Error{Error::Kind::refused, failedCall("landlock_create_ruleset")});

    for (const auto& path : readable) {
        Descriptor target(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (target.get() < 0) return fail(Error{Error::Kind::unreadablePath, path.string() + " (" + std::strerror(errno) + ")"});
        struct stat status {};
        if (::fstat(target.get(), &status) != 0) return fail(Error{Error::Kind::unreadablePath, path.string() + " (" + std::strerror(errno) + ")"});
        landlock_path_beneath_attr rule{};
        rule.allowed_access = S_ISDIR(status.st_mode) ? readRights : fileRights;
        rule.parent_fd = target.get();
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
            return fail(Error{Error::Kind::refused, failedCall("landlock_add_rule") + " for " + path.string()});
    }

    // Both restrictions need this: no program started later can gain privileges that would undo them.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(Error{Error::Kind::refused, failedCall("prctl(PR_SET_NO_NEW_PRIVS)")});
    if (auto refused = refuseSockets(); !refused) return refused;
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
        return fail(Error{Error::Kind::refused, failedCall("landlock_restrict_self")});
    return Unit{};
}

bool addressSpaceBounded() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return !LeakCheck::inProcess();
#endif
#else
    return !LeakCheck::inProcess();
#endif
}

Result<Unit, Error> limit(const Limits& limits) {
    // The hard processor limit is a second above the soft one: SIGXCPU ends the process, and should
    // it be caught or ignored, SIGKILL follows.
    const rlim_t seconds = static_cast<rlim_t>(limits.processor.count());
    const rlimit processor{seconds, seconds + 1};
    if (::setrlimit(RLIMIT_CPU, &processor) != 0) return fail(Error{Error::Kind::refused, failedCall("setrlimit(RLIMIT_CPU)")});
    if (!addressSpaceBounded()) return Unit{};
    // Each thread's malloc arena reserves 64 MB of address space it may never use: two arenas keep
    // the limit a measure of memory, not of how many threads a decoder starts.
    ::mallopt(M_ARENA_MAX, 2);
    const rlimit space{static_cast<rlim_t>(limits.addressSpaceBytes), static_cast<rlim_t>(limits.addressSpaceBytes)};
    if (::setrlimit(RLIMIT_AS, &space) != 0) return fail(Error{Error::Kind::refused, failedCall("setrlimit(RLIMIT_AS)")});
    return Unit{};
}

Collected collect(int pipe, pid_t child, std::size_t maxBytes, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    Collected collected;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            collected.overdue = true;
            break;
        }
        pollfd readable{pipe, POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t got = ::read(pipe, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        if (collected.bytes.size() + static_cast<std::size_t>(got) > maxBytes) collected.tooLarge = true;
        if (!collected.tooLarge) collected.bytes.insert(collected.bytes.end(), buffer, buffer + got);
    }
    // A child that closed its end but goes on running is overdue all the same.
    for (;;) {
        if (collected.overdue) ::kill(child, SIGKILL);
        pid_t ended = ::waitpid(child, &collected.status, collected.overdue ? 0 : WNOHANG);
        if (ended < 0 && errno == EINTR) continue;
        if (ended != 0) break;
        if (Clock::now() >= deadline) {
            collected.overdue = true;
            continue;
        }
        ::usleep(2000);
    }
    if (collected.tooLarge || collected.overdue) collected.bytes.clear();
    return collected;
}

}  // namespace Sandbox
