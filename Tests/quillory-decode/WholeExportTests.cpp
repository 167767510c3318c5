// A whole export handed to a picture worker that is never started: its answer says so, never that
// the export was stopped, which would say a worker had taken the picture on.
#include "Operations/WholeExport.hpp"

#include "Execution/FreedMemory.hpp"
#include "TestSupport/Sanitizers.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace {

// While it lives, the process may open no descriptor: no socket, pipe or file for a worker or its
// job can be made.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        // The lowest free descriptor: every one below it is taken.
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit none = before_;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

private:
    rlimit before_{};
};

// The sanitizers' runtime opens a pipe to check an object before a virtual call: with no descriptor
// left it reports every such object as invalid.
constexpr bool sanitized = TestSupport::sanitized;

TEST(WholeExport, AWorkerNeverStartedIsNotStopped) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check objects";
    TestSupport::TemporaryDirectory directory;
    const std::string target = (directory.path() / "out.png").string();
    const int descriptor = ::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    // Opens what it reads once, while it can.
    FreedMemory::residentBytes();

    struct Case {
        const char* name;
        std::size_t markText;  // the length of a text watermark's text, 0 for none
    };
    // A job's words past a socket message go to the worker in a file of their own, which cannot be
    // made either.
    const Case cases[] = {{"a job of a few words", 0}, {"a job whose words pass a socket message", 70'000}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ExportRequest request;
        request.sourcePath = (directory.path() / "float.tif").string();
        request.targetPath = target;
        request.format = "PNG";
        request.quality = 80;
        if (row.markText > 0) request.watermark = WatermarkOptions{.mode = "text", .text = std::string(row.markText, 'q')};
        Export::SourceFallback fallback;
        Result<Export::Written, ImageEncoder::Error> written = [&] {
            const NoDescriptorsLeft noDescriptors;
            return WholeExport::run(request, std::nullopt, descriptor, fallback);
        }();
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().description(), WholeExport::notStarted);
        EXPECT_FALSE(fallback.failure.has_value());
    }
    ::close(descriptor);
}

}  // namespace
