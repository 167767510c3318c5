/*
 * Runs outside programs for tests: the shell form discards output and asserts a zero exit, while
 * the argument-list form forks, execs directly and returns what the child wrote to standard
 * output.
 */
#include "TestSupport/PeerTool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace TestSupport {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

void run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(status, 0) << command;
}

Bytes run(const std::vector<std::string>& arguments, int& status) {
    int pipeEnds[2];
    Bytes output;
    status = -1;
    if (pipe(pipeEnds) != 0) return output;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp fails; _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    close(pipeEnds[1]);
    std::uint8_t buffer[65536];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.insert(output.end(), buffer, buffer + got);
    close(pipeEnds[0]);
    int wait = 0;
    // status stays -1 if fork or waitpid fails, or if the child ended without exiting normally,
    // e.g. when killed by a signal.
    if (child > 0 && waitpid(child, &wait, 0) == child && WIFEXITED(wait)) status = WEXITSTATUS(wait);
    return output;
}

}  // namespace TestSupport
