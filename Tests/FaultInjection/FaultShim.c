/* Faults for the writing operations, loaded with LD_PRELOAD into quillory-decode by scripts/faults:
 *   QUILLORY_FAULT_DIR       only files under this folder are touched by the faults below
 *   QUILLORY_FAULT_KILL_AT   the process kills itself (SIGKILL) at this step, counting from 1:
 *                            each write, rename, link, unlink, creating open, fsync, close of a
 *                            written file and attribute change under the folder is one step
 *   QUILLORY_FAULT_NOSPACE   writes and attribute changes under the folder fail with ENOSPC once
 *                            this many bytes are written there (0: the first write fails)
 *   QUILLORY_FAULT_ZERO      with QUILLORY_FAULT_NOSPACE: a full folder takes writes of no byte
 *                            (they return 0, as some devices say they are full) in place of ENOSPC
 *   QUILLORY_FAULT_LOG       a file where the steps are counted: "steps N flushes M", rewritten at
 *                            each step, M being the fsync and fdatasync calls on files and folders
 *                            under the folder
 * A file's path is found from its descriptor, so descriptors handed to libraries count too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char* folder;
static size_t folderLength;
static long killAt = -1;
static long long noSpaceAfter = -1;
static int zeroWhenFull;
static long steps;
static long flushes;
static long long written;
static const char* logPath;

static void report(void) {
    if (!logPath) return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, logPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    int length = snprintf(line, sizeof line, "steps %ld flushes %ld\n", steps, flushes);
    /* Written over the last count, then cut to the new one's length. */
    if (syscall(SYS_pwrite64, fd, line, (size_t)length, (off_t)0) == length) syscall(SYS_ftruncate, fd, (off_t)length);
    syscall(SYS_close, fd);
}

__attribute__((constructor)) static void setUp(void) {
    folder = getenv("QUILLORY_FAULT_DIR");
    if (folder) folderLength = strlen(folder);
    const char* value = getenv("QUILLORY_FAULT_KILL_AT");
    if (value && *value) killAt = atol(value);
    value = getenv("QUILLORY_FAULT_NOSPACE");
    if (value && *value) noSpaceAfter = atoll(value);
    value = getenv("QUILLORY_FAULT_ZERO");
    zeroWhenFull = value && *value == '1';
    logPath = getenv("QUILLORY_FAULT_LOG");
    if (logPath) atexit(report);
}

static int underFolder(const char* path) {
    if (!folder || !path) return 0;
    char resolved[PATH_MAX];
    /* The folder's own path is absolute; relative paths are taken from the working folder. */
    if (path[0] != '/') {
        if (!getcwd(resolved, sizeof resolved)) return 0;
        size_t length = strlen(resolved);
        snprintf(resolved + length, sizeof resolved - length, "/%s", path);
        path = resolved;
    }
    return strncmp(path, folder, folderLength) == 0 && (path[folderLength] == '/' || path[folderLength] == 0);
}

/* A path relative to an open folder (the *at calls), resolved through that folder's own path. */
static int underFolderAt(int directory, const char* path) {
    if (!folder || !path) return 0;
    if (path[0] == '/' || directory == AT_FDCWD) return underFolder(path);
    char link[64], resolved[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
    ssize_t length = readlink(link, resolved, sizeof resolved - 1);
    if (length <= 0) return 0;
    snprintf(resolved + length, sizeof resolved - (size_t)length, "/%s", path);
    return underFolder(resolved);
}

static int descriptorUnderFolder(int fd) {
    if (!folder) return 0;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return 0;
    target[length] = 0;
    return underFolder(target);
}

/* The counts are written as they change: the service ends with _exit, which runs no atexit. */
static void step(void) {
    ++steps;
    report();
    if (killAt > 0 && steps == killAt) raise(SIGKILL);
}

static void flushed(void) {
    ++flushes;
    report();
}

/* How many of `count` bytes may be written; -1 with ENOSPC when none (0 with QUILLORY_FAULT_ZERO). */
static ssize_t allowance(size_t count) {
    if (noSpaceAfter < 0) return (ssize_t)count;
    long long room = noSpaceAfter - written;
    if (room <= 0) {
        if (zeroWhenFull) return 0;
        errno = ENOSPC;
        return -1;
    }
    return (ssize_t)((long long)count < room ? (long long)count : room);
}

#define NEXT(name) static __typeof__(name)* next_##name; if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buffer, size_t count) {
    NEXT(write);
    if (!descriptorUnderFolder(fd)) return next_write(fd, buffer, count);
    step();
    ssize_t allowed = allowance(count);
    if (allowed < 0) return -1;
    ssize_t done = next_write(fd, buffer, (size_t)allowed);
    if (done > 0) written += done;
    return done;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    NEXT(pwrite);
    if (!descriptorUnderFolder(fd)) return next_pwrite(fd, buffer, count, offset);
    step();
    ssize_t allowed = allowance(count);
    if (allowed < 0) return -1;
    ssize_t done = next_pwrite(fd, buffer, (size_t)allowed, offset);
    if (done > 0) written += done;
    return done;
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* vector, int parts) {
    NEXT(writev);
    if (!descriptorUnderFolder(fd)) return next_writev(fd, vector, parts);
    step();
    size_t count = 0;
    for (int i = 0; i < parts; ++i) count += vector[i].iov_len;
    ssize_t allowed = allowance(count);
    if (allowed < 0) return -1;
    if ((size_t)allowed < count) {
        /* Room for part of it: what fits of the first parts, as a short write. */
        size_t done = 0;
        for (int i = 0; i < parts && done < (size_t)allowed; ++i) {
            size_t take = vector[i].iov_len < (size_t)allowed - done ? vector[i].iov_len : (size_t)allowed - done;
            NEXT(write);
            ssize_t put = next_write(fd, vector[i].iov_base, take);
            if (put <= 0) break;
            done += (size_t)put;
            if ((size_t)put < take) break;
        }
        written += (long long)done;
        return (ssize_t)done;
    }
    ssize_t done = next_writev(fd, vector, parts);
    if (done > 0) written += done;
    return done;
}

int open(const char* path, int flags, ...) {
    NEXT(open);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
        if (underFolder(path)) step();
    }
    return next_open(path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int directory, const char* path, int flags, ...) {
    NEXT(openat);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
        if (underFolderAt(directory, path)) step();
    }
    return next_openat(directory, path, flags, mode);
}
int openat64(int directory, const char* path, int flags, ...) __attribute__((alias("openat")));

FILE* fopen(const char* path, const char* mode) {
    NEXT(fopen);
    if (strpbrk(mode, "wa+") && underFolder(path)) step();
    return next_fopen(path, mode);
}
FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

int close(int fd) {
    NEXT(close);
    if (descriptorUnderFolder(fd)) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) step();
    }
    return next_close(fd);
}

int fsync(int fd) {
    NEXT(fsync);
    if (descriptorUnderFolder(fd)) step(), flushed();
    return next_fsync(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    if (descriptorUnderFolder(fd)) step(), flushed();
    return next_fdatasync(fd);
}

int rename(const char* from, const char* to) {
    NEXT(rename);
    if (underFolder(from) || underFolder(to)) step();
    return next_rename(from, to);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    NEXT(renameat);
    if (underFolderAt(fromDirectory, from) || underFolderAt(toDirectory, to)) step();
    return next_renameat(fromDirectory, from, toDirectory, to);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
    NEXT(renameat2);
    if (underFolderAt(fromDirectory, from) || underFolderAt(toDirectory, to)) step();
    return next_renameat2(fromDirectory, from, toDirectory, to, flags);
}

int link(const char* from, const char* to) {
    NEXT(link);
    if (underFolder(to)) step();
    return next_link(from, to);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    NEXT(linkat);
    if (underFolderAt(toDirectory, to) || underFolderAt(fromDirectory, from)) step();
    return next_linkat(fromDirectory, from, toDirectory, to, flags);
}

int unlink(const char* path) {
    NEXT(unlink);
    if (underFolder(path)) step();
    return next_unlink(path);
}

/* Attribute changes take room too: under a full disk they fail like writes. */
static int attributeFault(void) {
    step();
    if (noSpaceAfter >= 0 && written >= noSpaceAfter) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    NEXT(fsetxattr);
    if (descriptorUnderFolder(fd) && attributeFault() != 0) return -1;
    return next_fsetxattr(fd, name, value, size, flags);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    NEXT(setxattr);
    if (underFolder(path) && attributeFault() != 0) return -1;
    return next_setxattr(path, name, value, size, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    NEXT(lsetxattr);
    if (underFolder(path) && attributeFault() != 0) return -1;
    return next_lsetxattr(path, name, value, size, flags);
}
