// The Backup class: an online copy of one attached database into a destination file, page by page.
#include "Backup.hpp"

#include "Arguments.hpp"
#include "Database.hpp"
#include "Errors.hpp"
#include "FdVfs.hpp"
#include "PrivilegedConstruction.hpp"
#include "Values.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The device and inode of the file behind one database of a connection; false for a database in memory
// or not yet on disk. A database of the descriptor file system is known by its descriptor, any other by
// the full path SQLite keeps for it.
bool identifyFile(sqlite3* connection, const char* name, struct stat& status) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection, name, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr
        || file->pMethods == nullptr) {
        return false;
    }
    int fd = FdVfs::descriptorOf(file);
    if (fd >= 0) {
        return fstat(fd, &status) == 0;
    }
    const char* path = sqlite3_db_filename(connection, name);
    return path != nullptr && *path != '\0' && stat(path, &status) == 0;
}

// True when the destination connection's file is the source database's own file, under whatever name:
// the same path, a link to it, or another hard link of the same inode.
bool isSourceFile(sqlite3* source, const char* attached, sqlite3* destination) {
    struct stat sourceStatus {};
    struct stat destinationStatus {};
    return identifyFile(source, attached, sourceStatus) && identifyFile(destination, "main", destinationStatus)
           && sourceStatus.st_dev == destinationStatus.st_dev && sourceStatus.st_ino == destinationStatus.st_ino;
}

}  // namespace

Napi::Function Backup::Init(Napi::Env env, Addon* addon) {
    return DefineClass(env, "Backup",
                       {
                           methodDescriptor<Backup, &Backup::jsTransfer>("transfer", addon),
                           methodDescriptor<Backup, &Backup::jsClose>("close", addon),
                       },
                       addon);
}

Backup::Backup(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Backup>(info) {
    napi_env env = info.Env();
    Addon* addon = static_cast<Addon*>(info.Data());
    const Napi::CallbackInfo* call = takePrivilegedCall<Backup>(info, "Disabled constructor");
    if (call == nullptr) {
        return;
    }
    // The caller is Database "backup", whose receiver passed the type-tag guard.
    Database* db = Database::Unwrap(call->This().As<Napi::Object>());
    if (!db->state().open) {
        throwTypeError(env, Database::notOpenMessage);
        return;
    }
    if (db->state().busy) {
        throwTypeError(env, Database::busyMessage);
        return;
    }
    std::string attached = Napi::String(env, (*call)[1]).Utf8Value();
    std::string destination = Napi::String(env, (*call)[2]).Utf8Value();
    bool unlink = Napi::Boolean(env, (*call)[3]).Value();

    // Always by path through the default file system, whatever file system the source uses.
    sqlite3* dest = nullptr;
    if (sqlite3_open_v2(destination.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        if (dest == nullptr) {
            throwSqliteError(env, addon, sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
        } else {
            throwSqliteError(env, addon, dest);
        }
        sqlite3_close(dest);
        return;
    }
    // Opening wrote nothing to a file that exists. Copying a database onto itself would, and closing such
    // a backup before it completed would unlink the source.
    if (isSourceFile(db->handle(), attached.c_str(), dest)) {
        sqlite3_close(dest);
        throwTypeError(env, "The backup destination is the source database itself");
        return;
    }
    sqlite3_extended_result_codes(dest, 1);
    sqlite3_limit(dest, SQLITE_LIMIT_LENGTH, 2147483647);
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db->handle(), attached.c_str());
    if (backup == nullptr) {
        throwSqliteError(env, addon, dest);
        sqlite3_close(dest);
        return;
    }

    db_ = db;
    databaseObject_ = Napi::Persistent(call->This().As<Napi::Object>());
    destHandle_ = dest;
    backupHandle_ = backup;
    id_ = addon->nextId++;
    live_ = true;
    unlink_ = unlink;
    db->addBackup(this);
    setFrozen(env, info.This(), addon->strings.get(env, Key::database), (*call)[0]);
    napi_type_tag_object(env, info.This(), &typeTag);
}

Backup::~Backup() {
    if (live_) {
        db_->removeBackup(this);
        closeHandles();
    }
}

void Backup::closeHandles() {
    if (!live_) {
        return;
    }
    live_ = false;
    const char* name = sqlite3_db_filename(destHandle_, "main");
    std::string filename = name != nullptr ? name : "";
    sqlite3_backup_finish(backupHandle_);
    sqlite3_close(destHandle_);
    backupHandle_ = nullptr;
    destHandle_ = nullptr;
    if (unlink_ && !filename.empty()) {
        std::remove(filename.c_str());
    }
}

napi_value Backup::jsTransfer(const Napi::CallbackInfo& info, Addon* addon) {
    napi_env env = info.Env();
    if (!checkArguments(info, {Expect::int32})) return nullptr;
    if (!db_->state().open) return throwTypeError(env, Database::notOpenMessage);
    // A closed backup has no handle left to step.
    if (!live_) return throwTypeError(env, "The backup has been closed");

    int32_t pages = 0;
    napi_get_value_int32(env, info[0], &pages);
    int status = sqlite3_backup_step(backupHandle_, pages) & 0xff;
    if (status != SQLITE_OK && status != SQLITE_BUSY && status != SQLITE_DONE) {
        throwSqliteError(env, addon, sqlite3_errstr(status), status);
        return nullptr;
    }
    if (status != SQLITE_BUSY) {
        started_ = true;
    }
    int totalPages = sqlite3_backup_pagecount(backupHandle_);
    int remainingPages = sqlite3_backup_remaining(backupHandle_);
    // Until a step has read the source, SQLite knows no page count and reports none of none, which the
    // host's loop would take for a finished copy: a source still locked then has one page to go of one.
    if (!started_) {
        remainingPages = std::max(remainingPages, 1);
        totalPages = std::max(totalPages, remainingPages);
    }
    napi_value total = nullptr;
    napi_value remaining = nullptr;
    napi_create_int32(env, totalPages, &total);
    napi_create_int32(env, remainingPages, &remaining);
    napi_value fields[2] = {total, remaining};
    napi_value result = makeRecord(env, addon->makeProgress, 2, fields);
    if (status == SQLITE_DONE) {
        unlink_ = false;  // a completed destination stays on disk
    }
    return result;
}

napi_value Backup::jsClose(const Napi::CallbackInfo& info, Addon*) {
    if (live_) {
        db_->removeBackup(this);
        closeHandles();
    }
    return info.This();
}
