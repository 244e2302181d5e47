#ifndef NACL_IO_WEB_OPFS_H_
#define NACL_IO_WEB_OPFS_H_

// The calls that the page's file worker answers for the two HTML5 file
// systems (0 persistent, 1 temporary). Paths are relative to the file
// system's root: "" or "a/b", already free of ".", ".." and empty parts.
// Every call returns >= 0 or -errno; any module thread (on the page's main
// thread they fail with -EAGAIN).

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace nacl_io_web {

struct OpfsInfo {
  bool directory = false;
  int64_t size = 0;
  int64_t mtime_ms = 0;
};

// Open flags understood by the worker.
enum : int32_t {
  kOpfsCreate = 1,
  kOpfsExclusive = 2,
  kOpfsTruncate = 4,
  kOpfsDirectory = 8,  // must be a directory
  kOpfsWrite = 16,     // opened for writing: a directory fails with EISDIR
};

struct OpfsEntry {
  std::string name;
  bool directory;
};

int OpfsMount(int fs);
// The file's id (> 0), or 0 for a directory.
int OpfsOpen(int fs, const std::string& path, int32_t flags, OpfsInfo* info);
int OpfsClose(int32_t file);
int64_t OpfsRead(int32_t file, void* buffer, size_t length, int64_t offset);
// |offset| -1 appends; *end receives the offset after the last byte written.
// A write beyond the quota is cut to what fits, or fails with -ENOSPC.
int64_t OpfsWrite(int32_t file, const void* buffer, size_t length, int64_t offset, int64_t* end);
int OpfsFileStat(int32_t file, OpfsInfo* info);
int OpfsTruncate(int32_t file, int64_t size);
int OpfsFlush(int32_t file);
int OpfsStat(int fs, const std::string& path, OpfsInfo* info);
int OpfsMkdir(int fs, const std::string& path);
int OpfsRmdir(int fs, const std::string& path);
int OpfsUnlink(int fs, const std::string& path);
int OpfsRename(int fs, const std::string& path, int fs2, const std::string& path2);
int OpfsList(int fs, const std::string& path, std::vector<OpfsEntry>* entries);
int OpfsTruncatePath(int fs, const std::string& path, int64_t size);

}  // namespace nacl_io_web

#endif  // NACL_IO_WEB_OPFS_H_
