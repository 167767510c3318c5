// Private to the split decoding of JPEG scans: where a scan is cut into runs of MCU rows, and the
// threads that work on the pieces.
#pragma once
#include "Platform/Image/JpegSegments.hpp"
#include "Platform/Image/JpegSegmentsWriter.hpp"
#include "Support/ThreadGroup.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace PlatformImage::JpegSegments {

// What the frame must be for this road; the scan's layout when it is.
bool scanOf(const jpeg_decompress_struct& info, Scan& scan, std::array<Table, 4>& dcTables,
            std::array<Table, 4>& acTables, std::array<bool, 4>& dcUsed, std::array<bool, 4>& acUsed);

// Runs `work(k)` for k in [0, count): on threads of their own and, for the first (and any
// whose thread could not be had), on this one; returns once every one has ended.
template <class Work>
void runAll(int count, const Work& work) {
    std::vector<char> started(static_cast<std::size_t>(count), 0);
    {
        ThreadGroup group;
        for (int k = 1; k < count; ++k) started[static_cast<std::size_t>(k)] = group.start([&work, k] { work(k); });
        work(0);
        for (int k = 1; k < count; ++k)
            if (!started[static_cast<std::size_t>(k)]) work(k);
    }
}

// What both ways of cutting a scan work from.
struct Job {
    const jpeg_decompress_struct& info;
    const ReadAt& read;
    std::uint64_t length, scanStart;
    const Scan& scan;
    int threads;
    Size size;
};

// Cuts a scan with restart intervals at MCU rows that start an interval: each run's bytes are
// whole intervals, with predictors of zero at its start.
bool planRestarts(const Job& job, std::vector<Segment>& plan);

// Cuts a scan without restart intervals at evenly spaced MCU rows, found by skim-decoding.
bool planHuffman(const Job& job, std::vector<Segment>& plan, std::array<std::array<bool, 16>, 4>& needed);

}  // namespace PlatformImage::JpegSegments
