// The libc calls that change a folder, defined in the test executable itself so that they take
// the place of the C library's (and of a sanitizer's interceptors) for every caller linked into
// it. Each one makes the system call directly and, when it succeeded, tells the recorder.
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "testing/crashcheck/interpose.h"

// O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared: a plain & would take an
// ordinary directory open for one that carries a mode, and the variadic callers would read an
// argument nobody passed.
static int open_mode_needed(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// The open and creat variants all end here, so a successful open is reported once. The raw system
// call avoids the openat defined below, which would call back into this function without end. A
// failure returns -1 with errno set and is not reported.
static int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
  int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
  if (fd >= 0) tvm_crash_opened(fd, dirfd, path, flags, mode);
  return fd;
}

// A macro because va_start works only inside the variadic function itself. It declares mode there,
// 0 where the flags call for none, and reads the argument as int, the type a narrower mode_t is
// promoted to.
#define OPEN_MODE(flags)                 \
  mode_t mode = 0;                       \
  if (open_mode_needed(flags)) {         \
    va_list ap;                          \
    va_start(ap, flags);                 \
    mode = (mode_t)va_arg(ap, int);      \
    va_end(ap);                          \
  }

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags)
  return do_openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags)
  return do_openat(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags)
  return do_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags)
  return do_openat(dirfd, path, flags, mode);
}
// glibc's fortified headers turn an open without a mode argument into these names, so callers
// built with _FORTIFY_SOURCE are recorded too.
int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return creat(path, mode); }

// Reports what the kernel took, not what was asked: a write of 100 bytes that returns 60 is
// recorded as 60. The offset -1 says that the call named none and the bytes went to the
// descriptor's own position.
ssize_t write(int fd, const void* buf, size_t count) {
  ssize_t n = (ssize_t)syscall(SYS_write, fd, buf, count);
  if (n > 0) tvm_crash_wrote(fd, -1, buf, (size_t)n);
  return n;
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  ssize_t n = (ssize_t)syscall(SYS_pwrite64, fd, buf, count, offset);
  if (n > 0) tvm_crash_wrote(fd, (long long)offset, buf, (size_t)n);
  return n;
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

int ftruncate(int fd, off_t length) {
  int r = (int)syscall(SYS_ftruncate, fd, length);
  if (r == 0) tvm_crash_truncated(fd, (long long)length);
  return r;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

// Data whose flush failed is not reported and so still counts as unflushed. fdatasync sends the
// same report, as the disk model treats the two alike.
int fsync(int fd) {
  int r = (int)syscall(SYS_fsync, fd);
  if (r == 0) tvm_crash_synced(fd);
  return r;
}
int fdatasync(int fd) {
  int r = (int)syscall(SYS_fdatasync, fd);
  if (r == 0) tvm_crash_synced(fd);
  return r;
}

// Here the descriptor names the file and the path is NULL; fchmodat reports the reverse, fd -1
// with a directory and a path.
int fchmod(int fd, mode_t mode) {
  int r = (int)syscall(SYS_fchmod, fd, mode);
  if (r == 0) tvm_crash_chmod(fd, AT_FDCWD, NULL, mode);
  return r;
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  // Flags need the newer call, which takes them.
  int r = flags != 0 ? (int)syscall(452 /* fchmodat2 */, dirfd, path, mode, flags)
                     : (int)syscall(SYS_fchmodat, dirfd, path, mode);
  if (r == 0) tvm_crash_chmod(-1, dirfd, path, mode);
  return r;
}
int chmod(const char* path, mode_t mode) { return fchmodat(AT_FDCWD, path, mode, 0); }

// rename and renameat come through here with flags 0, so a flag such as RENAME_EXCHANGE reaches
// the recorder along with both names.
int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  int r = (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
  if (r == 0) tvm_crash_renamed(olddirfd, oldpath, newdirfd, newpath, flags);
  return r;
}
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}
int rename(const char* oldpath, const char* newpath) { return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  int r = (int)syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags);
  if (r == 0) tvm_crash_linked(olddirfd, oldpath, newdirfd, newpath);
  return r;
}
int link(const char* oldpath, const char* newpath) { return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }

int symlinkat(const char* target, int newdirfd, const char* linkpath) {
  int r = (int)syscall(SYS_symlinkat, target, newdirfd, linkpath);
  if (r == 0) tvm_crash_symlinked(target, newdirfd, linkpath);
  return r;
}
int symlink(const char* target, const char* linkpath) { return symlinkat(target, AT_FDCWD, linkpath); }

// The one call removes files and directories; AT_REMOVEDIR tells them apart and is passed on as 0
// or 1.
int unlinkat(int dirfd, const char* path, int flags) {
  int r = (int)syscall(SYS_unlinkat, dirfd, path, flags);
  if (r == 0) tvm_crash_unlinked(dirfd, path, (flags & AT_REMOVEDIR) != 0);
  return r;
}
int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  int r = (int)syscall(SYS_mkdirat, dirfd, path, mode);
  if (r == 0) tvm_crash_made_dir(dirfd, path, mode);
  return r;
}
int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

// Reported first because the kernel may give the number to another thread's open as soon as it is
// free, and a later report could then be taken for that file's close.
int close(int fd) {
  tvm_crash_closing(fd);
  return (int)syscall(SYS_close, fd);
}
