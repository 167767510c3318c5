// quillory-decode: reads one JSON request per line on standard input and answers each request whose
// envelope reads with exactly one JSON line, in request order.
#include "Decoding/PictureWorker.hpp"
#include "Decoding/QuickLookFallback.hpp"
#include "Decoding/VectorRender.hpp"
#include "Dispatch.hpp"
#include "Execution/BoundedChild.hpp"
#include "Execution/FreedMemory.hpp"
#include "Execution/ScratchFolder.hpp"
#include "Operations/WholeExport.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Media/MovieAsset.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/JsonDecoder.hpp"
#include "Protocol/ResponseStream.hpp"
#include "Support/Diagnostics.hpp"
#include "Support/LeakCheck.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// The program's own line on standard error, "quillory-decode: " and the message, in one write; a
// failure to report has nowhere else to go.
void writeDiagnostic(std::string_view message) {
    std::string line = "quillory-decode: ";
    line.append(message);
    line += '\n';
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

// glibc gives each thread that allocates an arena of its own and keeps what is freed there for
// later; with vips' workers the service would hold on to the peak of every thread between requests.
// Two arenas keep it near what one request needs, at no measured cost in speed.
void boundAllocator() { mallopt(M_ARENA_MAX, 2); }

// QUILLORY_TEST_REQUEST_MEBIBYTES, a setting for tests only: the request's resident memory lowered
// to so many mebibytes (never raised past the gigabyte). The whole value must be a number from 1 up;
// anything else is ignored, and the service says so once on standard error (a worker, which inherits
// the setting, says nothing of it).
void readTestRequestMemory(bool report) {
    const char* given = std::getenv("QUILLORY_TEST_REQUEST_MEBIBYTES");
    if (!given) return;
    const std::string_view text(given);
    std::uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    if (error == std::errc{} && end == text.data() + text.size() && mebibytes > 0) {
        PictureWorker::lowerRequestMemory(mebibytes);
    } else if (report) {
        writeDiagnostic("QUILLORY_TEST_REQUEST_MEBIBYTES=" + std::string(text) +
                        " is not a number of mebibytes and is ignored: a request may hold its gigabyte");
    }
}

// A worker's job: a picture decoded whole, an export run whole, or a document drawn.
int workerJob(int argc, char** argv) {
    if (argc >= 1 && std::string_view(argv[0]) == PictureWorker::jobName) return PictureWorker::childMain(argc, argv);
    if (argc >= 1 && std::string_view(argv[0]) == WholeExport::jobName) return WholeExport::childMain(argc, argv);
    return VectorRender::childMain(argc, argv);
}

using Clock = FreedMemory::Clock;

void giveBack(FreedMemory::Schedule& freed) {
    FreedMemory::giveBack();
    freed.returned(Clock::now(), FreedMemory::residentBytes());
}

// Whether input (or its end) comes before `deadline`; an interrupted wait counts as input, which
// the read then sorts out.
bool inputBefore(Clock::time_point deadline) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60'000))) != 0;
}

void reportUnparseable() { writeDiagnostic("unparseable request line"); }

void handleLine(std::string_view line, JsonDecoder& decoder, FreedMemory::Schedule& freed) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (!decoder.parse(line)) return reportUnparseable();
    auto envelope = decoder.read<RequestEnvelope>();
    if (!envelope) return reportUnparseable();
    Dispatch::dispatch(*envelope, decoder);
    freed.served();
    const auto now = Clock::now();
    if (freed.mayReturnWhileBusy(now) && freed.dueWhileBusy(now, FreedMemory::residentBytes())) giveBack(freed);
}

}  // namespace

int main(int argc, char** argv) {
    boundAllocator();
    // The service runs document renderers and picture decodes in a worker that is this program (the
    // host never passes arguments).
    if (argc >= 2 && std::string_view(argv[1]) == BoundedChild::workerArgument) {
        Log::open("quillory-decode");
        // Nothing runs beneath a worker: what it cannot read, the service hands to the system.
        QuickLookFallback::refuseInThisProcess();
        readTestRequestMemory(false);
        const int status = BoundedChild::serve(workerJob);
        LeakCheck::beforeExit();
        _exit(status);
    }
    // The temporary directory is named before any library reads it, and the workers inherit it.
    ScratchFolder::setUp();
    JsonDecoder decoder;
    ResponseStream::encoder();
    ResponseStream::setUp();
    // Our own lines go to standard error through main; what the libraries below have to say goes
    // to the system log.
    Diagnostics::install(writeDiagnostic);
    Log::open("quillory-decode");
    // Standard error carries only our own lines; the libraries' warnings would otherwise reach it.
    PlatformImage::silenceLibraries();
    Media::silenceLibraries();
    VectorRender::install();
    PictureWorker::install();
    WholeExport::install();
    readTestRequestMemory(true);

    std::string pending;
    char buffer[1 << 16];
    FreedMemory::Schedule freed;
    for (;;) {
        if (freed.waitsForQuiet() && !inputBefore(freed.quietDeadline(Clock::now()))) giveBack(freed);
        ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            handleLine(std::string_view(pending).substr(start, end - start), decoder, freed);
        pending.erase(0, start);
    }
    // The last line counts even without a line feed.
    handleLine(pending, decoder, freed);

    // Threads of abandoned calls may still run; ending here keeps them from touching a process
    // that is tearing down its statics.
    ScratchFolder::remove();
    LeakCheck::beforeExit();
    _exit(0);
}
