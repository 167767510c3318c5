// The batch operations over pictures and catalog thumbnails: "print", "analyze" and "signature".
// Each answers one result per path, in order; a failed item never fails the request.
#pragma once
#include "Analysis/Signature.hpp"
#include "Protocol/BatchRecords.hpp"

#include <filesystem>

namespace BatchOperations {

// Feature prints: per item the print (Base64), the analysed long side, or the reason there is none.
PrintResponse print(const PrintRequest& request);

// Keywords and feature prints per item, and whether an abandoned text recognition still runs.
AnalyzeResponse analyze(const AnalyzeRequest& request);

// 20 x 20 gray signatures per item, and which items looked blank.
SignatureResponse signature(const SignatureRequest& request);

// The small picture a signature is made from, along the roads the router gives "signature" for the
// file; nothing when it yields none. Never fails.
std::optional<Signature::Source> signatureSource(const std::filesystem::path& path, std::optional<std::int64_t> orientation,
                                                 const std::optional<FramePacking>& packing,
                                                 const std::optional<VideoProjection>& projection);

// One item of "analyze": keywords and a feature print of the picture at `index`, from the catalog
// bytes when the request names a thumbnail there, else from the file. A picture that cannot be
// had gives an analysis with only "error".
ThumbnailAnalysis analyzeItem(std::size_t index, const AnalyzeRequest& request,
                              const std::optional<std::vector<std::optional<std::vector<std::uint8_t>>>>& catalogBytes);

}  // namespace BatchOperations
