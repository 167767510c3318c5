// An export whose cost no header tells (an encoder's memory grows with the content, a decode may be
// of any cost between its forecasts, float samples go through copies no figure counts) run whole in
// a picture worker: decoded, rendered and encoded there, held to the request's gigabyte together
// with the service, and written into the new file the service made beside the target, which the
// service then names and renames as its own exports.
#pragma once
#include "Encoding/ImageEncoder.hpp"
#include "Operations/Export.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace WholeExport {

// The first argument of an export job.
inline constexpr const char* jobName = "export";

// The failure of an export whose worker ended otherwise than by running out of its memory (killed,
// out of its processor time): nothing is known of the picture.
inline constexpr std::string_view stopped = "the export was stopped before it finished";
// The failure of an export no worker was started for, or handed to: nothing of it ran.
inline constexpr std::string_view notStarted = "the export's worker could not be started";

// Has exports that must be measured run in workers from now on (the service calls it once at
// start). Without it, a picture that must be measured is decoded by the picture renderer, as any.
void install();
bool installed();

// The request exported by a worker into `descriptor` (the new file, open for reading and writing),
// from its source file or from the catalog thumbnail's bytes. A worker that runs out of its share
// of the gigabyte answers the picture too large to decode; one ended otherwise answers `stopped`,
// and nothing of the picture goes to any other reader; one never started answers `notStarted`. A
// source the worker's decoders could not read fails with their failure, kept in `fallback`: the
// system's thumbnail of it is the caller's to make (Export::SourceFallback).
Result<Export::Written, ImageEncoder::Error> run(const ExportRequest& request,
                                                 const std::optional<std::vector<std::uint8_t>>& encodedSource,
                                                 int descriptor, Export::SourceFallback& fallback);

// The worker's side of an export job: the request in its arguments, the new file on
// BoundedChild::fileDescriptor, a catalog thumbnail's bytes on the job's second file. Answers the
// job's status.
int childMain(int argc, char** argv);

}  // namespace WholeExport
