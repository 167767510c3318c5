// Which libvips build the process has loaded, for the GLib assertion hook (GLibAssertions.cpp): it
// lets the stopping worker's assertion return into code that was read in one build of libvips, so
// it may do so only while that very build is the one loaded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PlatformImage {

// A build of libvips as the hook knows it.
struct VipsBuild {
    std::string version;  // "8.14.1"
    std::string buildId;  // the GNU build-id note of the shared object, in lower-case hex
    // Where the stopping worker's call of the assertion handler returns, as an address relative to
    // the library's load address, and the instructions found there.
    std::uint64_t returnAddress = 0;
    std::vector<std::uint8_t> returnCode;
};

// The build the hook was read from: Debian bookworm's libvips 8.14.1 (package 8.14.1-3+deb12u3),
// whose worker, after the call, marks its pool failed, stops itself and unlocks the pool.
VipsBuild readVipsBuild();

// Why the libvips loaded in this process is not `expected`, in one phrase ("libvips' build id
// is 0123…, not c948…"), or nothing when it is: the same version, the same build id (read from the
// loaded object's own note, found through dl_iterate_phdr) and the same bytes at the return address
// inside its executable code.
std::optional<std::string> vipsBuildMismatch(const VipsBuild& expected);

// Whether the loaded libvips is the build the hook expects (readVipsBuild() unless a test said
// otherwise). Decided once, on first use or when the hook is armed; cheap afterwards, so the hook
// can ask it from any thread.
bool isExpectedVipsBuildLoaded();

// A test seam: the build the hook expects from now on, decided afresh on next use.
void expectVipsBuildForTesting(VipsBuild build);

}  // namespace PlatformImage
