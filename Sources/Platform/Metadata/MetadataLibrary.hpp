// Start-up of exiv2, the library under the metadata layer.
#pragma once

namespace PlatformMetadata {

// Routes exiv2's log to nowhere: standard error carries only a program's own lines. Safe to call
// again; the picture layer calls it as it starts.
void silenceLibrary();

}  // namespace PlatformMetadata
