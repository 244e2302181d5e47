/*
 * Implements a descriptor layer that maps paths and file descriptors onto four namespaces: HTML5
 * file systems reached through the Opfs calls, the in-memory /tmp tree, a few /dev devices, and
 * synthetic listed directories such as / and /dev. A path goes through Locate, which makes it
 * absolute against the working directory or a directory descriptor, normalises it and lets
 * Classify pick the namespace; each public call then switches on that space. Opened entries become
 * shared OpenFile objects held by descriptor slots in the single Layer, whose mutex guards the
 * table, the working directory and the mounts. Each OpenFile's own mutex guards its position and
 * listing. Mount fails with -ENOSYS until InitLayer has run.
 */
#include "nacl_io/web/vfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nacl_io/ioctl.h"
#include "nacl_io/path_parts.h"
#include "nacl_io/web/opfs.h"
#include "nacl_io/web/terminal.h"
#include "nacl_io/web/tmp_files.h"

namespace nacl_io_web {

namespace {

// What a descriptor refers to; the kind picks the read, write, seek and stat path. Reads from
// kStdin and kTerminal find end of file at once.
enum class NodeKind {
  kOpfsFile,
  kOpfsDirectory,
  kTmpFile,
  kTmpDirectory,
  kListedDirectory,  // "/", "/dev" and the directories above mount points
  kTerminal,
  kNull,
  kStdin,
  kRandom,
  kConsoleOut,
  kConsoleError,
};

bool IsDirectory(NodeKind kind) {
  return kind == NodeKind::kOpfsDirectory || kind == NodeKind::kTmpDirectory ||
         kind == NodeKind::kListedDirectory;
}

// One cached directory entry, as Getdents hands it out.
struct Listing {
  std::string name;
  unsigned char type;  // DT_*
};

unsigned char TypeOfEntry(bool directory) { return directory ? DT_DIR : DT_REG; }

// An open file description, shared by the descriptors dup'ed from one open.
struct OpenFile {
  NodeKind kind;
  int flags = 0;
  std::string path;  // the page path it was opened by
  // Index of the HTML5 file system for HTML5 kinds (0 persistent, 1 temporary, as Mount picks),
  // otherwise -1.
  int fs = -1;
  std::string relative;  // below the mount point
  int32_t file = 0;      // the file worker's id
  // For /tmp kinds: the node, held so its bytes outlive removal or replacement in the tree.
  std::shared_ptr<TmpNode> node;
  // Guards the position and the listing, and keeps the position of one
  // read or write from mixing with another's.
  std::mutex mutex;
  int64_t position = 0;
  std::vector<Listing> listing;

  // The worker's handle is released only when the last descriptor sharing this description lets
  // go, and only for a positive id.
  ~OpenFile() {
    if (kind == NodeKind::kOpfsFile && file > 0) OpfsClose(file);
  }
  // Read-only and read-write opens can read; O_PATH descriptors can neither read nor write.
  bool readable() const { return (flags & O_ACCMODE) != O_WRONLY && !(flags & O_PATH); }
  bool writable() const {
    return ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR) && !(flags & O_PATH);
  }
};

using FilePtr = std::shared_ptr<OpenFile>;

// close_on_exec belongs to the descriptor, so dup'ed descriptors keep their own while sharing the
// OpenFile.
struct Slot {
  FilePtr file;
  bool close_on_exec = false;
};

struct MountPoint {
  std::string point;  // normalised
  int fs;
};

// Descriptors run from 0 to 4095; Install, Fcntl's dup and Dup3 keep within this bound.
const int kMaxFds = 4096;
// Longest path component; Normalize refuses a longer one with -ENAMETOOLONG.
const size_t kMaxName = 255;

struct Layer {
  std::mutex mutex;  // everything below
  bool initialized = false;
  // Indexed by descriptor; an empty file pointer marks a free slot. The table only grows, never
  // shrinks.
  std::vector<Slot> fds;
  std::string cwd = "/";
  // Mount points in the order they were first mounted; Classify picks the longest match, not the
  // first.
  std::vector<MountPoint> mounts;
};

FilePtr NewFile(NodeKind kind, int flags, const std::string& path) {
  auto file = std::make_shared<OpenFile>();
  file->kind = kind;
  file->flags = flags;
  file->path = path;
  return file;
}

// Never freed: file calls may come after static destructors ran.
Layer& TheLayer() {
  // The lambda runs once, so descriptors 0, 1 and 2 exist before any call needs the layer.
  static Layer* layer = [] {
    Layer* made = new Layer();
    // Until the module points them elsewhere: input ends at once, output
    // reaches the console.
    made->fds.resize(3);
    made->fds[0].file = NewFile(NodeKind::kStdin, O_RDONLY, "/dev/stdin");
    made->fds[1].file = NewFile(NodeKind::kConsoleOut, O_WRONLY, "");
    made->fds[2].file = NewFile(NodeKind::kConsoleError, O_WRONLY, "");
    return made;
  }();
  return *layer;
}

// Returns a copy of the shared pointer, so the file stays alive for the caller even if another
// thread closes the descriptor meanwhile.
FilePtr Get(int fd) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  if (fd < 0 || fd >= static_cast<int>(layer.fds.size())) return nullptr;
  return layer.fds[fd].file;
}

// Installs |file| at the lowest free descriptor >= |lowest|.
int Install(FilePtr file, int lowest, bool close_on_exec) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  // Scans for the lowest free slot, growing the table one slot at a time: with 0 to 2 in use and
  // lowest 0, the result is 3.
  for (int fd = lowest; fd < kMaxFds; ++fd) {
    if (fd >= static_cast<int>(layer.fds.size())) layer.fds.resize(fd + 1);
    if (!layer.fds[fd].file) {
      layer.fds[fd].file = std::move(file);
      layer.fds[fd].close_on_exec = close_on_exec;
      return fd;
    }
  }
  return -EMFILE;
}

// ---- Paths ----

struct Device {
  const char* name;
  NodeKind kind;
};
// Names under /dev; both random names give the same kind.
const Device kDevices[] = {{"tty", NodeKind::kTerminal},
                           {"null", NodeKind::kNull},
                           {"stdin", NodeKind::kStdin},
                           {"urandom", NodeKind::kRandom},
                           {"random", NodeKind::kRandom}};

// A normalised path and the namespace it falls in; space decides which of the other fields are
// set.
struct Location {
  enum Space { kNowhere, kListed, kDevice, kTmp, kOpfs } space = kNowhere;
  std::string path;  // absolute, normalised
  bool trailing_slash = false;
  int fs = -1;
  std::string relative;               // kOpfs
  std::vector<std::string> tmp;       // kTmp: the parts below "/tmp"
  NodeKind device = NodeKind::kNull;  // kDevice
};

// Empty parts from repeated slashes are dropped by SplitParts, as Normalize relies on.
std::vector<std::string> Split(const std::string& path) {
  return nacl_io_paths::SplitParts(path, '/');
}

std::string Join(const std::vector<std::string>& parts, size_t from = 0) {
  std::string path;
  for (size_t i = from; i < parts.size(); ++i) path += "/" + parts[i];
  return path;
}

// Whether path is point or lies below it at a component boundary: /a/b is under /a, /ab is not,
// and every absolute path is under /.
bool Under(const std::string& path, const std::string& point) {
  return path == point || (point == "/" && path[0] == '/') ||
         (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
          path[point.size()] == '/');
}

// Resolves "." and ".." by name: ".." above "/" stays at "/".
int Normalize(const std::string& path, std::vector<std::string>* parts) {
  // ".." is applied by name before any lookup: /a/../b becomes /b even if /a does not exist.
  parts->clear();
  for (auto& part : Split(path)) {
    if (part.size() > kMaxName) return -ENAMETOOLONG;
    if (part == ".") continue;
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
      continue;
    }
    parts->push_back(std::move(part));
  }
  return 0;
}

// Lock held.
void Classify(const Layer& layer, const std::vector<std::string>& parts, Location* out) {
  // Order of precedence: the longest matching mount point, then /tmp, then the named devices, then
  // / and /dev, then any directory above a mount point; anything else is kNowhere. A mount at /tmp
  // thus hides the in-memory tree.
  std::string path = parts.empty() ? "/" : Join(parts);
  out->path = path;
  const MountPoint* best = nullptr;
  for (const auto& mount : layer.mounts) {
    if (Under(path, mount.point) && (!best || mount.point.size() > best->point.size())) {
      best = &mount;
    }
  }
  if (best) {
    out->space = Location::kOpfs;
    out->fs = best->fs;
    // The mount point and its slash are cut off: mount /data with path /data/a/b gives a/b, mount
    // / with /x gives x, and the point itself gives an empty string.
    out->relative = path.size() > best->point.size()
                        ? path.substr(best->point == "/" ? 1 : best->point.size() + 1)
                        : "";
    return;
  }
  if (!parts.empty() && parts[0] == "tmp") {
    out->space = Location::kTmp;
    out->tmp.assign(parts.begin() + 1, parts.end());
    return;
  }
  if (parts.size() == 2 && parts[0] == "dev") {
    for (const auto& device : kDevices) {
      if (parts[1] == device.name) {
        out->space = Location::kDevice;
        out->device = device.kind;
        return;
      }
    }
  }
  if (parts.empty() || (parts.size() == 1 && parts[0] == "dev")) {
    out->space = Location::kListed;
    return;
  }
  // Directories above a mount are made up: with /a/b mounted, /a is listed.
  for (const auto& mount : layer.mounts) {
    if (Under(mount.point, path)) {
      out->space = Location::kListed;
      return;
    }
  }
  out->space = Location::kNowhere;
}

// Relative paths are joined to the working directory or to the path a directory descriptor was
// opened by, then normalised; .. therefore works on names, not on the stored tree.
int Locate(int dirfd, const char* path, Location* out) {
  if (!path) return -EFAULT;
  if (!path[0]) return -ENOENT;
  // A path of PATH_MAX bytes or more is refused before any copy.
  size_t length = strnlen(path, PATH_MAX);
  if (length >= PATH_MAX) return -ENAMETOOLONG;
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else if (dirfd == AT_FDCWD) {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    full = layer.cwd + "/" + path;
  } else {
    FilePtr base = Get(dirfd);
    if (!base) return -EBADF;
    if (!IsDirectory(base->kind)) return -ENOTDIR;
    full = base->path + "/" + path;
  }
  // The trailing slash is read from the caller's text because normalising drops it; callers use it
  // to demand a directory.
  out->trailing_slash = path[length - 1] == '/';
  std::vector<std::string> parts;
  int result = Normalize(full, &parts);
  if (result < 0) return result;
  // Classify reads the mount table, so it runs under the layer lock, taken afresh here after any
  // working-directory read above.
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Classify(layer, parts, out);
  return 0;
}

// Whether |location| names an entry in a directory of the listed namespace
// (where nothing can be made).
bool InListedDirectory(const Location& location) {
  // The parent is classified the same way; only a listed parent makes the missing entry
  // uncreatable.
  std::vector<std::string> parts = Split(location.path);
  if (parts.empty()) return true;
  parts.pop_back();
  Location parent;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  Classify(layer, parts, &parent);
  return parent.space == Location::kListed;
}

// What a listed directory holds.
std::vector<Listing> ListedEntries(const std::string& path) {
  // /dev lists the device names as character devices; / starts with dev and tmp. Every listed
  // directory then gains, once each, the first component below it of each mount point under it:
  // with /a/b and /a/c mounted, / lists dev, tmp, a.
  std::vector<Listing> entries;
  if (path == "/dev") {
    for (const auto& device : kDevices) entries.push_back({device.name, DT_CHR});
    return entries;
  }
  if (path == "/") {
    entries.push_back({"dev", DT_DIR});
    entries.push_back({"tmp", DT_DIR});
  }
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  std::string prefix = path == "/" ? "/" : path + "/";
  for (const auto& mount : layer.mounts) {
    if (mount.point.size() <= prefix.size() || mount.point.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::string name = mount.point.substr(prefix.size());
    name = name.substr(0, name.find('/'));
    bool seen = false;
    for (const auto& entry : entries) seen |= entry.name == name;
    if (!seen) entries.push_back({name, DT_DIR});
  }
  return entries;
}

// ---- Attributes ----

uint64_t HashPath(const std::string& text) {
  // Gives a stable number per path, used as inode where no real one exists; the final |1 makes it
  // odd, so never zero.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash | 1;
}

// Builds a stat record with all three times set to the one modification time; st_blocks counts
// 512-byte units rounded up, so size 1000 gives 2.
void Fill(struct stat* out, mode_t mode, int64_t size, int64_t mtime_ms, dev_t dev,
          uint64_t inode) {
  memset(out, 0, sizeof(*out));
  out->st_dev = dev;
  out->st_ino = static_cast<ino_t>(inode);
  out->__st_ino_truncated = static_cast<long>(inode);
  out->st_mode = mode;
  out->st_nlink = S_ISDIR(mode) ? 2 : 1;
  out->st_size = size;
  out->st_blksize = 4096;
  out->st_blocks = (size + 511) / 512;
  out->st_atim.tv_sec = out->st_mtim.tv_sec = out->st_ctim.tv_sec = mtime_ms / 1000;
  out->st_atim.tv_nsec = out->st_mtim.tv_nsec = out->st_ctim.tv_nsec = (mtime_ms % 1000) * 1000000;
  if (S_ISCHR(mode)) out->st_rdev = 1;
}

// Device numbers: the HTML5 file systems use fs plus 1 (1 or 2), /tmp uses 3, devices and listed
// directories 4, so each namespace has its own st_dev.
const dev_t kTmpDevice = 3;
const dev_t kOtherDevice = 4;

// The inode is a hash of the path, so a renamed HTML5 entry reports a new inode.
void FillOpfs(struct stat* out, const Location& location, const OpfsInfo& info) {
  Fill(out, info.directory ? (S_IFDIR | 0755) : (S_IFREG | 0644), info.directory ? 4096 : info.size,
       info.mtime_ms, static_cast<dev_t>(location.fs + 1), HashPath(location.path));
}

void FillTmp(struct stat* out, const TmpNode& node) {
  TmpInfo info;
  TmpStat(node, &info);
  Fill(out, info.directory ? (S_IFDIR | 0755) : (S_IFREG | 0644), info.directory ? 4096 : info.size,
       info.mtime_ms, kTmpDevice, info.inode);
}

void FillOther(struct stat* out, bool directory, const std::string& path) {
  Fill(out, directory ? (S_IFDIR | 0755) : (S_IFCHR | 0666), directory ? 4096 : 0, 0, kOtherDevice,
       HashPath(path));
}

// Devices refuse a trailing slash up front; /tmp and HTML5 entries are checked after the stat,
// once their kind is known.
int StatLocation(const Location& location, struct stat* out) {
  switch (location.space) {
    case Location::kNowhere:
      return -ENOENT;
    case Location::kListed:
      FillOther(out, true, location.path);
      return 0;
    case Location::kDevice:
      if (location.trailing_slash) return -ENOTDIR;
      FillOther(out, false, location.path);
      return 0;
    case Location::kTmp: {
      std::shared_ptr<TmpNode> node;
      int result = TmpLookup(location.tmp, &node);
      if (result < 0) return result;
      FillTmp(out, *node);
      break;
    }
    case Location::kOpfs: {
      OpfsInfo info;
      int result = OpfsStat(location.fs, location.relative, &info);
      if (result < 0) return result;
      FillOpfs(out, location, info);
      break;
    }
  }
  if (location.trailing_slash && !S_ISDIR(out->st_mode)) return -ENOTDIR;
  return 0;
}

// ---- Reading and writing ----

int64_t ReadFile(OpenFile* file, void* buffer, size_t length, int64_t offset) {
  // Only file kinds can be read here; Transfer routes every other kind elsewhere first.
  switch (file->kind) {
    case NodeKind::kOpfsFile:
      return OpfsRead(file->file, buffer, length, offset);
    case NodeKind::kTmpFile:
      return TmpRead(file->node.get(), buffer, length, offset);
    default:
      return -EISDIR;
  }
}

int64_t WriteFile(OpenFile* file, const void* buffer, size_t length, int64_t offset, int64_t* end) {
  switch (file->kind) {
    case NodeKind::kOpfsFile:
      return OpfsWrite(file->file, buffer, length, offset, end);
    case NodeKind::kTmpFile:
      return TmpWrite(file->node.get(), buffer, length, offset, end);
    default:
      return -EISDIR;
  }
}

// Non-/tmp kinds are asked of the file worker by id, so only file kinds may come here; a negative
// result is -errno.
int64_t FileSize(OpenFile* file) {
  if (file->kind == NodeKind::kTmpFile) {
    TmpInfo info;
    TmpStat(*file->node, &info);
    return info.size;
  }
  OpfsInfo info;
  int result = OpfsFileStat(file->file, &info);
  return result < 0 ? result : info.size;
}

// The bytes of a vector, as one chunk.
std::string Gather(const struct iovec* vector, int count) {
  std::string chunk;
  for (int i = 0; i < count; ++i) {
    chunk.append(static_cast<const char*>(vector[i].iov_base), vector[i].iov_len);
  }
  return chunk;
}

// /dev/null takes everything and reports it written; an empty write returns 0 without reaching the
// handler or the console.
int64_t WriteDevice(OpenFile* file, const struct iovec* vector, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += vector[i].iov_len;
  if (file->kind == NodeKind::kNull || total == 0) return static_cast<int64_t>(total);
  // One write is one chunk for the page, as the vector was written at once.
  const char* data = count == 1 ? static_cast<const char*>(vector[0].iov_base) : nullptr;
  std::string joined;
  if (!data) {
    joined = Gather(vector, count);
    data = joined.data();
  }
  // Several pieces are joined first so the terminal handler or console sees one chunk for the
  // whole write.
  if (file->kind == NodeKind::kTerminal) return TerminalWrite(data, total);
  if (file->kind == NodeKind::kConsoleOut || file->kind == NodeKind::kConsoleError) {
    return ConsoleWrite(file->kind == NodeKind::kConsoleError, data, total);
  }
  return -EINVAL;
}

// Only the random devices give bytes; every other device reads as end of file.
int64_t ReadDevice(OpenFile* file, const struct iovec* vector, int count) {
  if (file->kind != NodeKind::kRandom) return 0;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    char* at = static_cast<char*>(vector[i].iov_base);
    size_t left = vector[i].iov_len;
    while (left > 0) {
      // Entropy is drawn in pieces of at most 256 bytes, getentropy's limit; a failure after some
      // bytes returns the short count.
      size_t piece = left < 256 ? left : 256;
      if (getentropy(at, piece) != 0) return total > 0 ? total : -EIO;
      at += piece;
      left -= piece;
      total += piece;
    }
  }
  return total;
}

bool IsFile(NodeKind kind) { return kind == NodeKind::kOpfsFile || kind == NodeKind::kTmpFile; }

// Turns open flags into the worker's flag bits; the worker reports whether the entry is a
// directory, which picks the kind. O_PATH and read-only opens never ask for write access, and
// truncation comes only with it.
int OpenOpfs(const Location& location, int flags, FilePtr* out) {
  int32_t opfs_flags = 0;
  if (flags & O_CREAT) opfs_flags |= kOpfsCreate;
  if (flags & O_EXCL) opfs_flags |= kOpfsExclusive;
  if (flags & O_DIRECTORY) opfs_flags |= kOpfsDirectory;
  bool writing = (flags & O_ACCMODE) != O_RDONLY && !(flags & O_PATH);
  if (writing) opfs_flags |= kOpfsWrite;
  if ((flags & O_TRUNC) && writing) opfs_flags |= kOpfsTruncate;
  OpfsInfo info;
  int id = OpfsOpen(location.fs, location.relative, opfs_flags, &info);
  if (id < 0) return id;
  FilePtr file = NewFile(info.directory ? NodeKind::kOpfsDirectory : NodeKind::kOpfsFile, flags,
                         location.path);
  file->fs = location.fs;
  file->relative = location.relative;
  file->file = id;
  *out = std::move(file);
  return 0;
}

// Kind comes from the node found or made, so a directory opened here gets kTmpDirectory.
int OpenTmp(const Location& location, int flags, FilePtr* out) {
  std::shared_ptr<TmpNode> node;
  int result = TmpOpen(location.tmp, flags, &node);
  if (result < 0) return result;
  TmpInfo info;
  TmpStat(*node, &info);
  FilePtr file =
      NewFile(info.directory ? NodeKind::kTmpDirectory : NodeKind::kTmpFile, flags, location.path);
  file->node = std::move(node);
  *out = std::move(file);
  return 0;
}

// Builds the cached listing: . and .. first, then the namespace's entries; kinds other than listed
// and /tmp directories are HTML5 directories.
int LoadListing(OpenFile* file) {
  std::vector<Listing> entries = {{".", DT_DIR}, {"..", DT_DIR}};
  if (file->kind == NodeKind::kListedDirectory) {
    for (auto& entry : ListedEntries(file->path)) entries.push_back(std::move(entry));
  } else if (file->kind == NodeKind::kTmpDirectory) {
    std::vector<std::pair<std::string, bool>> children;
    int result = TmpList(file->node.get(), &children);
    if (result < 0) return result;
    for (auto& child : children) {
      entries.push_back({std::move(child.first), TypeOfEntry(child.second)});
    }
  } else {
    std::vector<OpfsEntry> children;
    int result = OpfsList(file->fs, file->relative, &children);
    if (result < 0) return result;
    for (auto& child : children) {
      entries.push_back({std::move(child.name), TypeOfEntry(child.directory)});
    }
  }
  file->listing = std::move(entries);
  return 0;
}

// Takes a path already normalised by Locate or stored by an open, so Getcwd returns it as is.
int SetCwd(const std::string& path) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  layer.cwd = path;
  return 0;
}

}  // namespace

// Must run before Mount, which otherwise fails with -ENOSYS.
void InitLayer() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  layer.initialized = true;
}

// Only type html5fs with type PERSISTENT or TEMPORARY mounts; source is never read. Remounting an
// existing point swaps its file system in place, while a new point is appended.
int Mount(const char* source, const char* target, const char* type, const char* data) {
  if (!type || strcmp(type, "html5fs") != 0) return -ENODEV;
  Layer& layer = TheLayer();
  {
    std::lock_guard<std::mutex> lock(layer.mutex);
    if (!layer.initialized) return -ENOSYS;
  }
  if (!target || target[0] != '/') return -EINVAL;
  // "type=PERSISTENT,expected_size=1048576": the size is a hint only.
  std::string name = nacl_io_paths::MountTypeOption(data);
  int fs;
  if (name == "PERSISTENT") {
    fs = 0;
  } else if (name == "TEMPORARY") {
    fs = 1;
  } else {
    return -EINVAL;
  }
  // The file worker readies the file system before the table lock is taken, so the lock is never
  // held across that wait.
  int result = OpfsMount(fs);
  // Refused by the page, or no file worker: the browser has no such file
  // system for us.
  if (result < 0) return result == -EAGAIN ? result : -ENODEV;
  std::vector<std::string> parts;
  if ((result = Normalize(target, &parts)) < 0) return result;
  std::string point = parts.empty() ? "/" : Join(parts);
  std::lock_guard<std::mutex> lock(layer.mutex);
  for (auto& mount : layer.mounts) {
    if (mount.point == point) {
      mount.fs = fs;
      return 0;
    }
  }
  layer.mounts.push_back(MountPoint{point, fs});
  return 0;
}

// Opens by namespace: listed directories open only without write access or O_CREAT, devices refuse
// O_DIRECTORY and a trailing slash, and /tmp and HTML5 paths refuse creating with a trailing
// slash.
int Open(int dirfd, const char* path, int flags) {
  Location location;
  int result = Locate(dirfd, path, &location);
  if (result < 0) return result;
  bool writing = (flags & O_ACCMODE) != O_RDONLY && !(flags & O_PATH);
  bool create = (flags & O_CREAT) != 0;
  FilePtr file;
  switch (location.space) {
    case Location::kNowhere:
      // Creating an entry straight inside a listed directory, such as /newfile, is -EACCES since
      // nothing can be made there; otherwise the parent is missing.
      return create && InListedDirectory(location) ? -EACCES : -ENOENT;
    case Location::kListed:
      if (create && (flags & O_EXCL)) return -EEXIST;
      if (writing || create) return -EISDIR;
      file = NewFile(NodeKind::kListedDirectory, flags, location.path);
      break;
    case Location::kDevice:
      if (location.trailing_slash || (flags & O_DIRECTORY)) return -ENOTDIR;
      if (create && (flags & O_EXCL)) return -EEXIST;
      file = NewFile(location.device, flags, location.path);
      break;
    case Location::kTmp:
      if (location.trailing_slash && create) return -EISDIR;
      result = OpenTmp(location, flags, &file);
      break;
    case Location::kOpfs:
      if (location.trailing_slash && create) return -EISDIR;
      result = OpenOpfs(location, flags, &file);
      break;
  }
  if (result < 0) return result;
  // A trailing slash that lands on a plain file is refused after opening; the file is then dropped
  // without a descriptor.
  if (location.trailing_slash && IsFile(file->kind)) return -ENOTDIR;
  // open() always gets the lowest free descriptor.
  return Install(std::move(file), 0, (flags & O_CLOEXEC) != 0);
}

int Close(int fd) {
  FilePtr file;
  {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    if (fd < 0 || fd >= static_cast<int>(layer.fds.size()) || !layer.fds[fd].file) return -EBADF;
    // Moving the pointer out frees the slot for reuse at once, while the object stays alive until
    // this function returns.
    file = std::move(layer.fds[fd].file);
  }
  // The last descriptor of an open file lets the worker close it, outside
  // the table's lock.
  return 0;
}

namespace {

// Declared ahead because Transfer and TransferGathered call each other.
int64_t Transfer(int fd, const struct iovec* vector, int count, int64_t offset, bool writing);

// A vector of small pieces (stdio's buffer beside the caller's bytes) goes
// to the file worker as one piece: one round trip instead of one a piece.
const size_t kGatherLimit = 256 * 1024;

// Writes join the pieces into one buffer; reads fill one buffer of the total size and then hand
// out what arrived in order: pieces of 4 and 8 bytes with 6 read give 4 to the first and 2 to the
// second.
int64_t TransferGathered(int fd, const struct iovec* vector, int count, int64_t offset,
                         bool writing) {
  std::string joined = writing ? Gather(vector, count) : std::string();
  if (!writing) {
    for (int i = 0; i < count; ++i) joined.resize(joined.size() + vector[i].iov_len);
  }
  // Passed as a single piece, so Transfer takes its one-piece path and does not come back here.
  struct iovec one = {&joined[0], joined.size()};
  int64_t moved = Transfer(fd, &one, 1, offset, writing);
  if (moved <= 0 || writing) return moved;
  size_t at = 0;
  for (int i = 0; i < count && at < static_cast<size_t>(moved); ++i) {
    size_t piece = std::min(vector[i].iov_len, static_cast<size_t>(moved) - at);
    memcpy(vector[i].iov_base, joined.data() + at, piece);
    at += piece;
  }
  return moved;
}

int64_t Transfer(int fd, const struct iovec* vector, int count, int64_t offset, bool writing) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  if (writing ? !file->writable() : !file->readable()) return -EBADF;
  if (count < 0) return -EINVAL;
  // Directories refuse reads and writes even when opened readable.
  if (IsDirectory(file->kind)) return -EISDIR;
  if (!IsFile(file->kind)) {
    return writing ? WriteDevice(file.get(), vector, count) : ReadDevice(file.get(), vector, count);
  }
  // Vectors over 256 KiB go piece by piece, avoiding a second copy of that much data.
  if (count > 1) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += vector[i].iov_len;
    if (total <= kGatherLimit) return TransferGathered(fd, vector, count, offset, writing);
  }
  // Holding the file's mutex across the whole vector keeps its pieces together and the shared
  // position consistent between descriptors.
  std::lock_guard<std::mutex> lock(file->mutex);
  // O_APPEND applies only to writes at the current position; a write with an explicit offset goes
  // there.
  bool append = writing && offset < 0 && (file->flags & O_APPEND);
  // An offset of 0 or more is a positioned transfer that leaves the position alone; a negative one
  // uses and advances the shared position.
  int64_t at = offset >= 0 ? offset : file->position;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (vector[i].iov_len == 0) continue;
    int64_t end = at;
    int64_t moved = writing ? WriteFile(file.get(), vector[i].iov_base, vector[i].iov_len,
                                        append ? -1 : at, &end)
                            : ReadFile(file.get(), vector[i].iov_base, vector[i].iov_len, at);
    // An error after some bytes moved ends the loop and returns the partial count; an error before
    // any returns the error.
    if (moved < 0) {
      if (total == 0) return moved;
      break;
    }
    total += moved;
    // Writes take the end the file reports, which for an append is the size after the write, not
    // the old position.
    at = writing ? end : at + moved;
    // A short transfer ends the vector, as at end of file during a read.
    if (static_cast<size_t>(moved) < vector[i].iov_len) break;
  }
  if (offset < 0) file->position = at;
  return total;
}

}  // namespace

int64_t ReadV(int fd, const struct iovec* vector, int count, int64_t offset) {
  return Transfer(fd, vector, count, offset, false);
}

int64_t WriteV(int fd, const struct iovec* vector, int count, int64_t offset) {
  return Transfer(fd, vector, count, offset, true);
}

// Stream kinds can't seek; null and random accept any seek and report 0. SEEK_END works only on
// files, while directories accept SEEK_SET and SEEK_CUR, whose position Getdents reads as an entry
// index.
int64_t Seek(int fd, int64_t offset, int whence) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  if (file->kind == NodeKind::kTerminal || file->kind == NodeKind::kStdin ||
      file->kind == NodeKind::kConsoleOut || file->kind == NodeKind::kConsoleError) {
    return -ESPIPE;
  }
  if (file->kind == NodeKind::kNull || file->kind == NodeKind::kRandom) return 0;
  std::lock_guard<std::mutex> lock(file->mutex);
  int64_t base;
  if (whence == SEEK_SET) {
    base = 0;
  } else if (whence == SEEK_CUR) {
    base = file->position;
  } else if (whence == SEEK_END && IsFile(file->kind)) {
    base = FileSize(file.get());
    if (base < 0) return base;
  } else {
    return -EINVAL;
  }
  // Refuses a result past INT64_MAX or below zero: base 10 with offset -11 gives -EINVAL.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -EINVAL;
  file->position = base + offset;
  return file->position;
}

int Fstat(int fd, struct stat* out) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  switch (file->kind) {
    case NodeKind::kOpfsFile: {
      OpfsInfo info;
      int result = OpfsFileStat(file->file, &info);
      if (result < 0) return result;
      Location location;
      location.fs = file->fs;
      location.path = file->path;
      FillOpfs(out, location, info);
      return 0;
    }
    case NodeKind::kOpfsDirectory: {
      // An HTML5 directory needs no call to the worker; its size and time come out as 4096 and 0.
      OpfsInfo info;
      info.directory = true;
      Location location;
      location.fs = file->fs;
      location.path = file->path;
      FillOpfs(out, location, info);
      return 0;
    }
    case NodeKind::kTmpFile:
    case NodeKind::kTmpDirectory:
      FillTmp(out, *file->node);
      return 0;
    case NodeKind::kListedDirectory:
      FillOther(out, true, file->path);
      return 0;
    default:
      FillOther(out, false, file->path);
      return 0;
  }
}

int Stat(int dirfd, const char* path, struct stat* out, int flags) {
  // AT_EMPTY_PATH with an empty path stats the descriptor itself.
  if ((flags & AT_EMPTY_PATH) && path && !path[0]) return Fstat(dirfd, out);
  Location location;
  int result = Locate(dirfd, path, &location);
  if (result < 0) return result;
  return StatLocation(location, out);
}

// Every mode needs the entry to exist; W_OK fails only on listed directories and X_OK is granted
// to directories only.
int Access(int dirfd, const char* path, int mode) {
  if (mode & ~(R_OK | W_OK | X_OK)) return -EINVAL;
  Location location;
  int result = Locate(dirfd, path, &location);
  if (result < 0) return result;
  struct stat info;
  if ((result = StatLocation(location, &info)) < 0) return result;
  if ((mode & W_OK) && location.space == Location::kListed) return -EACCES;
  if ((mode & X_OK) && !S_ISDIR(info.st_mode)) return -EACCES;
  return 0;
}

int Unlink(int dirfd, const char* path, int flags) {
  // AT_REMOVEDIR picks rmdir rules; listed directories and mount points themselves are busy to
  // rmdir and directories to unlink.
  bool directory = (flags & AT_REMOVEDIR) != 0;
  Location location;
  int result = Locate(dirfd, path, &location);
  if (result < 0) return result;
  switch (location.space) {
    case Location::kNowhere:
      return -ENOENT;
    case Location::kListed:
      return directory ? -EBUSY : -EISDIR;
    case Location::kDevice:
      return directory ? -ENOTDIR : -EACCES;
    case Location::kTmp:
      if (location.trailing_slash && !directory) return -ENOTDIR;
      return TmpRemove(location.tmp, directory);
    case Location::kOpfs:
      if (location.relative.empty()) return directory ? -EBUSY : -EISDIR;
      if (!directory) {
        // Unlink with a trailing slash: the stat reports -ENOTDIR for a file or the lookup error
        // for a missing entry, and a directory gives -EISDIR.
        if (location.trailing_slash) {
          struct stat info;
          result = StatLocation(location, &info);
          return result < 0 ? result : -EISDIR;
        }
        return OpfsUnlink(location.fs, location.relative);
      }
      return OpfsRmdir(location.fs, location.relative);
  }
  return -ENOENT;
}

int Mkdir(int dirfd, const char* path) {
  Location location;
  int result = Locate(dirfd, path, &location);
  if (result < 0) return result;
  // Listed directories, devices and mount points already exist, so mkdir there reports -EEXIST.
  switch (location.space) {
    case Location::kNowhere:
      return InListedDirectory(location) ? -EACCES : -ENOENT;
    case Location::kListed:
    case Location::kDevice:
      return -EEXIST;
    case Location::kTmp:
      return TmpMkdir(location.tmp);
    case Location::kOpfs:
      if (location.relative.empty()) return -EEXIST;
      return OpfsMkdir(location.fs, location.relative);
  }
  return -ENOENT;
}

int Rename(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path) {
  Location from, to;
  int result = Locate(old_dirfd, old_path, &from);
  if (result < 0) return result;
  if ((result = Locate(new_dirfd, new_path, &to)) < 0) return result;
  if (from.space == Location::kNowhere) return -ENOENT;
  // Between namespaces, a destination whose parent is missing gives -ENOENT and anything else
  // -EXDEV.
  if (from.space != to.space) {
    // Only the two HTML5 file systems share their storage.
    return to.space == Location::kNowhere && !InListedDirectory(to) ? -ENOENT : -EXDEV;
  }
  switch (from.space) {
    case Location::kTmp:
      // The root of either namespace can't be moved or replaced.
      if (from.tmp.empty() || to.tmp.empty()) return -EBUSY;
      return TmpRename(from.tmp, to.tmp);
    case Location::kOpfs:
      if (from.relative.empty() || to.relative.empty()) return -EBUSY;
      // The two HTML5 file systems share one space here, so a rename may go from one fs to the
      // other.
      return OpfsRename(from.fs, from.relative, to.fs, to.relative);
    default:
      return -EBUSY;
  }
}

int Ftruncate(int fd, int64_t size) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  // Needs a file opened for writing and a size of 0 or more.
  if (size < 0 || !file->writable() || !IsFile(file->kind)) return -EINVAL;
  if (file->kind == NodeKind::kTmpFile) return TmpTruncate(file->node.get(), size);
  return OpfsTruncate(file->file, size);
}

// Relative paths resolve against the working directory; no open descriptor or write access is
// needed.
int Truncate(const char* path, int64_t size) {
  if (size < 0) return -EINVAL;
  Location location;
  int result = Locate(AT_FDCWD, path, &location);
  if (result < 0) return result;
  switch (location.space) {
    case Location::kTmp: {
      std::shared_ptr<TmpNode> node;
      if ((result = TmpLookup(location.tmp, &node)) < 0) return result;
      return TmpTruncate(node.get(), size);
    }
    case Location::kOpfs:
      if (location.relative.empty()) return -EISDIR;
      return OpfsTruncatePath(location.fs, location.relative, size);
    case Location::kListed:
      return -EISDIR;
    case Location::kDevice:
      return -EINVAL;
    default:
      return -ENOENT;
  }
}

// Mode 1 keeps the size and does nothing; mode 0 only grows the file to offset plus length, never
// shrinks it: size 100, offset 50, length 100 gives 150.
int Fallocate(int fd, int mode, int64_t offset, int64_t length) {
  const int kKeepSize = 1;
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  if (offset < 0 || length <= 0) return -EINVAL;
  if (!file->writable()) return -EBADF;
  if (!IsFile(file->kind)) return -ENODEV;
  if (mode == kKeepSize) return 0;
  if (mode != 0) return -EOPNOTSUPP;
  std::lock_guard<std::mutex> lock(file->mutex);
  int64_t size = FileSize(file.get());
  if (size < 0) return static_cast<int>(size);
  if (offset + length <= size) return 0;
  if (file->kind == NodeKind::kTmpFile) return TmpTruncate(file->node.get(), offset + length);
  return OpfsTruncate(file->file, offset + length);
}

// Only HTML5 files have anything to flush; every other kind succeeds at once.
int Fsync(int fd) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  if (file->kind == NodeKind::kOpfsFile) return OpfsFlush(file->file);
  return 0;
}

// position counts entries, not bytes, and each record's d_off is the index of the next entry, so
// seeking to a d_off resumes there.
int Getdents(int fd, void* buffer, size_t size) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  if (!IsDirectory(file->kind)) return -ENOTDIR;
  std::lock_guard<std::mutex> lock(file->mutex);
  // A directory read from its start (or after a rewind) is listed afresh.
  if (file->position == 0 || file->listing.empty()) {
    int result = LoadListing(file.get());
    if (result < 0) return result;
  }
  char* out = static_cast<char*>(buffer);
  size_t used = 0;
  while (file->position < static_cast<int64_t>(file->listing.size())) {
    const Listing& entry = file->listing[file->position];
    size_t length = offsetof(struct dirent, d_name) + entry.name.size() + 1;
    // The record length is rounded up to dirent's alignment: 23 bytes with alignment 8 become 24.
    length = (length + alignof(struct dirent) - 1) & ~(alignof(struct dirent) - 1);
    if (used + length > size) {
      // A buffer too small for even one entry is -EINVAL; otherwise the entries that fit are
      // returned and the rest wait.
      if (used == 0) return -EINVAL;
      break;
    }
    struct dirent* record = reinterpret_cast<struct dirent*>(out + used);
    // The inode is a hash of the entry's full path, so it matches what Stat on that path gives for
    // listed entries and HTML5 files.
    record->d_ino = HashPath(file->path == "/" ? "/" + entry.name : file->path + "/" + entry.name);
    record->d_off = file->position + 1;
    record->d_reclen = static_cast<unsigned short>(length);
    record->d_type = entry.type;
    memcpy(record->d_name, entry.name.c_str(), entry.name.size() + 1);
    used += length;
    ++file->position;
  }
  return static_cast<int>(used);
}

// Descriptor flags live in the slot while status flags live in the shared OpenFile, so F_SETFL
// reaches every dup. Lock requests always succeed.
int Fcntl(int fd, int command, intptr_t argument) {
  Layer& layer = TheLayer();
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  switch (command) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
      if (argument < 0 || argument >= kMaxFds) return -EINVAL;
      return Install(file, static_cast<int>(argument), command == F_DUPFD_CLOEXEC);
    }
    case F_GETFD: {
      std::lock_guard<std::mutex> lock(layer.mutex);
      return fd < static_cast<int>(layer.fds.size()) && layer.fds[fd].close_on_exec ? FD_CLOEXEC
                                                                                    : 0;
    }
    case F_SETFD: {
      std::lock_guard<std::mutex> lock(layer.mutex);
      if (fd < static_cast<int>(layer.fds.size()) && layer.fds[fd].file) {
        layer.fds[fd].close_on_exec = (argument & FD_CLOEXEC) != 0;
      }
      return 0;
    }
    case F_GETFL: {
      std::lock_guard<std::mutex> lock(file->mutex);
      // Open-time-only flags are hidden; the access mode and O_APPEND stay visible.
      return file->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_CLOEXEC);
    }
    case F_SETFL: {
      // Only these may change; the access mode is fixed at open.
      const int changeable = O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT | O_NOATIME;
      std::lock_guard<std::mutex> lock(file->mutex);
      file->flags = (file->flags & ~changeable) | (static_cast<int>(argument) & changeable);
      return 0;
    }
    case F_GETLK: {
      // One process: no other holds a lock.
      struct flock* lock = reinterpret_cast<struct flock*>(argument);
      if (!lock) return -EFAULT;
      lock->l_type = F_UNLCK;
      return 0;
    }
    case F_SETLK:
    case F_SETLKW:
      return 0;
    default:
      return -EINVAL;
  }
}

int Dup(int fd, int lowest) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  // The copy shares the OpenFile and so its position and status flags, but starts without
  // close-on-exec.
  return Install(std::move(file), lowest, false);
}

// The target is replaced under the table lock, so no other call can take it in between; fd equal
// to target is refused.
int Dup3(int fd, int target, int flags) {
  if (fd == target) return -EINVAL;
  if (target < 0 || target >= kMaxFds) return -EBADF;
  FilePtr replaced;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  if (fd < 0 || fd >= static_cast<int>(layer.fds.size()) || !layer.fds[fd].file) return -EBADF;
  if (target >= static_cast<int>(layer.fds.size())) layer.fds.resize(target + 1);
  // Closed after the lock is let go (declared first, destroyed last).
  replaced = std::move(layer.fds[target].file);
  layer.fds[target].file = layer.fds[fd].file;
  layer.fds[target].close_on_exec = (flags & O_CLOEXEC) != 0;
  return target;
}

int Ioctl(int fd, unsigned long request, void* argument) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  // Only the terminal accepts TIOCNACLOUTPUT; a null argument removes the handler.
  if (request == TIOCNACLOUTPUT && file->kind == NodeKind::kTerminal) {
    SetTerminalHandler(static_cast<const tioc_nacl_output*>(argument));
    return 0;
  }
  return -ENOTTY;
}

int Getcwd(char* out, size_t size) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> lock(layer.mutex);
  if (size == 0) return -EINVAL;
  // Returns the length including the terminator, or -ERANGE when out can't hold it.
  if (layer.cwd.size() + 1 > size) return -ERANGE;
  memcpy(out, layer.cwd.c_str(), layer.cwd.size() + 1);
  return static_cast<int>(layer.cwd.size() + 1);
}

int Chdir(const char* path) {
  Location location;
  int result = Locate(AT_FDCWD, path, &location);
  if (result < 0) return result;
  struct stat info;
  // The target must exist and be a directory; only its normalised path is kept, not an open
  // handle.
  if ((result = StatLocation(location, &info)) < 0) return result;
  if (!S_ISDIR(info.st_mode)) return -ENOTDIR;
  return SetCwd(location.path);
}

int Fchdir(int fd) {
  FilePtr file = Get(fd);
  if (!file) return -EBADF;
  if (!IsDirectory(file->kind)) return -ENOTDIR;
  return SetCwd(file->path);
}

// No symbolic links exist: an existing path is -EINVAL, otherwise its stat error.
int Readlink(int dirfd, const char* path) {
  struct stat info;
  int result = Stat(dirfd, path, &info, 0);
  return result < 0 ? result : -EINVAL;
}

int CheckFd(int fd) { return Get(fd) ? 0 : -EBADF; }

// Terminals, null, random, stdin and console descriptors all count as devices.
FdType TypeOf(int fd) {
  FilePtr file = Get(fd);
  if (!file) return FdType::kNone;
  if (IsFile(file->kind)) return FdType::kFile;
  if (IsDirectory(file->kind)) return FdType::kDirectory;
  return FdType::kDevice;
}

}  // namespace nacl_io_web
