#pragma once
// What the interposed calls report to the recorder, after the call succeeded (close: before).
// A dirfd of AT_FDCWD means a path relative to the working directory.

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void tvm_crash_opened(int fd, int dirfd, const char* path, int flags, mode_t mode);
void tvm_crash_wrote(int fd, long long offset, const void* buf, size_t n);
void tvm_crash_truncated(int fd, long long length);
void tvm_crash_synced(int fd);
void tvm_crash_chmod(int fd, int dirfd, const char* path, mode_t mode);
void tvm_crash_renamed(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags);
void tvm_crash_linked(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
void tvm_crash_symlinked(const char* target, int newdirfd, const char* linkpath);
void tvm_crash_unlinked(int dirfd, const char* path, int is_dir);
void tvm_crash_made_dir(int dirfd, const char* path, mode_t mode);
void tvm_crash_closing(int fd);

#ifdef __cplusplus
}
#endif
