/*
 * Reads resident-size fields from /proc/self/status and measures how far the peak rises above the
 * starting resident size while some work runs.
 */
#include "TestSupport/ProcessMemory.hpp"

#include <fstream>

namespace TestSupport {

std::size_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    // Prefix match on the name and colon; stoull stops before the kB unit, hence the 1024.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

std::size_t peakGrowth(const std::function<void()>& work) {
    const std::size_t before = statusBytes("VmRSS");
    // Starts the peak afresh from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    work();
    const std::size_t peak = statusBytes("VmHWM");
    return peak > before ? peak - before : 0;
}

}  // namespace TestSupport
