// This process's memory as the system counts it, for tests of what a step holds at its peak.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace TestSupport {

// A size field of this process's /proc status ("VmRSS", "VmHWM"), in bytes.
std::size_t statusBytes(const std::string& field);

// How far the process's resident size rose above where it stood while `work` ran.
std::size_t peakGrowth(const std::function<void()>& work);

}  // namespace TestSupport
