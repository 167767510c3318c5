#include "CatalogPreview/CatalogFile.hpp"

#include "CatalogPreview/CatalogPaths.hpp"
#include "CatalogSQLite/CatalogDatabase.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ProcessorTime.hpp"

#include <cstring>
#include <optional>
#include <utility>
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
// The head of a rollback journal that holds a transaction (SQLite zeroes or removes it once the
// transaction is committed or rolled back).
constexpr std::uint8_t journalMagic[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7};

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
// change counter in its header; and whether the host is writing its pages now.
struct Version {
    Files::FileIdentity identity;
    std::vector<std::uint8_t> changeCounter;  // shorter in a file cut within its header
    bool beingWritten = false;
    bool operator==(const Version&) const = default;
};

// Whether the rollback journal beside a file holds a transaction whose pages are being written into
// the file (or were left part-written): the journal is written before the file, so a file no older
// than its journal has been written since the transaction began. While the host only prepares its
// transaction, the file is still its previous version, whole; however long a host stops part way
// through writing its pages, the file stays mixed. A journal that cannot be opened (none, or one
// the preview provider's sandbox hides) holds nothing.
bool beingWritten(const std::string& path, const Files::FileIdentity& file) {
    auto journal = Files::BoundedFile::open(path + "-journal", sizeof journalMagic, Files::Links::refuse);
    if (!journal) return false;
    auto head = journal->readHead(sizeof journalMagic);
    auto identity = Files::identityOf(journal->descriptor());
    if (!head || !identity || head->size() != sizeof journalMagic || std::memcmp(head->data(), journalMagic, sizeof journalMagic) != 0)
        return false;
    return std::pair(file.modifiedSeconds, file.modifiedNanoseconds) >= std::pair(identity->modifiedSeconds, identity->modifiedNanoseconds);
}

// Nothing when the file cannot be opened.
std::optional<Version> versionOf(const std::string& path) {
    auto file = Files::BoundedFile::open(path, changeCounterOffset + changeCounterLength);
    if (!file) return std::nullopt;
    auto identity = Files::identityOf(file->descriptor());
    auto counter = file->readRange(changeCounterOffset, changeCounterLength);
    if (!identity || !counter) return std::nullopt;
    const bool written = beingWritten(path, *identity);
    return Version{*identity, std::move(*counter), written};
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
// file is the same version after it as before (the host's commit changes the header's counter and
// the file's modification time, and its size when it grows), and its pages were not being written
// then. One that changed is read again, a few times at most and within the reading's limit of
// processor time.
Result<CatalogPreview, CatalogPreviewError> read(const std::string& path) {
    const auto start = ProcessorTime::thisThread();
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        auto before = versionOf(path);
        auto preview = readOnce(path);
        if (before == versionOf(path) && !(before && before->beingWritten)) return preview;
        if (ProcessorTime::thisThread() - start >= CatalogDatabase::readingLimit) break;
    }
    return fail(CatalogPreviewError::Case::fileUnreadable);
}

}  // namespace CatalogFile
