#include "Execution/BoundedChild.hpp"

#include "Support/LeakCheck.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace BoundedChild {
namespace {

// AddressSanitizer reserves terabytes of address space for its shadow memory, so a sanitizer build's
// workers cannot run under an address-space limit nor be judged by their address space: they go
// without the limit, and their processor time and deadline still bound them. The same holds when
// LeakSanitizer's runtime is preloaded into a release build to look for leaks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizerBuild = true;
#else
constexpr bool sanitizerBuild = false;
#endif
#else
constexpr bool sanitizerBuild = false;
#endif
bool addressSpaceBounded() { return !sanitizerBuild && !LeakCheck::inProcess(); }

// The second file of the job a worker runs, or -1.
int jobSecond = -1;

// The worker's socket to the service.
constexpr int workerSocket = 4;
// The largest job message: where the job's words (its arguments, NUL-separated) are, and the words
// when they fit. Longer words (a watermark's text has no bound) go in an anonymous file passed with
// the job's descriptors: a message of the socket is bounded by its buffer.
constexpr std::size_t largestJob = 1 << 16;
// The first byte of a job message: the words follow in the message, or lie in the job's last
// descriptor.
constexpr char wordsHere = 'w';
constexpr char wordsInFile = 'f';
// Workers running at once; a job past them waits for one to be free.
constexpr int largestPool = 3;
// The size asked for a job's output pipe (the system's default most for an unprivileged process).
constexpr int pipeBytes = 1 << 20;
// A worker that waits this long for its next job gives the memory it freed back to the system;
// one that is kept busy keeps it, so that each job does not fault its pages in again.
constexpr int idleMilliseconds = 1000;

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes.
struct Closer {
    int descriptor = -1;
    ~Closer() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

// The service's environment, with the worker's memory kept in one arena and vips to one thread,
// so that the address-space limit measures the page and not the reservations of idle threads.
std::vector<std::string> workerEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("MALLOC_ARENA_MAX=") || text.starts_with("VIPS_CONCURRENCY=")) continue;
        entries.emplace_back(text);
    }
    entries.emplace_back("MALLOC_ARENA_MAX=1");
    entries.emplace_back("VIPS_CONCURRENCY=1");
    return entries;
}

struct Worker {
    pid_t pid = -1;
    int socket = -1;
};

void end(Worker& worker) {
    if (worker.pid > 0) {
        ::kill(worker.pid, SIGKILL);
        while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (worker.socket >= 0) ::close(worker.socket);
    worker = {};
}

std::optional<Worker> spawn(std::uint64_t addressSpace) {
    // Everything the child touches is made before fork: after it, only async-signal-safe calls.
    std::string program = "/proc/self/exe", argument = workerArgument;
    char* argv[] = {program.data(), argument.data(), nullptr};
    std::vector<std::string> environment = workerEnvironment();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const rlimit memory{static_cast<rlim_t>(addressSpace), static_cast<rlim_t>(addressSpace)};

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    Closer ours{ends[0]}, low{ends[1]};
    // Above the descriptors the worker's are moved to, so that moving one never meets another.
    Closer theirs{::fcntl(low.descriptor, F_DUPFD_CLOEXEC, 10)};
    Closer null{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    Closer highNull{null.descriptor >= 0 ? ::fcntl(null.descriptor, F_DUPFD_CLOEXEC, 10) : -1};
    if (theirs.descriptor < 0 || highNull.descriptor < 0) return std::nullopt;
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        const int n = highNull.descriptor;
        if (::dup2(n, 0) < 0 || ::dup2(n, 1) < 0 || ::dup2(n, 2) < 0 || ::dup2(n, fileDescriptor) < 0 ||
            ::dup2(theirs.descriptor, workerSocket) < 0)
            ::_exit(126);
        ::syscall(SYS_close_range, static_cast<unsigned>(workerSocket + 1), ~0u, 0u);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        if (addressSpaceBounded()) ::setrlimit(RLIMIT_AS, &memory);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    Worker worker{child, ours.descriptor};
    ours.descriptor = -1;
    return worker;
}

// Starts workers from one thread that lives as long as the service: a child's parent-death signal
// follows the thread that made it, and the threads that run requests come and go.
class Starter {
public:
    Starter() {
        std::thread([this] {
            for (;;) {
                std::unique_lock lock(mutex);
                ready.wait(lock, [this] { return !tasks.empty(); });
                auto task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                task();
            }
        }).detach();
    }

    std::optional<Worker> start(std::uint64_t addressSpace) {
        std::packaged_task<std::optional<Worker>()> task([addressSpace] { return spawn(addressSpace); });
        auto started = task.get_future();
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        ready.notify_one();
        return started.get();
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::packaged_task<std::optional<Worker>()>> tasks;
};

// The idle workers, and how many there are in all.
class Pool {
public:
    // An idle worker that still lives, or a new one while there are fewer than largestPool.
    std::optional<Worker> acquire(std::uint64_t addressSpace) {
        std::unique_lock lock(mutex);
        for (;;) {
            while (!idle.empty()) {
                Worker worker = idle.back();
                idle.pop_back();
                if (::waitpid(worker.pid, nullptr, WNOHANG) == 0) return worker;
                // It ended while idle (and is reaped now).
                worker.pid = -1;
                end(worker);
                --running;
            }
            if (running < largestPool) break;
            freed.wait(lock);
        }
        ++running;
        lock.unlock();
        auto worker = starter().start(addressSpace);
        if (!worker) forget();
        return worker;
    }

    // Ends every idle worker.
    void endIdle() {
        std::vector<Worker> ended;
        {
            std::lock_guard lock(mutex);
            ended.swap(idle);
            running -= static_cast<int>(ended.size());
        }
        for (Worker& worker : ended) end(worker);
        freed.notify_all();
    }

    void release(Worker worker, bool keep) {
        if (!keep) {
            end(worker);
            return forget();
        }
        {
            std::lock_guard lock(mutex);
            idle.push_back(worker);
        }
        freed.notify_one();
    }

private:
    void forget() {
        {
            std::lock_guard lock(mutex);
            --running;
        }
        freed.notify_one();
    }

    static Starter& starter() {
        static Starter* const made = new Starter;  // lives until the process ends
        return *made;
    }

    std::mutex mutex;
    std::condition_variable freed;
    std::vector<Worker> idle;
    int running = 0;
};

// The pools of workers, one for each address-space limit.
std::mutex poolsLock;
std::map<std::uint64_t, Pool*>& pools() {
    static auto* const made = new std::map<std::uint64_t, Pool*>;  // live until the process ends
    return *made;
}

// The pool of workers of one address-space limit.
Pool& pool(std::uint64_t addressSpace) {
    std::lock_guard guard(poolsLock);
    Pool*& found = pools()[addressSpace];
    if (!found) found = new Pool;
    return *found;
}

// Whether a worker's address space has grown past half its limit: the next job would have too
// little left.
bool grown(pid_t pid, std::uint64_t addressSpace) {
    if (!addressSpaceBounded()) return false;
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return true;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) > addressSpace / 2;
}

// The job's words, each followed by a NUL.
std::string words(int processorSeconds, const std::vector<std::string>& arguments) {
    std::string text = std::to_string(processorSeconds);
    text += '\0';
    for (const auto& argument : arguments) {
        text += argument;
        text += '\0';
    }
    return text;
}

// The length of the job's words, the processor seconds' at their longest.
std::size_t wordsLength(const std::vector<std::string>& arguments) {
    std::size_t length = std::numeric_limits<int>::digits10 + 2;
    for (const auto& argument : arguments) length += argument.size() + 1;
    return length;
}

// Writes all of `bytes` to `descriptor`.
bool writeWhole(int descriptor, std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t count = ::write(descriptor, bytes.data() + at, bytes.size() - at);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        at += static_cast<std::size_t>(count);
    }
    return true;
}

// A socket message of one part, with room for a job's descriptors: its file, its output, a second
// file and the file of its words.
constexpr std::size_t largestDescriptors = 4;
struct Envelope {
    iovec part{};
    alignas(cmsghdr) char control[CMSG_SPACE(largestDescriptors * sizeof(int))] = {};
    msghdr header{};

    Envelope(void* data, std::size_t size) : part{data, size} {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;
};

// A job as the worker is handed it: its message, and the file of its words when they are not in it.
struct Handover {
    std::string message;
    int wordsFile = -1;
};

bool sendJob(int socket, const Handover& job, int file, int output, int second) {
    const std::string& text = job.message;
    Envelope envelope(const_cast<char*>(text.data()), text.size());
    msghdr& header = envelope.header;
    int descriptors[largestDescriptors] = {file, output, -1, -1};
    std::size_t count = 2;
    if (second >= 0) descriptors[count++] = second;
    if (job.wordsFile >= 0) descriptors[count++] = job.wordsFile;
    header.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(rights), descriptors, count * sizeof(int));
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent == static_cast<ssize_t>(text.size());
    }
}

// The words of a job from the anonymous file they came in, whole.
bool readWords(int file, std::vector<char>& text) {
    struct stat status {};
    if (::fstat(file, &status) != 0 || status.st_size < 1) return false;
    text.resize(static_cast<std::size_t>(status.st_size));
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t count = ::pread(file, text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        at += static_cast<std::size_t>(count);
    }
    return true;
}

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
}

enum class Sent { no, yes };

// One job on one worker. Answers whether the worker may take another job beside the failure, if
// any, and whether the job was ever handed over (a worker that ended while idle refuses it).
struct Outcome {
    std::optional<Failure> failure;
    bool keep = false;
    Sent sent = Sent::yes;
};

// Gathers a job's output, up to a limit.
class Gathered : public Sink {
public:
    explicit Gathered(std::uint64_t limit) : limit_(limit) {}
    std::span<std::uint8_t> room() override {
        if (bytes.size() >= limit_) return {};
        return {buffer_, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer_, limit_ - bytes.size()))};
    }
    void filled(std::size_t count) override { bytes.insert(bytes.end(), buffer_, buffer_ + count); }
    std::vector<std::uint8_t> bytes;

private:
    std::uint64_t limit_;
    std::uint8_t buffer_[1 << 16];
};

// Once the job is handed over, the file of its words is the worker's alone: the service lets go of
// it, and its pages go once the worker has read them, before the job's work begins.
Outcome runOn(const Worker& worker, const Handover& job, Closer& wordsFile, int descriptor, const Limits& limits, Sink& sink,
              int second) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {Failure::couldNotStart, true};
    Closer reading{ends[0]}, writing{ends[1]};
    // Room for a thumbnail's pixels, so that the worker writes them without waiting on each 64 KB
    // (where the system refuses, the pipe keeps its size).
    ::fcntl(reading.descriptor, F_SETPIPE_SZ, pipeBytes);
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(limits.seconds * 1000));
    if (!sendJob(worker.socket, job, descriptor, writing.descriptor, second)) return {Failure::couldNotStart, false, Sent::no};
    ::close(writing.descriptor);
    writing.descriptor = -1;
    if (wordsFile.descriptor >= 0) ::close(std::exchange(wordsFile.descriptor, -1));

    for (;;) {
        if (Clock::now() >= deadline) return {Failure::timedOut, false};
        pollfd watch{reading.descriptor, POLLIN, 0};
        const int ready = ::poll(&watch, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) return {Failure::failed, false};
        if (ready <= 0) continue;
        // Where the sink takes no more, only the output's end may follow.
        std::uint8_t past = 0;
        std::span<std::uint8_t> room = sink.room();
        const bool full = room.empty();
        if (full) room = {&past, 1};
        const ssize_t count = ::read(reading.descriptor, room.data(), room.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count < 0) return {Failure::failed, false};
        if (count == 0) break;  // the job closed its output: it has ended, or the worker has
        if (full) return {Failure::failed, false};
        sink.filled(static_cast<std::size_t>(count));
    }
    // The job's status follows on the socket, also only until the deadline; its end means the
    // worker ended.
    std::int32_t status = -1;
    for (;;) {
        if (Clock::now() >= deadline) return {Failure::timedOut, false};
        pollfd watch{worker.socket, POLLIN, 0};
        const int ready = ::poll(&watch, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) return {Failure::failed, false};
        if (ready <= 0) continue;
        const ssize_t count = ::recv(worker.socket, &status, sizeof status, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count != sizeof status) return {Failure::failed, false};
        break;
    }
    if (status != 0) return {Failure::failed, false};
    return {std::nullopt, !grown(worker.pid, limits.addressSpace)};
}

}  // namespace

std::string description(Failure failure) {
    switch (failure) {
    case Failure::couldNotStart: return "the renderer could not be started";
    case Failure::timedOut: return "the renderer ran out of time";
    case Failure::failed: return "the renderer failed";
    }
    return "the renderer failed";
}

std::optional<Failure> run(const std::vector<std::string>& arguments, int descriptor, const Limits& limits, Sink& sink,
                           int second) {
    Handover job;
    Closer wordsFile;
    if (wordsLength(arguments) < largestJob) {
        job.message = wordsHere + words(limits.processorSeconds, arguments);
    } else {
        // Long words go into their file one by one, never gathered in a copy of them all beside
        // the caller's arguments.
        wordsFile.descriptor = ::memfd_create("quillory-job", MFD_CLOEXEC);
        if (wordsFile.descriptor < 0) return Failure::couldNotStart;
        const std::string seconds = std::to_string(limits.processorSeconds);
        if (!writeWhole(wordsFile.descriptor, {seconds.c_str(), seconds.size() + 1})) return Failure::couldNotStart;
        for (const auto& argument : arguments)
            if (!writeWhole(wordsFile.descriptor, {argument.c_str(), argument.size() + 1})) return Failure::couldNotStart;
        job = {std::string(1, wordsInFile), wordsFile.descriptor};
    }
    Pool& workers = pool(limits.addressSpace);
    // A worker that ended while idle refuses the job: it goes to a fresh one, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto worker = workers.acquire(limits.addressSpace);
        if (!worker) return Failure::couldNotStart;
        Outcome outcome = runOn(*worker, job, wordsFile, descriptor, limits, sink, second);
        workers.release(*worker, outcome.keep);
        if (outcome.sent == Sent::yes) return outcome.failure;
    }
    return Failure::couldNotStart;
}

void endIdleBeside(const Limits& limits) {
    std::vector<Pool*> others;
    {
        std::lock_guard guard(poolsLock);
        for (const auto& [addressSpace, found] : pools())
            if (addressSpace != limits.addressSpace) others.push_back(found);
    }
    for (Pool* other : others) other->endIdle();
}

Result<std::vector<std::uint8_t>, Failure> run(const std::vector<std::string>& arguments, int descriptor,
                                                const Limits& limits) {
    Gathered output(limits.outputBytes);
    if (auto failure = run(arguments, descriptor, limits, output)) return fail(*failure);
    return std::move(output.bytes);
}

int secondDescriptor() { return jobSecond; }

int serve(Job job) {
    // Kept above the slots it fills between jobs (the file's and standard output), so that those
    // stay taken and what arrives with a job never lands on them.
    const int null = ::fcntl(fileDescriptor, F_DUPFD_CLOEXEC, 10);
    if (null < 0) return 3;
    std::vector<char> message(largestJob);
    std::vector<char> text;
    bool trimmed = true;
    for (;;) {
        if (!trimmed) {
            pollfd watch{workerSocket, POLLIN, 0};
            const int ready = ::poll(&watch, 1, idleMilliseconds);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                ::malloc_trim(0);
                trimmed = true;
            }
        }
        Envelope envelope(message.data(), message.size());
        msghdr& header = envelope.header;
        const ssize_t count = ::recvmsg(workerSocket, &header, MSG_CMSG_CLOEXEC);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return 0;  // the service has ended or let this worker go
        int descriptors[largestDescriptors] = {-1, -1, -1, -1};
        const cmsghdr* rights = CMSG_FIRSTHDR(&header);
        const std::size_t given = rights ? (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;
        if (!rights || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS || given < 2 ||
            given > largestDescriptors || rights->cmsg_len != CMSG_LEN(given * sizeof(int)) ||
            (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
            return 3;
        std::memcpy(descriptors, CMSG_DATA(rights), given * sizeof(int));
        std::size_t files = given;
        const char where = message[0];
        if (where == wordsInFile) {
            if (count != 1 || files < 3) return 3;
            const Closer wordsFile{descriptors[--files]};
            if (!readWords(wordsFile.descriptor, text)) return 3;
        } else if (where == wordsHere) {
            if (files > 3) return 3;
            text.assign(message.begin() + 1, message.begin() + count);
        } else {
            return 3;
        }
        if (descriptors[0] <= workerSocket || descriptors[1] <= workerSocket ||
            ::dup2(descriptors[0], fileDescriptor) < 0 || ::dup2(descriptors[1], STDOUT_FILENO) < 0)
            return 3;
        ::close(descriptors[0]);
        ::close(descriptors[1]);
        // The second file stays where it came: nothing of the worker's own is ever put there.
        jobSecond = files == 3 ? descriptors[2] : -1;

        // The words: the job's processor seconds, then its arguments.
        text.push_back('\0');
        std::vector<char*> words;
        for (std::size_t at = 0; at + 1 < text.size(); at += std::strlen(text.data() + at) + 1)
            words.push_back(text.data() + at);
        if (words.empty()) return 3;
        const int processorSeconds = std::atoi(words.front());
        // Past the soft limit the system sends SIGXCPU, which ends the worker.
        rusage used{};
        rlimit processor{};
        ::getrusage(RUSAGE_SELF, &used);
        ::getrlimit(RLIMIT_CPU, &processor);
        const double spent = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                             static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
        processor.rlim_cur = static_cast<rlim_t>(std::ceil(spent)) + static_cast<rlim_t>(std::max(processorSeconds, 1));
        if (processor.rlim_max != RLIM_INFINITY) processor.rlim_cur = std::min(processor.rlim_cur, processor.rlim_max);
        ::setrlimit(RLIMIT_CPU, &processor);

        std::vector<char*> arguments(words.begin() + 1, words.end());
        arguments.push_back(nullptr);
        const std::int32_t status = job(static_cast<int>(arguments.size() - 1), arguments.data());

        // The job's output ends here (the service reads to its end) and its files are let go; both
        // slots keep /dev/null between jobs.
        if (jobSecond >= 0) ::close(std::exchange(jobSecond, -1));
        if (::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, fileDescriptor) < 0) return 3;
        trimmed = false;
        if (::send(workerSocket, &status, sizeof status, MSG_NOSIGNAL) != sizeof status) return 0;
    }
}

}  // namespace BoundedChild
