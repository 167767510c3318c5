// The "export" operation: a picture file, or a thumbnail of a catalog, written to a target.
#pragma once
#include "Protocol/ExportRecords.hpp"

namespace ExportOperation {

// Exports the request's source, or the catalog thumbnail it names in sourceThumb; a thumbnail
// the catalog does not hold is answered "the thumbnail is not in the catalog". Never fails.
ExportResponse answer(const ExportRequest& request);

}  // namespace ExportOperation
