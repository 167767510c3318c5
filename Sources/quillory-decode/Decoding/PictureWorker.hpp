// Pictures whose decode's cost their file cannot decide (PlatformImage::setPictureRenderer),
// decoded in a worker of this program (BoundedChild) of their own kind, held to the request's
// gigabyte, which hands the picture back to the service.
#pragma once
#include "Execution/BoundedCall.hpp"

namespace PictureWorker {

// The processor time of one decode leaves room for the largest ordinary ones on a busy machine (a
// smooth lossless JPEG XL of 49 megapixels took 14 s of it at load 30 on 8 cores, and 20 s on the
// clock; a GIF of two 46 megapixel frames 36 s on the clock at load 55); the clock, as for a
// bounded call, is given up only after several times the processor time, more than the busiest
// machine takes to give a decode its share: a decode in the service had no clock at all.
inline constexpr int pictureProcessorSeconds = 60;
inline constexpr double pictureSeconds = pictureProcessorSeconds * BoundedCall::waitingLimitFactor;

// The first argument of a picture job.
inline constexpr const char* jobName = "picture";

// Has the picture layer decode such pictures in workers from now on (the service calls it once at
// start).
void install();

// The worker's side of a picture job: decodes the picture the arguments ask for from the file on
// BoundedChild::fileDescriptor and writes it to standard output. Answers the job's status.
int childMain(int argc, char** argv);

}  // namespace PictureWorker
