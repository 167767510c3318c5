#include "MovieFixtures.hpp"

#include "TestSupport/PeerTool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace MovieFixtures {

const TestSupport::TemporaryDirectory& fixtures() {
    static TestSupport::TemporaryDirectory folder;
    return folder;
}

std::filesystem::path made(const std::string& name, const std::string& source, const std::string& coding) {
    const std::filesystem::path movie = fixtures() / name;
    if (!std::filesystem::exists(movie))
        TestSupport::run("ffmpeg -v error -y -threads 2 -f lavfi -i " + source + " " + coding + " " +
                         TestSupport::quoted(movie));
    return movie;
}

void ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"ffmpeg", "-v", "error", "-y", "-threads", "2"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int status = 0;
    TestSupport::run(command, status);
    std::string line;
    for (const std::string& argument : command) line += argument + " ";
    ASSERT_EQ(status, 0) << line;
}

std::vector<Packet> packetsOf(const std::filesystem::path& movie) {
    int status = 0;
    const auto listed = TestSupport::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "packet=pts_time,pos,size,flags", "-of", "csv=p=0", movie.string()},
                                         status);
    EXPECT_EQ(status, 0);
    std::vector<Packet> packets;
    std::istringstream lines(std::string(listed.begin(), listed.end()));
    std::string line;
    while (std::getline(lines, line)) {
        Packet packet;
        char comma = 0;
        std::string flags;
        std::istringstream fields(line);
        fields >> packet.seconds >> comma >> packet.size >> comma >> packet.position >> comma >> flags;
        packet.key = !flags.empty() && flags[0] == 'K';
        if (fields) packets.push_back(packet);
    }
    return packets;
}

void damagePacket(const std::filesystem::path& movie, double seconds, std::int64_t skip, std::int64_t length) {
    for (const Packet& packet : packetsOf(movie)) {
        if (std::fabs(packet.seconds - seconds) > 1e-3) continue;
        std::fstream file(movie, std::ios::in | std::ios::out | std::ios::binary);
        length = std::min(length, packet.size - skip);
        ASSERT_GT(length, 0);
        file.seekp(packet.position + skip);
        file.write(std::string(std::size_t(length), '\xA5').data(), length);
        return;
    }
    FAIL() << "no packet at " << seconds << " s in " << movie;
}

}  // namespace MovieFixtures
