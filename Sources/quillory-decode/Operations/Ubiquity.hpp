// The operation "ubiquity": whether a file is a cloud item and whether it is downloaded. No
// cloud document storage keeps files on this system, so no file is one.
#pragma once
#include "Protocol/FileRecords.hpp"

namespace Ubiquity {

// "ubiquitous" false, and nothing else, for every file. Never fails.
UbiquityResponse answer(const UbiquityRequest& request);

}  // namespace Ubiquity
