#ifndef NACL_IO_WEB_VFS_H_
#define NACL_IO_WEB_VFS_H_

// The module's file namespace and descriptor table, behind the C library's
// file calls (syscalls.cc):
// - "/html5_persistent" and "/html5_temporary" (or wherever they are
//   mounted) reach the page's HTML5 file systems through the file worker;
// - "/dev/tty", "/dev/stdin", "/dev/null", "/dev/urandom", "/dev/random";
// - "/tmp", kept in the module's memory;
// - nothing else exists ("/" and "/dev" list what does).
// Paths are made absolute against the working directory or a directory
// descriptor, and "." and ".." are resolved by name, so ".." climbs out of
// a mount point into this namespace and never anywhere else. There are no
// symbolic links.
//
// Every call returns >= 0 or -errno, runs on the calling thread and may be
// made from any module thread. Calls that reach the file worker fail with
// -EAGAIN on the page's main thread, which may not wait.

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace nacl_io_web {

// Allows mounts (nacl_io_init_ppapi).
void InitLayer();
int Mount(const char* source, const char* target, const char* type, const char* data);

int Open(int dirfd, const char* path, int flags);
int Close(int fd);
// |offset| -1: at the descriptor's position, which moves.
int64_t ReadV(int fd, const struct iovec* vector, int count, int64_t offset);
int64_t WriteV(int fd, const struct iovec* vector, int count, int64_t offset);
int64_t Seek(int fd, int64_t offset, int whence);
int Fstat(int fd, struct stat* out);
// |flags|: AT_EMPTY_PATH (|path| "" names |dirfd| itself), others ignored.
int Stat(int dirfd, const char* path, struct stat* out, int flags);
int Access(int dirfd, const char* path, int mode);
// |flags|: AT_REMOVEDIR removes a directory, else a file.
int Unlink(int dirfd, const char* path, int flags);
int Mkdir(int dirfd, const char* path);
int Rename(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path);
int Ftruncate(int fd, int64_t size);
int Truncate(const char* path, int64_t size);
// Grows the file to |offset| + |length| (mode 0) or does nothing
// (FALLOC_FL_KEEP_SIZE).
int Fallocate(int fd, int mode, int64_t offset, int64_t length);
int Fsync(int fd);
int Getdents(int fd, void* buffer, size_t size);
int Fcntl(int fd, int command, intptr_t argument);
// The lowest free descriptor >= |lowest| that shares |fd|'s open file.
int Dup(int fd, int lowest);
int Dup3(int fd, int target, int flags);
int Ioctl(int fd, unsigned long request, void* argument);
// The length of the path with its NUL.
int Getcwd(char* out, size_t size);
int Chdir(const char* path);
int Fchdir(int fd);
// No file is a link: EINVAL for what exists.
int Readlink(int dirfd, const char* path);
// 0 when |fd| is open; for the calls that change what the HTML5 file
// systems cannot keep (modes, owners, times), which succeed doing nothing.
int CheckFd(int fd);

// What a descriptor is, for the C library's isatty and for poll.
// Devices (the terminal too) are no terminals to isatty, as on Linux.
enum class FdType { kNone, kFile, kDirectory, kDevice };
FdType TypeOf(int fd);

}  // namespace nacl_io_web

#endif  // NACL_IO_WEB_VFS_H_
