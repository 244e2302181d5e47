// The C library's file system calls, defined here so that the module never
// imports emscripten's JavaScript versions: those run on the page's main
// thread (every call waits for it, and the Origin Private File System's
// synchronous handles do not exist there). Each call runs on the calling
// thread, in vfs.cc. Signatures follow emscripten's syscall_arch.h and
// wasi/api.h; a 64-bit value comes as two longs (low, high).

#include <emscripten/emmalloc.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <wasi/api.h>

#include "nacl_io/nacl_io.h"
#include "nacl_io/web/vfs.h"

namespace {

using namespace nacl_io_web;

// Syscall arguments arrive as longs; pointer arguments are addresses in the module's memory.
const char* Str(long pointer) { return reinterpret_cast<const char*>(pointer); }

int64_t Join64(long low, long high) {
  // The low half goes through uint32_t so it is not sign-extended: low -1 with high 0 joins to
  // 4294967295, not -1.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                              static_cast<uint32_t>(low));
}

__wasi_errno_t Wasi(int64_t result) {
  // Maps the layer's -errno convention to WASI: a negative result becomes its positive error code,
  // anything else success.
  return result < 0 ? static_cast<__wasi_errno_t>(-result) : __WASI_ERRNO_SUCCESS;
}

// Takes the list by pointer so the caller's va_list is advanced in place.
long VariadicLong(va_list* arguments) { return va_arg(*arguments, long); }

// Fills in what the path names: the calls that change modes, owners and
// times succeed without effect, as the HTML5 file systems keep none.
long Exists(long dirfd, long path, int flags) {
  // Only whether the path resolves matters here; the filled stat is dropped and Stat's result, 0
  // or -errno, is returned.
  struct stat info;
  return Stat(static_cast<int>(dirfd), Str(path), &info, flags);
}

}  // namespace

extern "C" {

int nacl_io_init_ppapi(PP_Instance instance, PPB_GetInterface get_interface) {
  // The instance and interface getter are not used: only the file layer is set up, and this always
  // returns 0.
  InitLayer();
  return 0;
}

int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data) {
  // Mount flags are not passed on; the data string goes through as the mount options. A -errno
  // result becomes -1 with errno set, the C library's contract for mount.
  int result = Mount(source, target, type, static_cast<const char*>(data));
  if (result < 0) {
    errno = -result;
    return -1;
  }
  return 0;
}

// ---- Opening and closing ----

long __syscall_open(long path, long flags, ...) {
  // A creation mode that follows |flags| is never read, since the file systems keep no modes.
  return Open(AT_FDCWD, Str(path), static_cast<int>(flags));
}

long __syscall_openat(long dirfd, long path, long flags, ...) {
  return Open(static_cast<int>(dirfd), Str(path), static_cast<int>(flags));
}

__wasi_errno_t __wasi_fd_close(__wasi_fd_t fd) { return Wasi(Close(static_cast<int>(fd))); }

long __syscall_dup(long fd) { return Dup(static_cast<int>(fd), 0); }

long __syscall_dup3(long fd, long target, long flags) {
  return Dup3(static_cast<int>(fd), static_cast<int>(target), static_cast<int>(flags));
}

long __syscall_fcntl64(long fd, long command, ...) {
  long argument = 0;
  // F_GETFL and F_GETFD take no third argument, so the variadic list is read only for the other
  // commands.
  if (command != F_GETFL && command != F_GETFD) {
    va_list arguments;
    va_start(arguments, command);
    argument = VariadicLong(&arguments);
    va_end(arguments);
  }
  return Fcntl(static_cast<int>(fd), static_cast<int>(command), argument);
}

long __syscall_ioctl(long fd, long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  // The third argument is always read, as a long, and passed on as a pointer.
  void* argument = reinterpret_cast<void*>(VariadicLong(&arguments));
  va_end(arguments);
  return Ioctl(static_cast<int>(fd), static_cast<unsigned long>(request), argument);
}

// ---- Reading and writing ----

__wasi_errno_t __wasi_fd_read(__wasi_fd_t fd, const __wasi_iovec_t* vector, size_t count,
                              __wasi_size_t* done) {
  // An offset of -1 asks for no explicit offset, unlike the pread form below; *done is written
  // only on success.
  int64_t result = ReadV(static_cast<int>(fd), reinterpret_cast<const struct iovec*>(vector),
                         static_cast<int>(count), -1);
  if (result >= 0) *done = static_cast<__wasi_size_t>(result);
  return Wasi(result);
}

__wasi_errno_t __wasi_fd_write(__wasi_fd_t fd, const __wasi_ciovec_t* vector, size_t count,
                               __wasi_size_t* done) {
  int64_t result = WriteV(static_cast<int>(fd), reinterpret_cast<const struct iovec*>(vector),
                          static_cast<int>(count), -1);
  if (result >= 0) *done = static_cast<__wasi_size_t>(result);
  return Wasi(result);
}

__wasi_errno_t __wasi_fd_pread(__wasi_fd_t fd, const __wasi_iovec_t* vector, size_t count,
                               __wasi_filesize_t offset, __wasi_size_t* done) {
  // Offsets above INT64_MAX would turn negative once cast to int64_t, so they are refused with
  // EINVAL.
  if (offset > static_cast<__wasi_filesize_t>(INT64_MAX)) return __WASI_ERRNO_INVAL;
  int64_t result = ReadV(static_cast<int>(fd), reinterpret_cast<const struct iovec*>(vector),
                         static_cast<int>(count), static_cast<int64_t>(offset));
  if (result >= 0) *done = static_cast<__wasi_size_t>(result);
  return Wasi(result);
}

__wasi_errno_t __wasi_fd_pwrite(__wasi_fd_t fd, const __wasi_ciovec_t* vector, size_t count,
                                __wasi_filesize_t offset, __wasi_size_t* done) {
  if (offset > static_cast<__wasi_filesize_t>(INT64_MAX)) return __WASI_ERRNO_INVAL;
  int64_t result = WriteV(static_cast<int>(fd), reinterpret_cast<const struct iovec*>(vector),
                          static_cast<int>(count), static_cast<int64_t>(offset));
  if (result >= 0) *done = static_cast<__wasi_size_t>(result);
  return Wasi(result);
}

__wasi_errno_t __wasi_fd_seek(__wasi_fd_t fd, __wasi_filedelta_t offset, __wasi_whence_t whence,
                              __wasi_filesize_t* position) {
  // The resulting position is stored only when the seek succeeds.
  int64_t result = Seek(static_cast<int>(fd), offset, whence);
  if (result >= 0) *position = static_cast<__wasi_filesize_t>(result);
  return Wasi(result);
}

__wasi_errno_t __wasi_fd_sync(__wasi_fd_t fd) { return Wasi(Fsync(static_cast<int>(fd))); }

// Does the same as fd_sync.
long __syscall_fdatasync(long fd) { return Fsync(static_cast<int>(fd)); }

__wasi_errno_t __wasi_fd_fdstat_get(__wasi_fd_t fd, __wasi_fdstat_t* out) {
  // An unknown descriptor is the only case reported as EBADF; every other type succeeds.
  FdType type = TypeOf(static_cast<int>(fd));
  if (type == FdType::kNone) return __WASI_ERRNO_BADF;
  // Zeroing leaves the flag and rights fields all clear; only the file type is set.
  memset(out, 0, sizeof(*out));
  switch (type) {
    case FdType::kFile:
      out->fs_filetype = __WASI_FILETYPE_REGULAR_FILE;
      break;
    case FdType::kDirectory:
      out->fs_filetype = __WASI_FILETYPE_DIRECTORY;
      break;
    default:
      // Not a character device: the C library's isatty() says no for the
      // terminal too, as for the Linux stand-in's pipe (so that the
      // libraries write the same text, without terminal colours).
      out->fs_filetype = __WASI_FILETYPE_UNKNOWN;
      break;
  }
  return __WASI_ERRNO_SUCCESS;
}

long __syscall_ftruncate64(long fd, long low, long high) {
  // Example: a 5 GiB length arrives as low 1073741824, high 1 and joins to 5368709120.
  return Ftruncate(static_cast<int>(fd), Join64(low, high));
}

long __syscall_truncate64(long path, long low, long high) {
  return Truncate(Str(path), Join64(low, high));
}

long __syscall_fallocate(long fd, long mode, long offset_low, long offset_high, long length_low,
                         long length_high) {
  return Fallocate(static_cast<int>(fd), static_cast<int>(mode), Join64(offset_low, offset_high),
                   Join64(length_low, length_high));
}

long __syscall_fadvise64_64(long fd, long low, long high, long low2, long high2, long advice) {
  // Advice has no effect here; only the descriptor is checked.
  return CheckFd(static_cast<int>(fd));
}

long __syscall_getdents64(long fd, long buffer, long count) {
  return Getdents(static_cast<int>(fd), reinterpret_cast<void*>(buffer),
                  static_cast<size_t>(count));
}

// Files are always ready.
long __syscall_poll(long fds, long count, long timeout) {
  // Never waits, so |timeout| is unused. Negative descriptors are skipped with no events; an
  // unknown descriptor reports POLLNVAL and counts as ready; a known one echoes only the requested
  // read and write bits, so events POLLIN|POLLPRI yields POLLIN.
  struct pollfd* entries = reinterpret_cast<struct pollfd*>(fds);
  long ready = 0;
  for (long i = 0; i < count; ++i) {
    entries[i].revents = 0;
    if (entries[i].fd < 0) continue;
    if (TypeOf(entries[i].fd) == FdType::kNone) {
      entries[i].revents = POLLNVAL;
    } else {
      entries[i].revents = entries[i].events & (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
    }
    if (entries[i].revents) ++ready;
  }
  return ready;
}

long __syscall__newselect(long count, long reads, long writes, long errors, long timeout) {
  // Unsupported here, as is pipe() below.
  return -ENOSYS;
}

long __syscall_pipe(long fds) { return -ENOSYS; }

// ---- Attributes ----

long __syscall_fstat64(long fd, long out) {
  return Fstat(static_cast<int>(fd), reinterpret_cast<struct stat*>(out));
}

long __syscall_stat64(long path, long out) {
  return Stat(AT_FDCWD, Str(path), reinterpret_cast<struct stat*>(out), 0);
}

long __syscall_lstat64(long path, long out) {
  // Same as stat(): with no links on these file systems there is nothing to leave unfollowed.
  return Stat(AT_FDCWD, Str(path), reinterpret_cast<struct stat*>(out), 0);
}

long __syscall_fstatat64(long dirfd, long path, long out, long flags) {
  return Stat(static_cast<int>(dirfd), Str(path), reinterpret_cast<struct stat*>(out),
              static_cast<int>(flags));
}

long __syscall_faccessat(long dirfd, long path, long mode, long flags) {
  // The AT_ flags are not passed on; Access sees only the path and mode.
  return Access(static_cast<int>(dirfd), Str(path), static_cast<int>(mode));
}

long __syscall_statfs64(long path, long size, long out) {
  // The path must exist; the figures after that are fixed, not measured.
  long result = Exists(AT_FDCWD, path, 0);
  if (result < 0) return result;
  struct statfs* info = reinterpret_cast<struct statfs*>(out);
  memset(info, 0, sizeof(*info));
  // 4096-byte blocks times 1 << 20 = 1048576 blocks report 4 GiB, all of it free and available,
  // with as many free file slots and 255-byte names.
  info->f_bsize = info->f_frsize = 4096;
  info->f_blocks = info->f_bfree = info->f_bavail = 1 << 20;
  info->f_files = info->f_ffree = 1 << 20;
  info->f_namelen = 255;
  return 0;
}

long __syscall_fstatfs64(long fd, long size, long out) {
  // Checks the descriptor, then reports the same fixed figures as statfs() on the root.
  long result = CheckFd(static_cast<int>(fd));
  if (result < 0) return result;
  return __syscall_statfs64(reinterpret_cast<long>("/"), size, out);
}

long __syscall_chmod(long path, long mode) { return Exists(AT_FDCWD, path, 0); }

long __syscall_fchmod(long fd, long mode) { return CheckFd(static_cast<int>(fd)); }

long __syscall_fchmodat(long dirfd, long path, long mode, ...) { return Exists(dirfd, path, 0); }

long __syscall_chown32(long path, long owner, long group) { return Exists(AT_FDCWD, path, 0); }

long __syscall_lchown32(long path, long owner, long group) { return Exists(AT_FDCWD, path, 0); }

long __syscall_fchown32(long fd, long owner, long group) { return CheckFd(static_cast<int>(fd)); }

long __syscall_fchownat(long dirfd, long path, long owner, long group, long flags) {
  return Exists(dirfd, path, static_cast<int>(flags));
}

long __syscall_utimensat(long dirfd, long path, long times, long flags) {
  // A null path changes the descriptor's own file.
  if (!path) return CheckFd(static_cast<int>(dirfd));
  // With a path, no times change; success depends only on the path resolving under |flags|.
  return Exists(dirfd, path, static_cast<int>(flags));
}

// ---- Names ----

long __syscall_mkdir(long path, long mode) { return Mkdir(AT_FDCWD, Str(path)); }

long __syscall_mkdirat(long dirfd, long path, long mode) {
  return Mkdir(static_cast<int>(dirfd), Str(path));
}

long __syscall_rmdir(long path) { return Unlink(AT_FDCWD, Str(path), AT_REMOVEDIR); }

long __syscall_unlink(long path) { return Unlink(AT_FDCWD, Str(path), 0); }

long __syscall_unlinkat(long dirfd, long path, long flags) {
  return Unlink(static_cast<int>(dirfd), Str(path), static_cast<int>(flags));
}

long __syscall_rename(long old_path, long new_path) {
  return Rename(AT_FDCWD, Str(old_path), AT_FDCWD, Str(new_path));
}

long __syscall_renameat(long old_dirfd, long old_path, long new_dirfd, long new_path) {
  return Rename(static_cast<int>(old_dirfd), Str(old_path), static_cast<int>(new_dirfd),
                Str(new_path));
}

long __syscall_chdir(long path) { return Chdir(Str(path)); }

long __syscall_fchdir(long fd) { return Fchdir(static_cast<int>(fd)); }

long __syscall_getcwd(long out, long size) {
  return Getcwd(reinterpret_cast<char*>(out), static_cast<size_t>(size));
}

// Readlink gets only the path; the output buffer and its size are never touched.
long __syscall_readlink(long path, long out, long size) { return Readlink(AT_FDCWD, Str(path)); }

long __syscall_readlinkat(long dirfd, long path, long out, long size) {
  return Readlink(static_cast<int>(dirfd), Str(path));
}

// The HTML5 file systems have neither links nor special files.
long __syscall_symlink(long target, long path) { return -EPERM; }
long __syscall_symlinkat(long target, long dirfd, long path) { return -EPERM; }
long __syscall_linkat(long old_dirfd, long old_path, long new_dirfd, long new_path, long flags) {
  return -EPERM;
}
long __syscall_mknod(long path, long mode, long device) { return -EPERM; }
long __syscall_mknodat(long dirfd, long path, long mode, long device) { return -EPERM; }

// ---- Mapped files: a copy that a shared writable mapping writes back ----

long _mmap_js(long address, long length, long protection, long flags, long fd, long offset,
              int* allocated) {
  if (TypeOf(static_cast<int>(fd)) != FdType::kFile) {
    // Only regular files are mapped: an unknown descriptor gives EBADF, a directory or other kind
    // ENODEV.
    return TypeOf(static_cast<int>(fd)) == FdType::kNone ? -EBADF : -ENODEV;
  }
  // The address hint is not honoured: the mapping is a fresh 16-byte-aligned copy of |length|
  // bytes.
  void* copy = emscripten_builtin_memalign(16, static_cast<size_t>(length));
  if (!copy) return -ENOMEM;
  // Zeroing first leaves bytes past the end of the file as zeros: mapping 8192 bytes of a
  // 5000-byte file from offset 0 leaves the last 3192 zero.
  memset(copy, 0, static_cast<size_t>(length));
  struct iovec vector = {copy, static_cast<size_t>(length)};
  // A short read is not an error here; only a negative result frees the copy.
  int64_t result = ReadV(static_cast<int>(fd), &vector, 1, offset);
  if (result < 0) {
    emscripten_builtin_free(copy);
    return static_cast<long>(result);
  }
  *allocated = 1;
  return reinterpret_cast<long>(copy);
}

// The mapping's offset is not passed here: its bytes reach the file when it
// is unmapped.
long _msync_js(long address, long length, long flags, long fd) {
  return CheckFd(static_cast<int>(fd));
}

long _munmap_js(long address, long length, long protection, long flags, long fd, long offset) {
  // Only a shared, writable mapping writes its bytes back; any other mapping writes nothing to the
  // file.
  if ((flags & MAP_SHARED) && (protection & PROT_WRITE)) {
    struct stat info;
    // With a 5000-byte file, offset 4096 and length 4096, count is 904; a mapping starting at or
    // past the end writes nothing, and a failed Fstat writes nothing and returns 0.
    if (Fstat(static_cast<int>(fd), &info) == 0 && info.st_size > offset) {
      // Bytes mapped past the end of the file are not written.
      long count = info.st_size - offset < length ? info.st_size - offset : length;
      struct iovec vector = {reinterpret_cast<void*>(address), static_cast<size_t>(count)};
      int64_t result = WriteV(static_cast<int>(fd), &vector, 1, offset);
      // A failed write back is returned as the unmap's error.
      if (result < 0) return static_cast<long>(result);
    }
  }
  return 0;
}

}  // extern "C"
