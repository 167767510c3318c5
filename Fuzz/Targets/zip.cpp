// The zip reader: the central directory, each entry's contents and lines, then the whole catalog
// archive read from the same bytes.
#include "CatalogPreview/CatalogArchive.hpp"
#include "CatalogPreview/CatalogFileAccess.hpp"
#include "CatalogPreview/ZipDirectory.hpp"
#include "FuzzSupport.hpp"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzSupport::MemoryFile file;
    const std::string& path = file.write({data, size});
    {
        auto descriptor = CatalogFileAccess::openRegularFile(path);
        if (!descriptor) return 0;
        if (auto zip = ZipDirectory::read(descriptor)) {
            int walked = 0;
            for (const auto& [name, entry] : zip->entries()) {
                if (++walked > 8) break;
                (void)zip->contents(entry);
                (void)zip->lines(entry, 16);
            }
            (void)zip->entryEndingWith("/Contents/manifest.json");
        }
    }
    (void)CatalogArchive::read(path);
    return 0;
}
