// The process-wide cache of catalog connections used by the thumbnail lookups of batch requests.
// A batch may touch the same catalog many times in a row; keeping a few connections open saves
// reopening, and the host asks for one to be closed ("release") before it changes or moves a file.
#pragma once
#include "CatalogSQLite/CatalogDatabase.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

class CatalogDatabaseCache {
public:
    static constexpr std::size_t limit = 4;
    static constexpr std::chrono::seconds idleLimit{30};
    static constexpr std::chrono::seconds timerPeriod{5};

    // The one instance of the process; never destroyed, so its timer can run until the process ends.
    static CatalogDatabaseCache& shared();

    CatalogDatabaseCache() = default;
    // Stops the idle timer first, so that no pass can run on a cache that is going away.
    ~CatalogDatabaseCache();
    CatalogDatabaseCache(const CatalogDatabaseCache&) = delete;
    CatalogDatabaseCache& operator=(const CatalogDatabaseCache&) = delete;

    // Runs `body` with the cached connection of `path`, opening it when needed, and returns what the
    // body returns: a Result<T, CatalogReadError>. The lock is held until the body has returned, so
    // the body must not enter the cache again. A body that fails takes its connection out of the
    // cache and closes it, so a failed read never leaves a connection behind.
    template <class Body>
    auto withDatabase(const std::string& path, Body&& body) -> std::invoke_result_t<Body, CatalogDatabase&> {
        std::lock_guard guard(lock_);
        auto connection = connectionLocked(path);
        if (!connection) return fail(connection.error());
        auto result = body(**connection);
        if (!result) dropLocked(path, *connection);
        return result;
    }

    // Closes and forgets the cached connection of `path`; true when there was one.
    bool release(const std::string& path);

    // Closes every connection unused since before `now` minus the idle limit. The timer calls it
    // every few seconds; tests call it with a moment of their choosing.
    void closeIdle(CatalogDatabase::Clock::time_point now);

    std::size_t size() const;
    bool contains(const std::string& path) const;
    // For tests: moves a cached connection's last use, as if time had passed.
    void setLastUsed(const std::string& path, CatalogDatabase::Clock::time_point when);

private:
    Result<CatalogDatabase*, CatalogReadError> connectionLocked(const std::string& path);
    void dropLocked(const std::string& path, CatalogDatabase* connection);
    void startTimerIfNeeded();
    void runTimer();

    mutable std::mutex lock_;
    std::map<std::string, std::unique_ptr<CatalogDatabase>> open_;

    // The timer has its own lock, so stopping it never waits on a long read under the cache lock.
    std::mutex timerLock_;
    std::condition_variable timerWake_;
    bool timerStopping_ = false;
    std::thread timer_;
};
