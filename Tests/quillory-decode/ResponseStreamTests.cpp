/*
 * Runs ResponseStream in forked children, so redirecting standard output cannot disturb the test
 * runner. After setUp, only the lines written by respond may reach the real output. A response
 * that cannot be encoded must still yield one line that names its request.
 */
#include "Protocol/FileRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"
#include "Protocol/ResponseStream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child whose standard output is a pipe, and returns what reached the pipe.
template <class Body>
std::string childOutput(Body body) {
    int pipeEnds[2];
    EXPECT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        body();
        // _exit skips the exit handlers and stdio flushing inherited from the test process, so
        // only bytes already written reach the pipe.
        _exit(0);
    }
    // The parent must close its own write end, or read would never see end of file once the child
    // exits.
    close(pipeEnds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t count; (count = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, count);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

TEST(ResponseStream, DiscardsWhatOtherCodeWritesToStandardOutput) {
    std::string output = childOutput([] {
        ResponseStream::setUp();
        std::printf("printed by a library\n");
        std::fflush(stdout);
        [[maybe_unused]] auto written = write(STDOUT_FILENO, "raw noise\n", 10);
        ReleaseResponse response{.id = "1", .released = true};
        respond(response, response.id);
        std::puts("more noise");
        std::fflush(stdout);
    });
    EXPECT_EQ(output, "{\"id\":\"1\",\"released\":true}\n");
}

TEST(ResponseStream, ReplacesAResponseThatCannotBeEncoded) {
    std::string output = childOutput([] {
        ResponseStream::setUp();
        PanoramaView view;
        view.maxFOV = std::nan("");
        PanoramaResponse response{.id = "q\"\\", .view = view};
        respond(response, response.id);
    });
    // The id's quote and backslash come back escaped, and the error line stands in for the whole
    // response.
    EXPECT_EQ(output, "{\"id\":\"q\\\"\\\\\",\"error\":\"response encoding failed\"}\n");
}

}  // namespace
