// A scratch folder per test, where thumbnail tests write pictures and fake thumbnailers.
#pragma once
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ThumbnailFixtures {

// gtest builds a new fixture object for each test, so every test gets its own directory_ and
// cannot see another test's files.
class ScratchFolder : public ::testing::Test {
protected:
    std::filesystem::path write(const std::filesystem::path& name, const std::string& contents) {
        return directory_.write(name, contents);
    }
    std::filesystem::path write(const std::filesystem::path& name, const std::vector<std::uint8_t>& bytes) {
        return directory_.write(name, bytes);
    }
    std::filesystem::path executable(const std::filesystem::path& name, const std::string& script) {
        auto path = write(name, script);
        // Replaces the whole mode with read, write and execute for the owner only, which makes the
        // script runnable as a program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    TestSupport::TemporaryDirectory directory_;
    // Initialised from directory_, which works only because directory_ is declared first and so is
    // constructed first.
    const std::filesystem::path folder_ = directory_.path();
};

}  // namespace ThumbnailFixtures
