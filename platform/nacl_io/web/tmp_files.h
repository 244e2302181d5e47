#ifndef NACL_IO_WEB_TMP_FILES_H_
#define NACL_IO_WEB_TMP_FILES_H_

// "/tmp": a small file system in the module's memory, for the temporary
// names and files that libraries make outside the HTML5 file systems.
// Paths are the parts below "/tmp". Any thread; one lock guards it all.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace nacl_io_web {

struct TmpNode;

struct TmpInfo {
  bool directory = false;
  int64_t size = 0;
  int64_t mtime_ms = 0;
  uint64_t inode = 0;
};

// Returns >= 0 or -errno.
int TmpLookup(const std::vector<std::string>& parts, std::shared_ptr<TmpNode>* node);
// Opens or creates a file (O_CREAT, O_EXCL, O_TRUNC, O_DIRECTORY, access mode).
int TmpOpen(const std::vector<std::string>& parts, int flags, std::shared_ptr<TmpNode>* node);
int TmpMkdir(const std::vector<std::string>& parts);
int TmpRemove(const std::vector<std::string>& parts, bool directory);
int TmpRename(const std::vector<std::string>& from, const std::vector<std::string>& to);

void TmpStat(const TmpNode& node, TmpInfo* info);
int64_t TmpRead(TmpNode* node, void* buffer, size_t length, int64_t offset);
// |offset| -1 appends; *end receives the offset after the written bytes.
int64_t TmpWrite(TmpNode* node, const void* buffer, size_t length, int64_t offset, int64_t* end);
int TmpTruncate(TmpNode* node, int64_t size);
// Names and kinds of a directory's entries.
int TmpList(TmpNode* node, std::vector<std::pair<std::string, bool>>* entries);

}  // namespace nacl_io_web

#endif  // NACL_IO_WEB_TMP_FILES_H_
