// The "preview" operation: a catalog of any form read and drawn as a contact sheet.
#pragma once
#include "Protocol/PanoramaRecords.hpp"

namespace Preview {

// Reads the catalog at the request's path and answers its name, counts, thumbnail ids, header and
// the contact sheet as Base64 PNG. Never fails: every failure becomes the response's "error".
PreviewResponse answer(const PreviewRequest& request);

}  // namespace Preview
