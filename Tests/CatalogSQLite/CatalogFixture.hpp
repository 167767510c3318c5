// Catalog databases made by the tests: the tables the readers query, the QLRY application id
// (or another), and rows given by each test.
#pragma once
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CatalogFixture {

// One row of the images table, written as thumb_id and date_added; nothing checks that thumbId
// names a thumbnail the catalog also holds.
struct Image {
    std::string thumbId;
    double dateAdded = 0;
};

struct Thumbnail {
    std::string id;
    std::optional<std::vector<std::uint8_t>> bytes;  // nothing: a NULL blob
};

struct Catalog {
    std::vector<Image> images{};
    std::vector<Thumbnail> thumbnails{};
    // Each kind becomes one sections row, in order, with its id assigned by SQLite.
    std::vector<std::string> sectionKinds{};
    std::int32_t applicationId = 0x514C5259;
    // When false, the images table is not created and images is ignored, so readers meet a catalog
    // with that table absent.
    bool withImagesTable = true;
};

// SQLITE_DONE and SQLITE_ROW count as success so sqlite3_step results pass through the same check;
// any other code throws with the step's name and SQLite's message.
inline void check(int result, sqlite3* db, const char* what) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

inline void write(const std::filesystem::path& path, const Catalog& catalog) {
    // Any earlier file at the path is removed, so each call builds the catalog from an empty
    // database.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    auto exec = [&](const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str()); };
    exec("PRAGMA application_id = " + std::to_string(catalog.applicationId));
    // All tables and rows are written in one transaction, committed at the end.
    exec("BEGIN");
    if (catalog.withImagesTable) exec("CREATE TABLE images (id INTEGER PRIMARY KEY, thumb_id TEXT, date_added REAL)");
    exec("CREATE TABLE thumbnails (id TEXT PRIMARY KEY, bytes BLOB)");
    exec("CREATE TABLE sections (id INTEGER PRIMARY KEY, kind TEXT)");
    sqlite3_stmt* statement = nullptr;
    if (catalog.withImagesTable) {
        check(sqlite3_prepare_v2(db, "INSERT INTO images (thumb_id, date_added) VALUES (?, ?)", -1, &statement, nullptr), db, "prepare");
        for (const Image& image : catalog.images) {
            // Resetting before each step lets the one prepared statement be reused for every row.
            sqlite3_reset(statement);
            sqlite3_bind_text(statement, 1, image.thumbId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(statement, 2, image.dateAdded);
            check(sqlite3_step(statement), db, "insert image");
        }
        sqlite3_finalize(statement);
    }
    check(sqlite3_prepare_v2(db, "INSERT INTO thumbnails (id, bytes) VALUES (?, ?)", -1, &statement, nullptr), db, "prepare");
    for (const Thumbnail& thumbnail : catalog.thumbnails) {
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, thumbnail.id.c_str(), -1, SQLITE_TRANSIENT);
        // nullopt binds SQL NULL, so a thumbnail with no blob is told apart from one holding an
        // empty vector.
        if (thumbnail.bytes)
            sqlite3_bind_blob(statement, 2, thumbnail.bytes->data(), static_cast<int>(thumbnail.bytes->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement, 2);
        check(sqlite3_step(statement), db, "insert thumbnail");
    }
    sqlite3_finalize(statement);
    // Kinds are pasted into the SQL between single quotes, so a kind must hold no single quote.
    for (const std::string& kind : catalog.sectionKinds) exec("INSERT INTO sections (kind) VALUES ('" + kind + "')");
    exec("COMMIT");
    sqlite3_close(db);
}

inline std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// A fresh directory under the system's temporary folder, removed with the object.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillory-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created folder's path
        // afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace CatalogFixture
