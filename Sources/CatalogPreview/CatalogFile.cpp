#include "CatalogPreview/CatalogFile.hpp"

#include "CatalogPreview/CatalogPaths.hpp"
#include "CatalogSQLite/CatalogDatabase.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ProcessorTime.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace CatalogFile {

namespace {

constexpr char headerMagic[16] = "SQLite format 3";  // and its terminating zero byte
constexpr std::size_t sniffLength = 100;
constexpr std::size_t applicationIdOffset = 68;
// SQLite's file change counter: four bytes of the header that every transaction written to the
// file (in rollback-journal mode) changes as it writes its pages.
constexpr std::size_t changeCounterOffset = 24;
constexpr std::size_t changeCounterLength = 4;
// How many times a catalog that changed while it was read is read again before it is answered as
// unreadable.
constexpr int readAttempts = 3;

const std::string limit = std::to_string(CatalogPreview::maxThumbnails);

// The first images in order, chosen without looking up any thumbnail.
const std::string firstImages =
    "(SELECT thumb_id AS id, date_added AS added, rowid AS image\n"
    "          FROM images\n         ORDER BY date_added ASC, rowid ASC\n         LIMIT " + limit + ") first";

// How many thumbnails the first images have. When that is the full count, the first thumbnails
// of the catalog are theirs, and the thumbnails of every other image need not be looked up.
const std::string firstImagesThumbnailCount = "SELECT count(*)\n  FROM " + firstImages + "\n CROSS JOIN thumbnails t ON t.id = first.id";
const std::string thumbnailBytes = CatalogDatabase::cappedBlob("t.bytes");
const std::string firstImagesThumbnailsQuery = "SELECT t.id, " + thumbnailBytes + "\n  FROM " + firstImages +
                                               "\n CROSS JOIN thumbnails t ON t.id = first.id\n ORDER BY first.added ASC, first.image ASC\n LIMIT " + limit;

// Otherwise the first thumbnails are chosen without their bytes, which are read for those rows
// only: sorting with the bytes in hand would read every thumbnail of the catalog.
const std::string firstThumbnailsQuery =
    "SELECT t.id, " + thumbnailBytes + "\n  FROM (SELECT t.id AS id, i.date_added AS added, i.rowid AS image\n          FROM images i\n"
    "         CROSS JOIN thumbnails t ON t.id = i.thumb_id\n         ORDER BY i.date_added ASC, i.rowid ASC\n         LIMIT " +
    limit + ") first\n CROSS JOIN thumbnails t ON t.id = first.id\n ORDER BY first.added ASC, first.image ASC";

// Which version of a catalog file a path names: the file itself with its size and times, and the
// change counter in its header. Nothing when the file cannot be opened.
struct Version {
    Files::FileIdentity identity;
    std::vector<std::uint8_t> changeCounter;  // shorter in a file cut within its header
    bool operator==(const Version&) const = default;
};

std::optional<Version> versionOf(const std::string& path) {
    auto file = Files::BoundedFile::open(path, changeCounterOffset + changeCounterLength);
    if (!file) return std::nullopt;
    auto identity = Files::identityOf(file->descriptor());
    auto counter = file->readRange(changeCounterOffset, changeCounterLength);
    if (!identity || !counter) return std::nullopt;
    return Version{*identity, std::move(*counter)};
}

Result<CatalogPreview, CatalogPreviewError> readOnce(const std::string& path) {
    auto opened = CatalogDatabase::open(path, CatalogDatabase::Mode::immutable);
    if (!opened) {
        if (opened.error().kind == CatalogReadError::Case::notACatalog) return fail(CatalogPreviewError::Case::notACatalog);
        return fail(CatalogPreviewError::Case::fileUnreadable);
    }
    CatalogDatabase& database = **opened;
    auto images = database.count("SELECT count(*) FROM images");
    if (!images) return fail(CatalogPreviewError::Case::fileUnreadable);
    auto sections = database.count("SELECT count(*) FROM sections WHERE kind != 'all-media'");
    if (!sections) return fail(CatalogPreviewError::Case::fileUnreadable);
    auto firstCount = database.count(firstImagesThumbnailCount);
    if (!firstCount) return fail(CatalogPreviewError::Case::fileUnreadable);
    const bool firstImagesSuffice = *firstCount >= static_cast<std::int64_t>(CatalogPreview::maxThumbnails);
    auto rows = database.textAndBlobRows(firstImagesSuffice ? firstImagesThumbnailsQuery : firstThumbnailsQuery);
    if (!rows) return fail(CatalogPreviewError::Case::fileUnreadable);

    CatalogPreview preview;
    preview.name = CatalogPaths::withoutExtension(CatalogPaths::lastComponent(path));
    preview.imageCount = *images;
    preview.sectionCount = *sections;
    for (auto& [id, bytes] : *rows) {
        preview.thumbIds.push_back(std::move(id));
        preview.thumbnails.push_back(std::move(bytes));
    }
    return preview;
}

}  // namespace

bool sniff(const std::string& path) {
    // A link is not followed: the catalog is the file the path names.
    auto file = Files::BoundedFile::open(path, sniffLength, Files::Links::refuse);
    if (!file) return false;
    auto head = file->readHead(sniffLength);
    if (!head || head->size() < sniffLength) return false;
    return std::memcmp(head->data(), headerMagic, sizeof headerMagic) == 0 &&
           std::memcmp(head->data() + applicationIdOffset, "QLRY", 4) == 0;
}

// An immutable connection takes no lock, so a host committing while the catalog is read would
// hand it pages of two versions, and counts no transaction wrote. A reading is kept only when the
// file is the same version after it as before: the host's commit changes the header's counter and
// the file's modification time (and its size, when it grows). One that changed is read again, a
// few times at most and within the reading's limit of processor time.
Result<CatalogPreview, CatalogPreviewError> read(const std::string& path) {
    const auto start = ProcessorTime::thisThread();
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        auto before = versionOf(path);
        auto preview = readOnce(path);
        if (before == versionOf(path)) return preview;
        if (ProcessorTime::thisThread() - start >= CatalogDatabase::readingLimit) break;
    }
    return fail(CatalogPreviewError::Case::fileUnreadable);
}

}  // namespace CatalogFile
