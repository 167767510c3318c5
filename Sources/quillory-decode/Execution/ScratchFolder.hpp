// The service's own temporary folder: whatever the libraries beneath the service write to the
// temporary directory for a request (ImageMagick's pixel cache, vips' temporary images, the system
// thumbnailer's folder, a worker's files) lies in it, and it goes with the service however the
// service ends.
#pragma once

namespace ScratchFolder {

// Makes the service's folder inside the temporary directory the host gave it (TMPDIR, else /tmp),
// watched from before it is made (Files::WatchedFolder), and names it the temporary directory of
// everything that reads one from the environment (TMPDIR, and ImageMagick's MAGICK_TEMPORARY_PATH,
// which it reads first): called at the start, before any library has read the environment, so that
// the workers and thumbnailers the service starts inherit it. A service whose folder cannot be made
// keeps the host's temporary directory.
void setUp();

// Removes the folder with everything in it, and its watcher: the service's own end.
void remove();

}  // namespace ScratchFolder
