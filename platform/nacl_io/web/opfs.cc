/*
 * Builds one Request per file worker operation on the caller's stack, passes it to Call(), which
 * waits for the worker's answer, and copies the outputs back. Make zeroes every field, so inputs
 * an operation does not use reach the worker as 0, and WithPath adds the file system and borrowed
 * path bytes. Reads and writes go in pieces of at most 1 GiB so each length fits the request's
 * 32-bit field, and listing repeats with a larger buffer until the entries fit.
 */
#include "nacl_io/web/opfs.h"

#include <errno.h>
#include <string.h>

#include "nacl_io/web/file_channel.h"

namespace nacl_io_web {

namespace {

// Pointers travel as 32-bit offsets into the module's shared memory, where the worker reads and
// writes the buffers in place.
int32_t Address(const void* pointer) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(pointer));
}

Request Make(Op op) {
  Request request;
  memset(&request, 0, sizeof(request));
  request.op = op;
  return request;
}

Request WithPath(Op op, int fs, const std::string& path) {
  Request request = Make(op);
  request.fs = fs;
  // The string's bytes are borrowed, not copied; |path| outlives the request because Call() waits
  // for the answer before returning.
  request.path = Address(path.data());
  request.path_length = static_cast<int32_t>(path.size());
  return request;
}

void TakeInfo(const Request& request, OpfsInfo* info) {
  // Outputs arrive as doubles and are truncated toward zero; a null |info| skips the copy.
  if (!info) return;
  info->directory = request.kind == kKindDirectory;
  info->size = static_cast<int64_t>(request.size);
  info->mtime_ms = static_cast<int64_t>(request.mtime_ms);
}

// Larger transfers go in pieces, so that a length fits the request.
const size_t kMaxPiece = size_t{1} << 30;

}  // namespace

int OpfsMount(int fs) {
  Request request = Make(kOpMount);
  request.fs = fs;
  return Call(&request);
}

int OpfsOpen(int fs, const std::string& path, int32_t flags, OpfsInfo* info) {
  Request request = WithPath(kOpOpen, fs, path);
  request.flags = flags;
  int result = Call(&request);
  if (result >= 0) TakeInfo(request, info);
  return result;
}

int OpfsClose(int32_t file) {
  Request request = Make(kOpClose);
  request.file = file;
  return Call(&request);
}

int64_t OpfsRead(int32_t file, void* buffer, size_t length, int64_t offset) {
  int64_t done = 0;
  // Each pass sends one piece: 3 GiB is read as three 1 GiB requests at offset, offset + 1 GiB and
  // offset + 2 GiB.
  while (length > 0) {
    size_t piece = length < kMaxPiece ? length : kMaxPiece;
    Request request = Make(kOpRead);
    request.file = file;
    request.buffer = Address(buffer);
    request.length = static_cast<uint32_t>(piece);
    request.offset = static_cast<double>(offset + done);
    int result = Call(&request);
    // An error after some bytes arrived is reported as a short read of those bytes.
    if (result < 0) return done > 0 ? done : result;
    done += result;
    // A short piece, as at the end of the file, ends the read.
    if (static_cast<size_t>(result) < piece) break;
    buffer = static_cast<char*>(buffer) + piece;
    length -= piece;
  }
  return done;
}

int64_t OpfsWrite(int32_t file, const void* buffer, size_t length, int64_t offset, int64_t* end) {
  int64_t done = 0;
  // A do-while, so a zero-length write still sends one request and *end still learns the file's
  // end.
  do {
    size_t piece = length < kMaxPiece ? length : kMaxPiece;
    Request request = Make(kOpWrite);
    request.file = file;
    request.buffer = Address(buffer);
    request.length = static_cast<uint32_t>(piece);
    // In append mode every piece goes with -1, so each one lands after the last.
    request.offset = offset < 0 ? -1.0 : static_cast<double>(offset + done);
    int result = Call(&request);
    if (result < 0) return done > 0 ? done : result;
    done += result;
    *end = static_cast<int64_t>(request.size);
    if (static_cast<size_t>(result) < piece) break;
    buffer = static_cast<const char*>(buffer) + piece;
    length -= piece;
  } while (length > 0);
  return done;
}

int OpfsFileStat(int32_t file, OpfsInfo* info) {
  Request request = Make(kOpFileStat);
  request.file = file;
  int result = Call(&request);
  if (result >= 0) TakeInfo(request, info);
  return result;
}

int OpfsTruncate(int32_t file, int64_t size) {
  Request request = Make(kOpTruncate);
  request.file = file;
  request.offset = static_cast<double>(size);
  return Call(&request);
}

int OpfsFlush(int32_t file) {
  Request request = Make(kOpFlush);
  request.file = file;
  return Call(&request);
}

int OpfsStat(int fs, const std::string& path, OpfsInfo* info) {
  Request request = WithPath(kOpStat, fs, path);
  int result = Call(&request);
  if (result >= 0) TakeInfo(request, info);
  return result;
}

int OpfsMkdir(int fs, const std::string& path) {
  Request request = WithPath(kOpMkdir, fs, path);
  return Call(&request);
}

int OpfsRmdir(int fs, const std::string& path) {
  Request request = WithPath(kOpRmdir, fs, path);
  return Call(&request);
}

int OpfsUnlink(int fs, const std::string& path) {
  Request request = WithPath(kOpUnlink, fs, path);
  return Call(&request);
}

int OpfsRename(int fs, const std::string& path, int fs2, const std::string& path2) {
  Request request = WithPath(kOpRename, fs, path);
  request.fs2 = fs2;
  request.path2 = Address(path2.data());
  request.path2_length = static_cast<int32_t>(path2.size());
  return Call(&request);
}

int OpfsList(int fs, const std::string& path, std::vector<OpfsEntry>* entries) {
  // Each entry: a kind byte ('f' or 'd'), the name, a NUL.
  std::vector<char> buffer(4096);
  // The worker answers with the bytes the whole listing needs; if that is more than the buffer
  // holds, the buffer grows to exactly that size and the request is sent again.
  for (;;) {
    Request request = WithPath(kOpList, fs, path);
    request.buffer = Address(buffer.data());
    request.length = static_cast<uint32_t>(buffer.size());
    int needed = Call(&request);
    if (needed < 0) return needed;
    if (static_cast<size_t>(needed) > buffer.size()) {
      buffer.resize(needed);
      continue;
    }
    entries->clear();
    size_t at = 0;
    while (at < static_cast<size_t>(needed)) {
      // An entry 'f','a','b','c',NUL takes 5 bytes: the name starts past the kind byte and |at|
      // advances by its length plus 2; strnlen stays within the bytes the worker reported.
      const char* name = &buffer[at + 1];
      size_t length = strnlen(name, needed - at - 1);
      entries->push_back(OpfsEntry{std::string(name, length), buffer[at] == 'd'});
      at += length + 2;
    }
    return 0;
  }
}

int OpfsTruncatePath(int fs, const std::string& path, int64_t size) {
  Request request = WithPath(kOpTruncatePath, fs, path);
  // The new size travels in the offset field, as in OpfsTruncate.
  request.offset = static_cast<double>(size);
  return Call(&request);
}

}  // namespace nacl_io_web
