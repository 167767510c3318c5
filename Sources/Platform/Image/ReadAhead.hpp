// Private to the picture layer: a picture decoded in stored order on a thread of its own while a
// vips pipeline consumes it. In vips the sequential decode and the resampling after it take
// turns on its workers; here the decoder never waits for them, so a thumbnail takes about as long
// as the decode alone.
#pragma once
#include "Platform/Image/VipsPicture.hpp"

#include <cstddef>

namespace PlatformImage::Vips {

// Rows held between the decoding thread and the pipeline: the decoder runs at most this many rows
// ahead of the rows the pipeline still wants, and they take at most readAheadBytes unless a
// picture's rows are so wide that sixteen of them take more.
constexpr int readAheadRows = 128;
constexpr std::size_t readAheadBytes = 8u << 20;

// An image with the same header, metadata and pixels as `loaded` (an image opened for reading in
// stored order), whose rows a thread of its own decodes ahead of the pipeline. The pipeline asks
// for rows in order, as of any image opened that way: they come through the same sequential line
// cache as a loader's, and a row asked for again after it has left the ring fails the computation
// as such a read fails in a loader. A decode failure fails the computation as it would have.
// Nothing for coded (packed) pixels or when no thread can be had: the caller then reads `loaded`
// itself. The thread stops and is joined when the returned image closes.
Image readAhead(VipsImage* loaded);

// While one lives, the operations built (not computed) on any thread are sized for the read-ahead
// pipeline's two workers: vips gives each line cache rows for every worker it would start, and the
// 16-bit pipeline of a 12-megapixel picture holds some 30 MB more when sized for eight. The
// service builds one picture's pipeline at a time; a pipeline built elsewhere meanwhile would only
// hold less. Nothing is computed under it, but a deep picture read whole at its stored size, whose
// copy runs on two workers. Several may live at once on different threads (a call
// abandoned past its time limit may still be building): the first sets the workers, the last to
// end gives back what the first found.
class SizedForReadAhead {
public:
    SizedForReadAhead();
    ~SizedForReadAhead();
    SizedForReadAhead(const SizedForReadAhead&) = delete;
    SizedForReadAhead& operator=(const SizedForReadAhead&) = delete;

};

}  // namespace PlatformImage::Vips
