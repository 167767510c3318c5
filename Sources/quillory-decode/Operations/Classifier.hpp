// Content classification: which of the content types a request admits each file belongs to.
#pragma once
#include "Protocol/BatchRecords.hpp"

#include <optional>
#include <string>
#include <vector>

namespace Classifier {

// Per path, in order: the identifier of the first admitted type (in the order of `admit`) that
// the file's type conforms to, or nothing. A file typed only as generic data, or by a type made
// up for an unknown extension, is tested for a QuickDraw picture header instead. Never fails:
// missing paths, directories, special files and unknown admitted identifiers give nothing.
std::vector<std::optional<std::string>> classify(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& admit);

// The answer to "classify".
ClassifyResponse answer(const ClassifyRequest& request);

}  // namespace Classifier
