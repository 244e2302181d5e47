#ifndef NACL_IO_WEB_FILE_CHANNEL_H_
#define NACL_IO_WEB_FILE_CHANNEL_H_

// The way from a module thread to the page's file worker (file_worker.mjs),
// which owns the Origin Private File System's handles. A request block
// lives on the caller's stack in the module's shared memory; the caller
// links it into the channel's list, wakes the worker and waits on the
// block, whose buffers the worker reads and writes in place.
//
// Call() may be used from any module thread except the page's main thread
// (where nothing may wait): there it fails with -EAGAIN at once.

#include <stddef.h>
#include <stdint.h>

namespace nacl_io_web {

// Keep in step with file_worker.mjs.
enum Op : int32_t {
  kOpMount = 1,     // fs -> 0
  kOpOpen,          // fs, path, flags -> file id (0 for a directory), kind, size
  kOpClose,         // file
  kOpRead,          // file, buffer, length, offset -> bytes
  kOpWrite,         // file, buffer, length, offset (-1: append) -> bytes, size
  kOpFileStat,      // file -> size, mtime
  kOpTruncate,      // file, offset (the new size)
  kOpFlush,         // file
  kOpStat,          // fs, path -> kind, size, mtime
  kOpMkdir,         // fs, path
  kOpRmdir,         // fs, path
  kOpUnlink,        // fs, path
  kOpRename,        // fs, path -> fs2, path2
  kOpList,          // fs, path, buffer, length -> bytes needed
  kOpTruncatePath,  // fs, path, offset (the new size)
};

enum Kind : int32_t { kKindFile = 1, kKindDirectory = 2 };

// Field offsets are read by the worker: do not reorder.
struct alignas(8) Request {
  int32_t state;  // 1 while the worker has it, 0 once answered
  int32_t next;   // next block in the channel's list
  int32_t op;
  int32_t result;  // >= 0, or -errno
  int32_t fs;      // 0 persistent, 1 temporary
  int32_t file;    // the worker's id of an open file
  int32_t flags;   // open flags
  int32_t path;    // UTF-8, relative to the file system's root, no "." or ".."
  int32_t path_length;
  int32_t fs2;
  int32_t path2;
  int32_t path2_length;
  int32_t buffer;
  uint32_t length;
  double offset;
  double size;      // out
  double mtime_ms;  // out
  int32_t kind;     // out: Kind
  int32_t padding;
};
static_assert(sizeof(Request) == 88, "layout shared with file_worker.mjs");

// Answers |request| (op and inputs filled); returns request->result.
int32_t Call(Request* request);

// Whether a file worker serves this instantiation.
bool Attached();

}  // namespace nacl_io_web

#endif  // NACL_IO_WEB_FILE_CHANNEL_H_
