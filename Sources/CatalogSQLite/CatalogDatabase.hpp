// One read-only connection to a catalog database: an SQLite file that the host writes and that we
// only ever read, recognised by its application id.
#pragma once
#include "Platform/Files/BoundedFile.hpp"
#include "Support/ProcessorTime.hpp"
#include "Support/Result.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

struct CatalogReadError {
    enum class Case { open, read, notACatalog };
    Case kind;
    std::string reason;  // SQLite's message or one of our fixed reasons; empty for notACatalog

    static CatalogReadError open(std::string reason) { return {Case::open, std::move(reason)}; }
    static CatalogReadError read(std::string reason) { return {Case::read, std::move(reason)}; }
    static CatalogReadError notACatalog() { return {Case::notACatalog, {}}; }

    std::string description() const;
};

using CatalogBytes = std::vector<std::uint8_t>;

class CatalogDatabase {
public:
    // "QLRY" read big-endian, the application id every catalog database carries.
    static constexpr std::uint32_t applicationID = 0x514C5259;

    // The one-shot readers open immutable (no locks, no journal look-ups); the cache opens plain
    // read-only connections, which see the host's later commits.
    enum class Mode { immutable, readOnly };

    using Clock = std::chrono::steady_clock;

    // A catalog is a file someone else may have made; reading one is bounded. A thumbnail larger
    // than this is read as if it were not there, and no value SQLite makes while reading may be
    // larger.
    static constexpr std::size_t maxThumbnailBytes = 8 * 1024 * 1024;
    // How much processor time one reading may take: a one-shot reading from its open, a cached
    // connection from each time it is handed out, counted on the thread that starts the reading and
    // runs its statements. A statement still running then is interrupted and fails. Processor
    // time, so that a catalog reads the same on a busy machine; a wait for another process's lock
    // has its own limit on the clock.
    static constexpr std::chrono::milliseconds readingLimit{5000};
    // What SQLite may hold at once in this process, over every catalog connection.
    static constexpr std::int64_t heapLimitBytes = 256LL * 1024 * 1024;
    // The catalog's tables, which must be ordinary tables: a view in place of one would run code
    // the file's maker wrote each time it is read.
    static constexpr const char* catalogTables[] = {"images", "thumbnails", "sections"};

    // A column of thumbnail bytes as a query should select it: NULL, as if absent, when larger than
    // `maxThumbnailBytes` (its size is learnt without reading it).
    static std::string cappedBlob(std::string_view column);

    static Result<std::unique_ptr<CatalogDatabase>, CatalogReadError> open(const std::string& path, Mode mode);

    // The SQLite URI of a path opened immutable; every byte that could mean something to the URI
    // parser is percent-encoded, so a path can never add parameters of its own.
    static std::string immutableURI(std::string_view path);

    ~CatalogDatabase();
    CatalogDatabase(const CatalogDatabase&) = delete;
    CatalogDatabase& operator=(const CatalogDatabase&) = delete;

    // Column 0 of the first row of a "SELECT count(*) ..." statement.
    Result<std::int64_t, CatalogReadError> count(const std::string& sql);

    // The non-empty thumbnail bytes of those ids the thumbnails table holds, in one transaction.
    Result<std::map<std::string, CatalogBytes>, CatalogReadError> blobs(const std::vector<std::string>& ids);

    // (text of column 0, bytes of column 1) of every row with non-empty bytes, in query order.
    Result<std::vector<std::pair<std::string, CatalogBytes>>, CatalogReadError> textAndBlobRows(const std::string& sql);

    void close();
    bool isOpen() const { return db_ != nullptr; }

    const std::string& path() const { return path_; }
    // The file the connection was opened on, as it was then.
    const Files::FileIdentity& identity() const { return identity_; }
    std::uint64_t device() const { return identity_.device; }
    std::uint64_t inode() const { return identity_.inode; }
    Clock::time_point lastUsed() const { return lastUsed_; }
    void setLastUsed(Clock::time_point when) { lastUsed_ = when; }

    // Starts a new reading on the calling thread, which then runs its statements: what runs on this
    // connection from now on has `readingLimit` of that thread's processor time.
    void startReading() { deadline_ = ProcessorTime::Deadline::after(readingLimit); }

private:
    CatalogDatabase(std::string path, Files::FileIdentity identity);

    Result<Unit, CatalogReadError> execute(const char* sql);
    Result<std::int64_t, CatalogReadError> integer(const std::string& sql);
    CatalogReadError readError() const;
    void rollback();
    Result<Unit, CatalogReadError> requireOrdinaryTables();
    static int pastDeadline(void* database);

    std::string path_;
    Files::FileIdentity identity_;
    sqlite3* db_ = nullptr;
    Clock::time_point lastUsed_;
    ProcessorTime::Deadline deadline_;
};
