// Start-up of the picture libraries underneath the picture layer.
#pragma once
#include <cstdint>

namespace PlatformImage {

// Starts the libraries once and routes everything they would print (GLib and vips warnings,
// libjpeg and libtiff messages, exiv2 and lcms2 logs) to nowhere. Call from main before the
// first request; safe to call again.
void silenceLibraries();

// The same, called by every entry point of the picture layer, so that a program that forgets the
// call at start-up stays quiet too.
void ensureStarted();

// How many warnings the libraries have logged since start-up (and dropped): a loader that meets
// damaged or missing data warns and goes on.
std::uint64_t warningCount();

// Whether a GLib assertion is the one libvips 8.14 makes when a failing pipeline stops its workers
// while one of them is between checking the stop flag and asserting it: the only assertion the
// picture layer lets pass instead of ending the process (GLibAssertions.cpp), and only while the
// loaded libvips is the build whose code after that call was read (VipsBuild.hpp).
bool isStoppingWorkerAssertion(const char* func, const char* expr);

// Resolves GLib's own assertion handler for the hook that stands in front of it and decides whether
// the loaded libvips is the build the hook knows; ensureStarted calls it, which also links the hook
// into every program with the picture layer.
void armAssertionHook();

}  // namespace PlatformImage
