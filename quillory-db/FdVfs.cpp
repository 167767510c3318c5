// The file system "quillory-db-fd": a database and its rollback journal served from duplicates of two
// descriptors that the host hands in, without ever opening a path for them. Everything else SQLite wants
// goes to its default file system.
//
// Locks are open-file-description locks on SQLite's standard lock bytes. They exclude every other
// process that locks the file the ordinary way, and, unlike process-wide record locks, they are not
// dropped when some other descriptor of the file is closed in this process, for example by a connection
// that opened the same file by path.
#include "FdVfs.hpp"
#include "Teardown.hpp"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FdVfs {

namespace {

// The calling thread's operation counter, raised by prepare and step.
thread_local uint64_t operation = 0;

const char* const vfsName = "quillory-db-fd";
const char* const deletedMessage =
    "The database file or its journal file was deleted or replaced while the database was open (the database "
    "must be reopened)";
const char* const superJournalMessage =
    "Transactions that write to multiple databases are not supported by databases opened from file descriptors";
const char* const differentJournalMessage =
    "Cannot open database because a different journal file is already being used for this database";
const char* const walPragmaMessage = "journal_mode WAL is not supported for databases opened from file descriptors";

const char journalSuffix[] = "-journal";
constexpr size_t journalSuffixLength = sizeof(journalSuffix) - 1;

// SQLite's standard lock bytes, for compatibility with every other SQLite that locks the same file.
constexpr off_t pendingByte = 0x40000000;
constexpr off_t reservedByte = pendingByte + 1;
constexpr off_t sharedFirst = pendingByte + 2;
constexpr off_t sharedSize = 510;

// One per database file open through this file system in the process, shared by all its connections.
struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t journalDev = 0;
    ino_t journalIno = 0;
    int refs = 0;         // open main files using the record
    int sharedCount = 0;  // connections holding at least a shared lock
    int level = SQLITE_LOCK_NONE;  // the highest level the process holds through this record
    int lockFd = -1;      // every lock is set on this descriptor's open file description
    bool lockFdWritable = false;
    Inode* next = nullptr;
};

// SQLite's file object for fd-like names. SQLite allocates the memory; the object is made in it by
// placement and holds nothing that needs destroying.
struct File : sqlite3_file {
    int fd = -1;
    bool writable = false;
    int lock = SQLITE_LOCK_NONE;
    Inode* inode = nullptr;   // main files only
    int journalFd = -1;       // main files only
    bool journalWritable = false;
    const char* name = nullptr;  // SQLite keeps it alive while the file is open
    int errorCode = 0;
    const char* errorMessage = nullptr;
    uint64_t errorOperation = 0;
    File* nextMain = nullptr;
};

// The process-wide state: never destroyed, so that no exit-time destructor can race a late close.
pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
File* mainFiles = nullptr;
Inode* inodes = nullptr;
std::atomic<uint64_t> nextId{0};

class Guard {
public:
    Guard() { pthread_mutex_lock(&stateMutex); }
    ~Guard() { pthread_mutex_unlock(&stateMutex); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// The hand-over of an open in progress from open() to xOpen, on the opening thread only.
thread_local int pendingFd = -1;
thread_local int pendingJournalFd = -1;
thread_local const char* pendingName = nullptr;
thread_local int openErrorCode = 0;
thread_local const char* openErrorMessage = nullptr;

sqlite3_vfs vfs{};
sqlite3_vfs* defaultVfs() { return static_cast<sqlite3_vfs*>(vfs.pAppData); }

// ---- Small helpers ----

bool isFdLike(const char* name) {
    return name != nullptr && std::strncmp(name, "fd:", 3) == 0 && name[3] >= '0' && name[3] <= '9';
}

bool isJournalName(const char* name, size_t length) {
    return length > journalSuffixLength && std::strcmp(name + length - journalSuffixLength, journalSuffix) == 0;
}

void closeFd(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool isGone(int fd) {
    struct stat status {};
    return fstat(fd, &status) != 0 || status.st_nlink == 0;
}

// The main file whose name is exactly the first `length` characters of the text; under the mutex.
File* findMainFileByPrefix(const char* text, size_t length) {
    for (File* file = mainFiles; file != nullptr; file = file->nextMain) {
        if (std::strlen(file->name) == length && std::strncmp(file->name, text, length) == 0) {
            return file;
        }
    }
    return nullptr;
}

// The main file of a journal name, or null; under the mutex.
File* mainFileOfJournal(const char* name) {
    size_t length = std::strlen(name);
    return isJournalName(name, length) ? findMainFileByPrefix(name, length - journalSuffixLength) : nullptr;
}

void recordError(File* file, int code, const char* message) {
    file->errorCode = code;
    file->errorMessage = message;
    file->errorOperation = operation;
}

// ---- Locks ----

// Sets or clears one lock without waiting; 0 or the errno of the failure.
int setLock(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int result = 0;
    do {
        result = fcntl(fd, F_OFD_SETLK, &lock);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

int mapLockError(int error) {
    switch (error) {
        case EINTR:
        case EACCES:
        case EBUSY:
        case EAGAIN:
        case ETIMEDOUT:
        case ENOLCK:
            return SQLITE_BUSY;
        case EPERM:
            return SQLITE_PERM;
        default:
            return SQLITE_IOERR_LOCK;
    }
}

int xUnlock(sqlite3_file* base, int level) {
    File* file = static_cast<File*>(base);
    if (file->lock <= level) {
        return SQLITE_OK;
    }
    Guard guard;
    Inode* inode = file->inode;
    if (file->lock > SQLITE_LOCK_SHARED) {
        if (level == SQLITE_LOCK_SHARED && setLock(inode->lockFd, F_RDLCK, sharedFirst, sharedSize) != 0) {
            return SQLITE_IOERR_RDLOCK;
        }
        if (setLock(inode->lockFd, F_UNLCK, pendingByte, 2) != 0) {
            return SQLITE_IOERR_UNLOCK;
        }
        inode->level = SQLITE_LOCK_SHARED;
    }
    if (level == SQLITE_LOCK_NONE) {
        int status = SQLITE_OK;
        if (--inode->sharedCount == 0) {
            if (setLock(inode->lockFd, F_UNLCK, 0, 0) != 0) {
                file->lock = SQLITE_LOCK_NONE;
                status = SQLITE_IOERR_UNLOCK;
            }
            inode->level = SQLITE_LOCK_NONE;
        }
        if (status != SQLITE_OK) {
            return status;
        }
    }
    file->lock = level;
    return SQLITE_OK;
}

int xLock(sqlite3_file* base, int level) {
    File* file = static_cast<File*>(base);
    if (file->lock >= level) {
        return SQLITE_OK;
    }
    int before = file->lock;
    {
        Guard guard;
        Inode* inode = file->inode;
        // Another connection of the process is in the way.
        if (file->lock != inode->level && (level > SQLITE_LOCK_SHARED || inode->level > SQLITE_LOCK_RESERVED)) {
            return SQLITE_BUSY;
        }
        if (level == SQLITE_LOCK_SHARED) {
            if (inode->level == SQLITE_LOCK_SHARED || inode->level == SQLITE_LOCK_RESERVED) {
                file->lock = SQLITE_LOCK_SHARED;
                ++inode->sharedCount;
            } else {
                // The pending byte keeps new readers out while a writer waits for the readers to leave.
                if (int error = setLock(inode->lockFd, F_RDLCK, pendingByte, 1)) {
                    return mapLockError(error);
                }
                int sharedError = setLock(inode->lockFd, F_RDLCK, sharedFirst, sharedSize);
                int releaseError = setLock(inode->lockFd, F_UNLCK, pendingByte, 1);
                if (sharedError != 0) {
                    return mapLockError(sharedError);
                }
                if (releaseError != 0) {
                    setLock(inode->lockFd, F_UNLCK, 0, 0);
                    return SQLITE_IOERR_UNLOCK;
                }
                inode->sharedCount = 1;
                file->lock = inode->level = SQLITE_LOCK_SHARED;
            }
        } else if (level == SQLITE_LOCK_RESERVED) {
            if (int error = setLock(inode->lockFd, F_WRLCK, reservedByte, 1)) {
                return mapLockError(error);
            }
            file->lock = inode->level = SQLITE_LOCK_RESERVED;
        } else {
            if (file->lock == SQLITE_LOCK_RESERVED) {
                if (int error = setLock(inode->lockFd, F_WRLCK, pendingByte, 1)) {
                    return mapLockError(error);
                }
                file->lock = inode->level = SQLITE_LOCK_PENDING;
            }
            if (inode->sharedCount > 1) {
                return SQLITE_BUSY;
            }
            if (int error = setLock(inode->lockFd, F_WRLCK, sharedFirst, sharedSize)) {
                return mapLockError(error);
            }
            file->lock = inode->level = SQLITE_LOCK_EXCLUSIVE;
        }
    }
    // A file deleted or replaced under the connection is found when a transaction begins or starts to
    // write: the host must reopen it, and no lock may stay behind.
    if (before == SQLITE_LOCK_NONE || (before == SQLITE_LOCK_SHARED && level > SQLITE_LOCK_SHARED)) {
        if (isGone(file->fd) || isGone(file->journalFd)) {
            xUnlock(base, before == SQLITE_LOCK_NONE ? SQLITE_LOCK_NONE : SQLITE_LOCK_SHARED);
            Guard guard;
            recordError(file, SQLITE_CANTOPEN, deletedMessage);
            return SQLITE_CANTOPEN;
        }
    }
    return SQLITE_OK;
}

int xCheckReservedLock(sqlite3_file* base, int* result) {
    File* file = static_cast<File*>(base);
    *result = 0;
    Guard guard;
    Inode* inode = file->inode;
    if (inode->level > SQLITE_LOCK_SHARED) {
        *result = 1;
        return SQLITE_OK;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = reservedByte;
    lock.l_len = 1;
    if (fcntl(inode->lockFd, F_OFD_GETLK, &lock) != 0) {
        return SQLITE_IOERR_CHECKRESERVEDLOCK;
    }
    *result = lock.l_type != F_UNLCK ? 1 : 0;
    return SQLITE_OK;
}

int xClose(sqlite3_file* base) {
    File* file = static_cast<File*>(base);
    xUnlock(base, SQLITE_LOCK_NONE);
    {
        Guard guard;
        for (File** link = &mainFiles; *link != nullptr; link = &(*link)->nextMain) {
            if (*link == file) {
                *link = file->nextMain;
                break;
            }
        }
        // Journals hold no locks: their duplicate can go now.
        closeFd(file->journalFd);
        Inode* inode = file->inode;
        // Every lock of the file is set through the record's lock descriptor, and a lock of an open file
        // description outlives the closing of any other descriptor: this one can go at once too.
        closeFd(file->fd);
        if (--inode->refs == 0) {
            for (Inode** link = &inodes; *link != nullptr; link = &(*link)->next) {
                if (*link == inode) {
                    *link = inode->next;
                    break;
                }
            }
            closeFd(inode->lockFd);
            delete inode;
        }
    }
    file->inode = nullptr;
    file->fd = -1;
    file->journalFd = -1;
    file->pMethods = nullptr;
    return SQLITE_OK;
}

// ---- Reading and writing, for main and journal files alike ----

int xRead(sqlite3_file* base, void* buffer, int amount, sqlite3_int64 offset) {
    File* file = static_cast<File*>(base);
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < static_cast<size_t>(amount)) {
        ssize_t got = pread(file->fd, bytes + done, static_cast<size_t>(amount) - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return SQLITE_IOERR_READ;
        }
        if (got == 0) {
            // SQLite expects the rest of a short read zero-filled.
            std::memset(bytes + done, 0, static_cast<size_t>(amount) - done);
            return SQLITE_IOERR_SHORT_READ;
        }
        done += static_cast<size_t>(got);
    }
    return SQLITE_OK;
}

int xWrite(sqlite3_file* base, const void* buffer, int amount, sqlite3_int64 offset) {
    File* file = static_cast<File*>(base);
    auto* bytes = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < static_cast<size_t>(amount)) {
        ssize_t wrote =
            pwrite(file->fd, bytes + done, static_cast<size_t>(amount) - done, offset + static_cast<off_t>(done));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == ENOSPC || errno == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        }
        if (wrote == 0) {
            return SQLITE_FULL;
        }
        done += static_cast<size_t>(wrote);
    }
    return SQLITE_OK;
}

int xTruncate(sqlite3_file* base, sqlite3_int64 size) {
    File* file = static_cast<File*>(base);
    int result = 0;
    do {
        result = ftruncate(file->fd, static_cast<off_t>(size));
    } while (result < 0 && errno == EINTR);
    return result < 0 ? SQLITE_IOERR_TRUNCATE : SQLITE_OK;
}

int xSync(sqlite3_file* base, int) {
    // Linux has no F_FULLFSYNC: fsync already asks the device to flush its cache, so a full sync and a
    // normal one are the same call.
    return fsync(static_cast<File*>(base)->fd) == 0 ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int xFileSize(sqlite3_file* base, sqlite3_int64* size) {
    struct stat status {};
    if (fstat(static_cast<File*>(base)->fd, &status) != 0) {
        return SQLITE_IOERR_FSTAT;
    }
    *size = status.st_size;
    return SQLITE_OK;
}

int xSectorSize(sqlite3_file*) { return 4096; }

int xDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

int xFileControl(sqlite3_file* base, int op, void* argument) {
    File* file = static_cast<File*>(base);
    switch (op) {
        case SQLITE_FCNTL_LOCKSTATE:
            *static_cast<int*>(argument) = file->lock;
            return SQLITE_OK;
        case SQLITE_FCNTL_VFSNAME:
            *static_cast<char**>(argument) = sqlite3_mprintf("%s", vfsName);
            return SQLITE_OK;
        case SQLITE_FCNTL_PRAGMA: {
            // WAL needs a second file and shared memory beside the database, which descriptors cannot give.
            char** pragma = static_cast<char**>(argument);
            if (pragma[2] != nullptr && strcasecmp(pragma[1], "journal_mode") == 0 && strcasecmp(pragma[2], "wal") == 0) {
                pragma[0] = sqlite3_mprintf("%s", walPragmaMessage);
                return SQLITE_ERROR;
            }
            return SQLITE_NOTFOUND;
        }
        case SQLITE_FCNTL_HAS_MOVED:
            *static_cast<int*>(argument) = isGone(file->fd) ? 1 : 0;
            return SQLITE_OK;
        default:
            return SQLITE_NOTFOUND;
    }
}

// ---- Journal files: no locks of their own ----

int xJournalClose(sqlite3_file* base) {
    File* file = static_cast<File*>(base);
    closeFd(file->fd);
    file->fd = -1;
    file->pMethods = nullptr;
    return SQLITE_OK;
}

int xJournalLock(sqlite3_file*, int) { return SQLITE_OK; }

int xJournalCheckReservedLock(sqlite3_file*, int* result) {
    *result = 0;
    return SQLITE_OK;
}

int xJournalFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }

const sqlite3_io_methods mainIoMethods = {
    1, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock, xFileControl,
    xSectorSize, xDeviceCharacteristics,
};

const sqlite3_io_methods journalIoMethods = {
    1, xJournalClose, xRead, xWrite, xTruncate, xSync, xFileSize, xJournalLock, xJournalLock,
    xJournalCheckReservedLock, xJournalFileControl, xSectorSize, xDeviceCharacteristics,
};

// ---- Opening ----

int openMain(const char* name, File* file, int flags, int* outFlags) {
    // Only the open in progress on this thread is served, and only once.
    if (pendingName == nullptr || std::strcmp(pendingName, name) != 0) {
        return SQLITE_CANTOPEN;
    }
    int fd = pendingFd;
    int journalFd = pendingJournalFd;
    pendingName = nullptr;

    struct stat databaseStatus {};
    struct stat journalStatus {};
    int databaseMode = fcntl(fd, F_GETFL);
    int journalMode = fcntl(journalFd, F_GETFL);
    if (databaseMode < 0 || journalMode < 0 || fstat(fd, &databaseStatus) != 0 || fstat(journalFd, &journalStatus) != 0) {
        return SQLITE_CANTOPEN;
    }
    bool writable = (databaseMode & O_ACCMODE) == O_RDWR;
    bool journalWritable = (journalMode & O_ACCMODE) == O_RDWR;
    if ((flags & SQLITE_OPEN_READWRITE) && !(writable && journalWritable)) {
        return SQLITE_CANTOPEN;
    }
    // The host keeps and closes its own descriptors.
    int databaseDuplicate = duplicate(fd);
    int journalDuplicate = duplicate(journalFd);
    if (databaseDuplicate < 0 || journalDuplicate < 0) {
        closeFd(databaseDuplicate);
        closeFd(journalDuplicate);
        return SQLITE_CANTOPEN;
    }

    Guard guard;
    Inode* inode = inodes;
    while (inode != nullptr && !(inode->dev == databaseStatus.st_dev && inode->ino == databaseStatus.st_ino)) {
        inode = inode->next;
    }
    if (inode == nullptr) {
        int lockFd = duplicate(databaseDuplicate);
        inode = lockFd >= 0 ? new (std::nothrow) Inode() : nullptr;
        if (inode == nullptr) {
            closeFd(lockFd);
            closeFd(databaseDuplicate);
            closeFd(journalDuplicate);
            return SQLITE_CANTOPEN;
        }
        inode->dev = databaseStatus.st_dev;
        inode->ino = databaseStatus.st_ino;
        inode->journalDev = journalStatus.st_dev;
        inode->journalIno = journalStatus.st_ino;
        inode->lockFd = lockFd;
        inode->lockFdWritable = writable;
        inode->next = inodes;
        inodes = inode;
    } else if (inode->journalDev != journalStatus.st_dev || inode->journalIno != journalStatus.st_ino) {
        closeFd(databaseDuplicate);
        closeFd(journalDuplicate);
        openErrorCode = SQLITE_CANTOPEN;
        openErrorMessage = differentJournalMessage;
        return SQLITE_CANTOPEN;
    } else if (writable && !inode->lockFdWritable) {
        // Write locks need a read-write descriptor. Locks belong to the open file description they were
        // set through, so a shared lock held through the old one is first taken through the new one (two
        // read locks never conflict), then let go of.
        int lockFd = duplicate(databaseDuplicate);
        // A read-only descriptor cannot carry a write lock: nothing above shared can be held through it.
        assert(inode->level <= SQLITE_LOCK_SHARED);
        if (lockFd < 0
            || (inode->level == SQLITE_LOCK_SHARED && setLock(lockFd, F_RDLCK, sharedFirst, sharedSize) != 0)) {
            closeFd(lockFd);
            closeFd(databaseDuplicate);
            closeFd(journalDuplicate);
            return SQLITE_CANTOPEN;
        }
        setLock(inode->lockFd, F_UNLCK, 0, 0);
        closeFd(inode->lockFd);
        inode->lockFd = lockFd;
        inode->lockFdWritable = true;
    }
    ++inode->refs;

    new (file) File();
    file->inode = inode;
    file->fd = databaseDuplicate;
    file->writable = writable;
    file->journalFd = journalDuplicate;
    file->journalWritable = journalWritable;
    file->name = name;
    file->nextMain = mainFiles;
    mainFiles = file;
    file->pMethods = &mainIoMethods;
    if (outFlags != nullptr) {
        *outFlags = flags;
    }
    return SQLITE_OK;
}

int openJournal(const char* name, File* file, int flags, int* outFlags) {
    Guard guard;
    File* main = mainFileOfJournal(name);
    if (main == nullptr) {
        return SQLITE_CANTOPEN;
    }
    if (isGone(main->journalFd)) {
        recordError(main, SQLITE_CANTOPEN, deletedMessage);
        return SQLITE_CANTOPEN;
    }
    int reported = flags;
    if ((flags & SQLITE_OPEN_READWRITE) && !main->journalWritable) {
        reported = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    int fd = duplicate(main->journalFd);
    if (fd < 0) {
        return SQLITE_CANTOPEN;
    }
    new (file) File();
    file->fd = fd;
    file->writable = main->journalWritable;
    file->name = name;
    file->pMethods = &journalIoMethods;
    if (outFlags != nullptr) {
        *outFlags = reported;
    }
    return SQLITE_OK;
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    if (!isFdLike(name)) {
        return defaultVfs()->xOpen(defaultVfs(), name, file, flags, outFlags);
    }
    std::memset(file, 0, static_cast<size_t>(vfs.szOsFile));
    if (flags & SQLITE_OPEN_MAIN_DB) {
        return openMain(name, static_cast<File*>(file), flags, outFlags);
    }
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
        return openJournal(name, static_cast<File*>(file), flags, outFlags);
    }
    if (flags & SQLITE_OPEN_SUPER_JOURNAL) {
        const char* dash = std::strrchr(name, '-');
        if (dash == nullptr) {
            return SQLITE_CANTOPEN;
        }
        Guard guard;
        if (File* main = findMainFileByPrefix(name, static_cast<size_t>(dash - name))) {
            recordError(main, SQLITE_CANTOPEN, superJournalMessage);
        }
        return SQLITE_CANTOPEN;
    }
    // WAL files, temporary journals and sub-journals would need paths of their own.
    return SQLITE_CANTOPEN;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
    if (!isFdLike(name)) {
        return defaultVfs()->xDelete(defaultVfs(), name, syncDirectory);
    }
    Guard guard;
    File* main = mainFileOfJournal(name);
    if (main == nullptr) {
        return SQLITE_IOERR_DELETE_NOENT;
    }
    // The journal lives on while its descriptor does: "deleting" it empties it.
    int result = 0;
    do {
        result = ftruncate(main->journalFd, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0 || (syncDirectory && fsync(main->journalFd) != 0)) {
        return SQLITE_IOERR_DELETE;
    }
    return SQLITE_OK;
}

int xAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
    if (!isFdLike(name)) {
        return defaultVfs()->xAccess(defaultVfs(), name, flags, result);
    }
    *result = 0;
    Guard guard;
    File* main = mainFileOfJournal(name);
    if (main == nullptr) {
        return SQLITE_OK;
    }
    struct stat journalStatus {};
    if (fstat(main->journalFd, &journalStatus) != 0) {
        return SQLITE_IOERR_ACCESS;
    }
    if (journalStatus.st_nlink == 0 || isGone(main->fd)) {
        recordError(main, SQLITE_CANTOPEN, deletedMessage);
        return SQLITE_CANTOPEN;
    }
    // An empty journal counts as absent, so that DELETE, TRUNCATE and PERSIST all work on one descriptor.
    if (journalStatus.st_size >= 1) {
        *result = flags == SQLITE_ACCESS_READWRITE ? (main->journalWritable ? 1 : 0) : 1;
    }
    return SQLITE_OK;
}

int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (!isFdLike(name)) {
        return defaultVfs()->xFullPathname(defaultVfs(), name, size, out);
    }
    size_t length = std::strlen(name);
    if (size < 0 || length >= static_cast<size_t>(size)) {
        return SQLITE_CANTOPEN;
    }
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

// ---- Forwarded to the default file system ----

void* xDlOpen(sqlite3_vfs*, const char* name) { return defaultVfs()->xDlOpen(defaultVfs(), name); }
void xDlError(sqlite3_vfs*, int size, char* out) { defaultVfs()->xDlError(defaultVfs(), size, out); }
void (*xDlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return defaultVfs()->xDlSym(defaultVfs(), library, symbol);
}
void xDlClose(sqlite3_vfs*, void* library) { defaultVfs()->xDlClose(defaultVfs(), library); }
int xRandomness(sqlite3_vfs*, int size, char* out) { return defaultVfs()->xRandomness(defaultVfs(), size, out); }
int xSleep(sqlite3_vfs*, int microseconds) { return defaultVfs()->xSleep(defaultVfs(), microseconds); }
int xCurrentTime(sqlite3_vfs*, double* now) { return defaultVfs()->xCurrentTime(defaultVfs(), now); }
int xGetLastError(sqlite3_vfs*, int size, char* out) { return defaultVfs()->xGetLastError(defaultVfs(), size, out); }

int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    sqlite3_vfs* fallback = defaultVfs();
    if (fallback->iVersion > 1 && fallback->xCurrentTimeInt64 != nullptr) {
        return fallback->xCurrentTimeInt64(fallback, now);
    }
    double days = 0;
    int status = fallback->xCurrentTime(fallback, &days);
    *now = static_cast<sqlite3_int64>(days * 86400000.0);
    return status;
}

int xSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    sqlite3_vfs* fallback = defaultVfs();
    if (fallback->iVersion > 2 && fallback->xSetSystemCall != nullptr) {
        return fallback->xSetSystemCall(fallback, name, call);
    }
    return SQLITE_NOTFOUND;
}

sqlite3_syscall_ptr xGetSystemCall(sqlite3_vfs*, const char* name) {
    sqlite3_vfs* fallback = defaultVfs();
    if (fallback->iVersion > 2 && fallback->xGetSystemCall != nullptr) {
        return fallback->xGetSystemCall(fallback, name);
    }
    return nullptr;
}

const char* xNextSystemCall(sqlite3_vfs*, const char* name) {
    sqlite3_vfs* fallback = defaultVfs();
    if (fallback->iVersion > 2 && fallback->xNextSystemCall != nullptr) {
        return fallback->xNextSystemCall(fallback, name);
    }
    return nullptr;
}

// Registers the file system once per process; false when SQLite has no default file system to lean on.
bool registerOnce() {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        sqlite3_vfs* fallback = sqlite3_vfs_find(nullptr);
        if (fallback == nullptr) {
            return;
        }
        vfs.iVersion = 3;
        vfs.szOsFile = fallback->szOsFile > static_cast<int>(sizeof(File)) ? fallback->szOsFile
                                                                          : static_cast<int>(sizeof(File));
        vfs.mxPathname = fallback->mxPathname;
        vfs.zName = vfsName;
        vfs.pAppData = fallback;
        vfs.xOpen = xOpen;
        vfs.xDelete = xDelete;
        vfs.xAccess = xAccess;
        vfs.xFullPathname = xFullPathname;
        vfs.xDlOpen = xDlOpen;
        vfs.xDlError = xDlError;
        vfs.xDlSym = xDlSym;
        vfs.xDlClose = xDlClose;
        vfs.xRandomness = xRandomness;
        vfs.xSleep = xSleep;
        vfs.xCurrentTime = xCurrentTime;
        vfs.xGetLastError = xGetLastError;
        vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
        vfs.xSetSystemCall = xSetSystemCall;
        vfs.xGetSystemCall = xGetSystemCall;
        vfs.xNextSystemCall = xNextSystemCall;
        registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    });
    return registered;
}

}  // namespace

int open(int fd, int journalFd, int flags, sqlite3** connection, const char** message) {
    *connection = nullptr;
    *message = nullptr;
    if (!registerOnce()) {
        return SQLITE_ERROR;
    }
    char name[48];
    std::snprintf(name, sizeof name, "fd:%d:%llu", fd, static_cast<unsigned long long>(nextId++));
    pendingFd = fd;
    pendingJournalFd = journalFd;
    pendingName = name;
    openErrorCode = 0;
    openErrorMessage = nullptr;

    int status = sqlite3_open_v2(name, connection, flags, vfsName);
    int code = *connection != nullptr ? sqlite3_extended_errcode(*connection) : status;
    if (status != SQLITE_OK && openErrorMessage != nullptr && code == openErrorCode) {
        *message = openErrorMessage;
    }
    pendingFd = -1;
    pendingJournalFd = -1;
    pendingName = nullptr;
    openErrorCode = 0;
    openErrorMessage = nullptr;
    return status;
}

int prepare(sqlite3* connection, const char* sql, int bytes, unsigned flags, sqlite3_stmt** statement,
            const char** tail) {
    ++operation;
    int status = sqlite3_prepare_v3(connection, sql, bytes, flags, statement, tail);
    Teardown::settle(connection, status == SQLITE_OK ? Teardown::Outcome::succeeded : Teardown::Outcome::failed);
    return status;
}

int step(sqlite3_stmt* statement) {
    ++operation;
    int status = sqlite3_step(statement);
    bool failed = status != SQLITE_ROW && status != SQLITE_DONE;
    Teardown::settle(sqlite3_db_handle(statement), failed ? Teardown::Outcome::failed : Teardown::Outcome::succeeded);
    return status;
}

const char* takeRecordedMessage(sqlite3_file* base, int code) {
    if (base == nullptr || base->pMethods != &mainIoMethods) {
        return nullptr;
    }
    File* file = static_cast<File*>(base);
    Guard guard;
    const char* message = nullptr;
    if (file->errorCode == code && file->errorOperation == operation) {
        message = file->errorMessage;
    }
    file->errorCode = 0;
    file->errorMessage = nullptr;
    return message;
}

int descriptorOf(sqlite3_file* base) {
    if (base == nullptr || base->pMethods != &mainIoMethods) {
        return -1;
    }
    return static_cast<File*>(base)->fd;
}

}  // namespace FdVfs
