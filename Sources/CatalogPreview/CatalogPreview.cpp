/*
 * Sends a catalog path to the reader for its form, and turns errors and counts into the text the
 * user sees. read stats the path, following symbolic links. A directory goes to the bundle reader
 * only when its lowercased extension is "quillory". A file is first sniffed for a catalog
 * database, and the extension is consulted only when that fails. description gives each error case
 * one message, and header builds the title line from grouped, pluralised counts.
 */
#include "CatalogPreview/CatalogPreview.hpp"

#include "CatalogPreview/CatalogArchive.hpp"
#include "CatalogPreview/CatalogBundle.hpp"
#include "CatalogPreview/CatalogFile.hpp"
#include "CatalogPreview/CatalogPaths.hpp"
#include "CatalogPreview/IviewCatalog.hpp"

#include <sys/stat.h>

std::string CatalogPreviewError::description() const {
    switch (kind) {
        case Case::iviewIndexSize:
            return "the catalog is damaged: its item index holds " + std::to_string(bytes) + " bytes for " + std::to_string(items) + " items";
        case Case::notACatalog:
            return "that isn't a Quillory catalog";
        case Case::unreadableManifest:
            return "the catalog's manifest.json couldn't be read";
        case Case::notAnArchive:
            return "that isn't a Quillory portable catalog";
        case Case::archiveDamaged:
            return "the archive's central directory is missing or damaged";
        case Case::drawFailed:
            return "the contact sheet couldn't be drawn";
        case Case::notAnIviewCatalog:
            return "that isn't an iView or Media Pro catalog";
        case Case::iviewTooShort:
            return "the file is too short to hold an iView catalog header";
        case Case::iviewTruncated:
            return "the catalog is damaged or truncated: its end marker is missing";
        case Case::iviewDirectoryOutside:
            return "the catalog is damaged: its chunk directory is outside the file";
        case Case::iviewIndexMissing:
            return "the catalog is damaged: it has no item index";
        case Case::fileUnreadable:
            return "the catalog couldn't be read; it may be open and changing, or damaged";
    }
    // Reached only with a value outside the named cases, since the switch lists each one; it gives
    // an empty message.
    return {};
}

Result<CatalogPreview, CatalogPreviewError> CatalogPreview::read(const std::string& path) {
    struct stat status {};
    // A path that cannot be stat'ed, whether missing or not permitted, is reported as not a
    // catalog rather than as unreadable.
    if (::stat(path.c_str(), &status) != 0) return fail(CatalogPreviewError::Case::notACatalog);
    std::string extension = CatalogPaths::lowercased(CatalogPaths::extension(CatalogPaths::lastComponent(path)));
    if (S_ISDIR(status.st_mode)) {
        if (extension == "quillory") return CatalogBundle::read(path);
        return fail(CatalogPreviewError::Case::notACatalog);
    }
    // The content decides first: a catalog database is one whatever its name.
    if (CatalogFile::sniff(path)) return CatalogFile::read(path);
    if (extension == "quilloryz") return CatalogArchive::read(path);
    if (extension == "ivc" || extension == "mpcatalog") return IviewCatalog::read(path);
    return fail(CatalogPreviewError::Case::notACatalog);
}

namespace {

// A count as the en_US locale writes it: thousands grouped with ",".
std::string grouped(std::int64_t number) {
    std::string digits = std::to_string(number);
    // A leading minus is copied first and skipped by the comma check, so -1234 gives -1,234.
    std::size_t first = digits.front() == '-' ? 1 : 0;
    std::string text = digits.substr(0, first);
    for (std::size_t at = first; at < digits.size(); ++at) {
        // A comma goes before each digit whose count of remaining digits is a multiple of 3. For
        // 1234567 (7 digits) that is before index 1 (6 left) and index 4 (3 left), giving
        // 1,234,567.
        if (at > first && (digits.size() - at) % 3 == 0) text += ',';
        text += digits[at];
    }
    return text;
}

std::string counted(std::int64_t number, const char* word) {
    // The plural depends only on the number: 1 gives "1 image", while 0 and 2 give "0 images" and
    // "2 images".
    return grouped(number) + " " + word + (number == 1 ? "" : "s");
}

}  // namespace

std::string CatalogPreview::header() const {
    std::string line = name + " \u2014 " + counted(imageCount, "image");
    // A section count of 0 or below leaves the sections part out entirely.
    if (sectionCount >= 1) line += ", " + counted(sectionCount, "section");
    return line;
}
