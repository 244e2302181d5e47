/*
 * Keeps an in-memory tree of directories and byte-array files below /tmp, with each public
 * function holding the one mutex from Lock(). Path functions walk down from Root() with Find, use
 * Parent to reach the directory that holds the last name, and hand callers shared pointers to
 * nodes. Node functions then stat, read, write, truncate or list those nodes directly. Because
 * callers keep shared pointers, a removed or replaced node lives on until its last holder lets it
 * go. Inode numbers come from a counter bumped as each node is made.
 */
#include "nacl_io/web/tmp_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <mutex>

namespace nacl_io_web {

// One file or directory: children is used only when directory is set, and data, size and capacity
// only for files, with size the file length and capacity the bytes allocated (never less than
// size).
struct TmpNode {
  bool directory = false;
  std::map<std::string, std::shared_ptr<TmpNode>> children;
  // realloc'ed, so that memory that cannot grow is a full disk.
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  int64_t mtime_ms = 0;
  uint64_t inode = 0;
  ~TmpNode() { free(data); }
};

namespace {

std::mutex& Lock() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Inode counter, read and bumped in NewNode; it starts at 1, so no node gets inode 0.
uint64_t next_inode = 1;

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Milliseconds since the epoch: 5 s and 250000000 ns give 5250.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::shared_ptr<TmpNode> NewNode(bool directory) {
  auto node = std::make_shared<TmpNode>();
  node->directory = directory;
  node->mtime_ms = NowMs();
  node->inode = next_inode++;
  return node;
}

// Never freed: file calls may come after static destructors ran.
std::shared_ptr<TmpNode>& Root() {
  static auto* root = new std::shared_ptr<TmpNode>(NewNode(true));
  return *root;
}

// The node of |parts| (lock held).
int Find(const std::vector<std::string>& parts, size_t count, std::shared_ptr<TmpNode>* out) {
  // Walks the first count parts from the root: a non-directory met before the parts run out gives
  // -ENOTDIR, a missing name -ENOENT, and count 0 yields the root itself.
  std::shared_ptr<TmpNode> node = Root();
  for (size_t i = 0; i < count; ++i) {
    if (!node->directory) return -ENOTDIR;
    auto found = node->children.find(parts[i]);
    if (found == node->children.end()) return -ENOENT;
    node = found->second;
  }
  *out = node;
  return 0;
}

// The directory that holds the last part (lock held).
int Parent(const std::vector<std::string>& parts, std::shared_ptr<TmpNode>* out) {
  // The root has no parent, so it can't be created, removed or renamed through these functions.
  if (parts.empty()) return -EBUSY;  // "/tmp" itself
  int result = Find(parts, parts.size() - 1, out);
  if (result < 0) return result;
  return (*out)->directory ? 0 : -ENOTDIR;
}

// Grows capacity to at least twice the old one, so repeated appends don't realloc each time:
// capacity 100 with size 150 grows to 200, with size 500 to 500. Shrinking keeps the allocation.
int Resize(TmpNode* node, size_t size) {
  if (size > node->capacity) {
    size_t capacity = node->capacity * 2 > size ? node->capacity * 2 : size;
    char* grown = static_cast<char*>(realloc(node->data, capacity));
    if (!grown) return -ENOSPC;
    node->data = grown;
    node->capacity = capacity;
  }
  // Bytes between the old and new size are zeroed, so a file extended by truncate or by a write
  // past its end reads zeros in the gap, even where a shrink left older bytes in the allocation.
  if (size > node->size) memset(node->data + node->size, 0, size - node->size);
  node->size = size;
  return 0;
}

// True only when inner lies strictly below outer: inner a/b/c with outer a/b gives true, and equal
// paths give false.
bool Inside(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (inner.size() <= outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

}  // namespace

int TmpLookup(const std::vector<std::string>& parts, std::shared_ptr<TmpNode>* node) {
  std::lock_guard<std::mutex> lock(Lock());
  // The full path is looked up, so an empty path yields the /tmp root directory.
  return Find(parts, parts.size(), node);
}

int TmpOpen(const std::vector<std::string>& parts, int flags, std::shared_ptr<TmpNode>* node) {
  std::lock_guard<std::mutex> lock(Lock());
  bool writing = (flags & O_ACCMODE) != O_RDONLY;
  int found = Find(parts, parts.size(), node);
  // Only a missing last name is created: a missing middle directory fails again in Parent with
  // -ENOENT.
  if (found == -ENOENT && (flags & O_CREAT)) {
    std::shared_ptr<TmpNode> parent;
    int result = Parent(parts, &parent);
    if (result < 0) return result;
    *node = NewNode(false);
    parent->children[parts.back()] = *node;
    // Adding an entry counts as a change to its parent directory's modification time.
    parent->mtime_ms = NowMs();
    return 0;
  }
  if (found < 0) return found;
  // O_EXCL is checked only once the entry exists; without O_CREAT it has no effect.
  if ((flags & O_CREAT) && (flags & O_EXCL)) return -EEXIST;
  // A directory opens only without write access, and then skips the O_DIRECTORY and O_TRUNC
  // checks, which concern files.
  if ((*node)->directory) return writing ? -EISDIR : 0;
  if (flags & O_DIRECTORY) return -ENOTDIR;
  // Truncation happens only when the open grants write access; a read-only O_TRUNC leaves the
  // bytes alone.
  if ((flags & O_TRUNC) && writing) {
    Resize(node->get(), 0);
    (*node)->mtime_ms = NowMs();
  }
  return 0;
}

int TmpMkdir(const std::vector<std::string>& parts) {
  std::lock_guard<std::mutex> lock(Lock());
  std::shared_ptr<TmpNode> parent;
  int result = Parent(parts, &parent);
  // mkdir of /tmp itself reports it as existing instead of busy.
  if (result == -EBUSY) return -EEXIST;
  if (result < 0) return result;
  if (parent->children.count(parts.back())) return -EEXIST;
  parent->children[parts.back()] = NewNode(true);
  parent->mtime_ms = NowMs();
  return 0;
}

// directory selects rmdir rules (must be a directory and empty) or unlink rules (must not be a
// directory).
int TmpRemove(const std::vector<std::string>& parts, bool directory) {
  std::lock_guard<std::mutex> lock(Lock());
  std::shared_ptr<TmpNode> parent;
  int result = Parent(parts, &parent);
  if (result < 0) return result;
  auto found = parent->children.find(parts.back());
  if (found == parent->children.end()) return -ENOENT;
  if (directory && !found->second->directory) return -ENOTDIR;
  if (!directory && found->second->directory) return -EISDIR;
  if (directory && !found->second->children.empty()) return -ENOTEMPTY;
  // An open descriptor keeps the node and its bytes until it closes.
  parent->children.erase(found);
  parent->mtime_ms = NowMs();
  return 0;
}

int TmpRename(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  std::lock_guard<std::mutex> lock(Lock());
  std::shared_ptr<TmpNode> from_parent, to_parent, node;
  int result = Parent(from, &from_parent);
  if (result < 0) return result;
  if ((result = Parent(to, &to_parent)) < 0) return result;
  auto found = from_parent->children.find(from.back());
  if (found == from_parent->children.end()) return -ENOENT;
  node = found->second;
  // Renaming an entry onto itself succeeds without change, once the source is known to exist.
  if (from == to) return 0;
  // A directory can't move into its own subtree: from a to a/b is refused, which would otherwise
  // cut it off from the root.
  if (node->directory && Inside(to, from)) return -EINVAL;
  auto replaced = to_parent->children.find(to.back());
  if (replaced != to_parent->children.end()) {
    if (node->directory && !replaced->second->directory) return -ENOTDIR;
    if (!node->directory && replaced->second->directory) return -EISDIR;
    // A replaced entry must be of the same kind and, if a directory, empty; the assignment below
    // then drops it from the tree.
    if (replaced->second->directory && !replaced->second->children.empty()) return -ENOTEMPTY;
  }
  from_parent->children.erase(found);
  to_parent->children[to.back()] = node;
  // Both parents count as changed, even when they are the same directory.
  from_parent->mtime_ms = to_parent->mtime_ms = NowMs();
  return 0;
}

// Takes the lock, so the four fields are read together and never halfway through a write or
// truncate.
void TmpStat(const TmpNode& node, TmpInfo* info) {
  std::lock_guard<std::mutex> lock(Lock());
  info->directory = node.directory;
  info->size = static_cast<int64_t>(node.size);
  info->mtime_ms = node.mtime_ms;
  info->inode = node.inode;
}

int64_t TmpRead(TmpNode* node, void* buffer, size_t length, int64_t offset) {
  std::lock_guard<std::mutex> lock(Lock());
  if (node->directory) return -EISDIR;
  int64_t size = static_cast<int64_t>(node->size);
  if (offset >= size) return 0;
  // The count is the smaller of what is left and what was asked: size 10, offset 4, length 100
  // gives 6.
  size_t count = static_cast<size_t>(size - offset) < length ? size - offset : length;
  memcpy(buffer, node->data + offset, count);
  return static_cast<int64_t>(count);
}

int64_t TmpWrite(TmpNode* node, const void* buffer, size_t length, int64_t offset, int64_t* end) {
  std::lock_guard<std::mutex> lock(Lock());
  if (node->directory) return -EISDIR;
  // A negative offset appends at the current size, read under the same lock, so two appends never
  // overlap.
  if (offset < 0) offset = static_cast<int64_t>(node->size);
  // Keeps offset plus length within half the address range, so the size_t sum and Resize's
  // doubling can't overflow.
  if (static_cast<uint64_t>(offset) + length > SIZE_MAX / 2) return -EFBIG;
  size_t needed = static_cast<size_t>(offset) + length;
  if (needed > node->size) {
    int result = Resize(node, needed);
    if (result < 0) return result;
  }
  memcpy(node->data + offset, buffer, length);
  node->mtime_ms = NowMs();
  *end = offset + static_cast<int64_t>(length);
  return static_cast<int64_t>(length);
}

int TmpTruncate(TmpNode* node, int64_t size) {
  std::lock_guard<std::mutex> lock(Lock());
  if (node->directory) return -EISDIR;
  if (static_cast<uint64_t>(size) > SIZE_MAX / 2) return -EFBIG;
  // Shrinks or extends through Resize, so an extension reads as zeros.
  int result = Resize(node, static_cast<size_t>(size));
  if (result < 0) return result;
  node->mtime_ms = NowMs();
  return 0;
}

int TmpList(TmpNode* node, std::vector<std::pair<std::string, bool>>* entries) {
  std::lock_guard<std::mutex> lock(Lock());
  if (!node->directory) return -ENOTDIR;
  entries->clear();
  // Entries come out in map order, sorted by name.
  for (const auto& child : node->children) {
    entries->emplace_back(child.first, child.second->directory);
  }
  return 0;
}

}  // namespace nacl_io_web
