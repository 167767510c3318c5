// The exported class Backup: copies one attached database of an open Database into a destination file
// through SQLite's online-backup interface, a number of pages per "transfer".
#pragma once
#include "Addon.hpp"
#include "TypeGuard.hpp"

#include <napi.h>
#include <sqlite3.h>

#include <cstdint>

class Database;

class Backup : public Napi::ObjectWrap<Backup>, public GuardedReceiver<Backup> {
public:
    static inline napi_type_tag typeTag{};
    static Napi::Function Init(Napi::Env env, Addon* addon);

    explicit Backup(const Napi::CallbackInfo& info);
    ~Backup() override;

    uint64_t id() const { return id_; }
    // Finishes the backup and closes the destination; removes the destination file when the backup did
    // not complete and unlinking was asked for. Does nothing when not live.
    void closeHandles();

private:
    napi_value jsTransfer(const Napi::CallbackInfo& info, Addon* addon);
    napi_value jsClose(const Napi::CallbackInfo& info, Addon* addon);

    Database* db_ = nullptr;
    // Keeps the source database's JavaScript object, and so the Database, alive as long as this backup.
    Napi::ObjectReference databaseObject_;
    sqlite3* destHandle_ = nullptr;
    sqlite3_backup* backupHandle_ = nullptr;
    uint64_t id_ = 0;
    bool live_ = false;
    bool unlink_ = false;
    bool started_ = false;  // a step has read the source, so the page counts are SQLite's own
};
