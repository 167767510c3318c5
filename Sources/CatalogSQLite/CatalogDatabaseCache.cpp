#include "CatalogSQLite/CatalogDatabaseCache.hpp"

#include "Platform/Files/BoundedFile.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Background work that may wait: the timer thread runs at the lowest urgency the scheduler offers
// a normal thread, so idle closing never competes with requests.
constexpr int utilityNiceness = 10;

CatalogDatabaseCache& CatalogDatabaseCache::shared() {
    static CatalogDatabaseCache* instance = new CatalogDatabaseCache();
    return *instance;
}

CatalogDatabaseCache::~CatalogDatabaseCache() {
    {
        std::lock_guard guard(timerLock_);
        timerStopping_ = true;
    }
    timerWake_.notify_all();
    if (timer_.joinable()) timer_.join();
}

Result<CatalogDatabase*, CatalogReadError> CatalogDatabaseCache::connectionLocked(const std::string& path) {
    if (auto cached = open_.find(path); cached != open_.end()) {
        // The same file, though the host may have written to it since: it releases the connection
        // before it changes a catalog.
        CatalogDatabase& connection = *cached->second;
        if (auto now = Files::identityOf(path); now && now->isSameFile(connection.identity())) {
            connection.setLastUsed(CatalogDatabase::Clock::now());
            connection.startReading();
            return &connection;
        }
        // The file at the path is no longer the one this connection reads.
        open_.erase(cached);
    }
    auto opened = CatalogDatabase::open(path, CatalogDatabase::Mode::readOnly);
    if (!opened) return fail(opened.error());
    while (open_.size() >= limit) {
        auto oldest = open_.begin();
        for (auto entry = open_.begin(); entry != open_.end(); ++entry)
            if (entry->second->lastUsed() < oldest->second->lastUsed()) oldest = entry;
        open_.erase(oldest);
    }
    CatalogDatabase* connection = opened->get();
    open_.emplace(path, std::move(*opened));
    startTimerIfNeeded();
    connection->setLastUsed(CatalogDatabase::Clock::now());
    return connection;
}

void CatalogDatabaseCache::dropLocked(const std::string& path, CatalogDatabase* connection) {
    if (auto cached = open_.find(path); cached != open_.end() && cached->second.get() == connection) open_.erase(cached);
}

bool CatalogDatabaseCache::release(const std::string& path) {
    std::lock_guard guard(lock_);
    return open_.erase(path) > 0;
}

void CatalogDatabaseCache::closeIdle(CatalogDatabase::Clock::time_point now) {
    std::lock_guard guard(lock_);
    auto cutoff = now - idleLimit;
    std::erase_if(open_, [&](const auto& entry) { return entry.second->lastUsed() < cutoff; });
}

std::size_t CatalogDatabaseCache::size() const {
    std::lock_guard guard(lock_);
    return open_.size();
}

bool CatalogDatabaseCache::contains(const std::string& path) const {
    std::lock_guard guard(lock_);
    return open_.contains(path);
}

void CatalogDatabaseCache::setLastUsed(const std::string& path, CatalogDatabase::Clock::time_point when) {
    std::lock_guard guard(lock_);
    if (auto cached = open_.find(path); cached != open_.end()) cached->second->setLastUsed(when);
}

// Called with the cache lock held; the timer thread takes the cache lock only inside closeIdle.
// The timer is a service thread of its own rather than work fanned out: it lives as long as the
// cache, at its own priority, and is stopped and joined by the cache's destructor.
void CatalogDatabaseCache::startTimerIfNeeded() {
    std::lock_guard guard(timerLock_);
    if (timer_.joinable() || timerStopping_) return;
    timer_ = std::thread([this] { runTimer(); });
}

void CatalogDatabaseCache::runTimer() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), utilityNiceness);
    auto deadline = CatalogDatabase::Clock::now() + timerPeriod;
    std::unique_lock guard(timerLock_);
    while (!timerStopping_) {
        if (timerWake_.wait_until(guard, deadline, [this] { return timerStopping_; })) break;
        guard.unlock();
        closeIdle(CatalogDatabase::Clock::now());
        guard.lock();
        deadline += timerPeriod;
    }
}
