// The web file layer, as the modules' libraries use it: C library calls on
// module threads reach the page's file worker and the Origin Private File
// System. Run by file_layer_test_page.mjs, one group per module
// instantiation (argv[1]); the page sets up each group's file systems
// (quotas, refusals, files put there before) and checks what they hold after.

#include <dirent.h>
#include <emscripten/emscripten.h>
#include <emscripten/heap.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mini_test.h"
#include "nacl_io/ioctl.h"
#include "nacl_io/nacl_io.h"

namespace {

// Results of the mounts that main makes before a group runs. They stay -1 in the "uninitialized"
// group, which makes no mounts.
int persistent_mount = -1;
// errno as it was right after the persistent mount, before the temporary mount could change it;
// the "refused" group expects ENODEV.
int persistent_mount_errno = 0;
int temporary_mount = -1;

// Byte |offset| of a test file: no run of it repeats soon.
unsigned char Pattern(uint64_t offset, unsigned seed = 1) {
  // Every byte depends on offset+seed*7919 and is taken from the top 8 bits of a 64-bit product,
  // so a shifted, swapped or zeroed region fails the check. Files written with different seeds
  // hold different bytes.
  uint64_t x = (offset + seed * 7919) * 0x9E3779B97F4A7C15ull;
  return static_cast<unsigned char>(x >> 56);
}

std::string ReadAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  // On failure it returns the error text in angle brackets, which no test file holds, so a
  // comparison fails and shows the error.
  if (fd < 0) return "<" + std::string(strerror(errno)) + ">";
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  close(fd);
  return text;
}

bool Put(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure; close is checked too, so an error reported on close also
  // fails.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

std::set<std::string> Names(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  // A failed opendir gives a one-element set with the error text, which differs from any real
  // listing.
  if (!dir) return {"<" + std::string(strerror(errno)) + ">"};
  while (struct dirent* entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  return names;
}

int64_t SizeOf(const std::string& path) {
  struct stat info;
  // -1 marks a path that stat cannot reach.
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Bytes of the regular files under |path|.
int64_t Usage(const std::string& path) {
  // Directories add the sizes of what they hold, not their own size. An entry that vanishes
  // between readdir and stat is skipped.
  int64_t total = 0;
  for (const auto& name : Names(path)) {
    if (name == "." || name == "..") continue;
    struct stat info;
    std::string child = path + "/" + name;
    if (stat(child.c_str(), &info) != 0) continue;
    total += S_ISDIR(info.st_mode) ? Usage(child) : info.st_size;
  }
  return total;
}

// Writes |size| pattern bytes in pieces of |piece|; true when all went.
bool WritePattern(int fd, uint64_t size, size_t piece, unsigned seed) {
  std::vector<unsigned char> buffer(piece);
  for (uint64_t at = 0; at < size; at += piece) {
    // The last piece is shorter: with size 10 and piece 4, the writes are 4, 4 and 2.
    size_t count = size - at < piece ? size - at : piece;
    // Bytes follow the absolute offset, so a file written in one piece size can be checked in
    // another.
    for (size_t i = 0; i < count; ++i) buffer[i] = Pattern(at + i, seed);
    if (write(fd, buffer.data(), count) != static_cast<ssize_t>(count)) return false;
  }
  return true;
}

// The first offset whose byte differs from the pattern (|size| when none),
// reading in pieces of |piece|.
uint64_t CheckPattern(int fd, uint64_t size, size_t piece, unsigned seed) {
  std::vector<unsigned char> buffer(piece);
  uint64_t at = 0;
  while (at < size) {
    ssize_t got = read(fd, buffer.data(), piece);
    // An early end or a read error returns the offset reached so far.
    if (got <= 0) return at;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != Pattern(at + i, seed)) return at + i;
    }
    at += got;
  }
  char extra;
  // After size bytes, one more read must find the end; an extra byte returns size+1, so a file
  // that is too long fails too.
  return read(fd, &extra, 1) == 0 ? at : at + 1;
}

// ---- basic: everything with both file systems mounted, no quota ----

WEB_TEST(basic, PathCallsReachTheFileSystem) {
  // main mounted both file systems for this group.
  EXPECT_EQ(0, persistent_mount);
  EXPECT_EQ(0, temporary_mount);
  FILE* file = fopen("/html5_persistent/notes.txt", "w");
  ASSERT_TRUE(file);
  fputs("hello", file);
  EXPECT_EQ(0, fclose(file));
  EXPECT_EQ("hello", ReadAll("/html5_persistent/notes.txt"));

  struct stat info;
  EXPECT_EQ(0, stat("/html5_persistent/notes.txt", &info));
  EXPECT_EQ(5, info.st_size);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0, lstat("/html5_persistent/notes.txt", &info));
  EXPECT_EQ(0, access("/html5_persistent/notes.txt", R_OK | W_OK));
  EXPECT_EQ(0, mkdir("/html5_persistent/dir", 0755));
  EXPECT_ERRNO(EEXIST, mkdir("/html5_persistent/dir", 0755));
  EXPECT_EQ(0, rename("/html5_persistent/notes.txt", "/html5_persistent/dir/moved.txt"));
  EXPECT_EQ("hello", ReadAll("/html5_persistent/dir/moved.txt"));
  EXPECT_ERRNO(ENOENT, access("/html5_persistent/notes.txt", F_OK));

  int fd = open("/html5_persistent/dir/raw.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(3, write(fd, "abc", 3));
  // A descriptor opened write-only cannot read.
  EXPECT_ERRNO(EBADF, read(fd, &info, 1));
  close(fd);
  fd = openat(AT_FDCWD, "/html5_persistent/dir/raw.bin", O_RDONLY);
  ASSERT_TRUE(fd >= 0);
  char text[4] = {};
  EXPECT_EQ(3, read(fd, text, 3));
  EXPECT_ERRNO(EBADF, write(fd, "x", 1));
  close(fd);
  EXPECT_EQ(std::string("abc"), std::string(text));

  EXPECT_EQ((std::set<std::string>{".", "..", "moved.txt", "raw.bin"}),
            Names("/html5_persistent/dir"));
  EXPECT_EQ(0, truncate("/html5_persistent/dir/raw.bin", 1));
  EXPECT_EQ("a", ReadAll("/html5_persistent/dir/raw.bin"));
  EXPECT_EQ(0, unlink("/html5_persistent/dir/raw.bin"));
  EXPECT_EQ(0, remove("/html5_persistent/dir/moved.txt"));
  EXPECT_EQ(0, rmdir("/html5_persistent/dir"));
  EXPECT_ERRNO(ENOENT, access("/html5_persistent/dir", F_OK));

  // Temporary names under a mount, as the libraries make them.
  char name[] = "/html5_persistent/tmpXXXXXX.gif";
  // The suffix length 4 keeps ".gif" and replaces only the six X characters.
  fd = mkstemps(name, 4);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(0, close(fd));
  // O_EXCL refuses the name that mkstemps just created.
  EXPECT_ERRNO(EEXIST, open(name, O_WRONLY | O_CREAT | O_EXCL, 0644));
  EXPECT_EQ(0, unlink(name));

  // The temporary file system is another one.
  EXPECT_TRUE(Put("/html5_temporary/t.txt", "t"));
  EXPECT_EQ(0, access("/html5_temporary/t.txt", F_OK));
  EXPECT_ERRNO(ENOENT, access("/html5_persistent/t.txt", F_OK));
  errno = 0;
  EXPECT_TRUE(fopen("/html5_persistent/missing.webm", "rb") == nullptr);
  EXPECT_EQ(ENOENT, errno);
  // Standard C++ streams go through the same calls.
  { std::ofstream("/html5_persistent/stream.txt") << "streamed " << 42; }
  std::ifstream in("/html5_persistent/stream.txt");
  std::string word;
  int number = 0;
  in >> word >> number;
  EXPECT_EQ("streamed", word);
  EXPECT_EQ(42, number);
}

WEB_TEST(basic, PathsAreResolvedAndMountsCannotBeLeft) {
  ASSERT_TRUE(mkdir("/html5_persistent/a", 0755) == 0);
  EXPECT_TRUE(Put("/html5_persistent/b", "b"));
  // "." and "a/.." are resolved in the mounted tree, so this opens /html5_persistent/b.
  EXPECT_EQ("b", ReadAll("//html5_persistent/./a/../b"));
  // ".." can leave the mount and enter it again.
  EXPECT_EQ("b", ReadAll("/html5_persistent/a/../../html5_persistent/b"));
  // ".." above a mount point leads into the module's own namespace, where
  // nothing else exists.
  EXPECT_ERRNO(ENOENT, open("/html5_persistent/../../etc/passwd", O_RDONLY));
  // ".." from one mount leads into the other mount.
  EXPECT_TRUE(Put("/html5_persistent/../html5_temporary/x", "x"));
  EXPECT_EQ("x", ReadAll("/html5_temporary/x"));
  // A name that only begins with the mount name is not the mount.
  EXPECT_ERRNO(ENOENT, open("/html5_persistentX/b", O_RDONLY));
  // A trailing slash, or a path component below a regular file, needs a directory, hence ENOTDIR.
  EXPECT_ERRNO(ENOTDIR, open("/html5_persistent/b/", O_RDONLY));
  EXPECT_ERRNO(ENOTDIR, open("/html5_persistent/b/c", O_RDONLY));

  // Relative to a directory descriptor of the mount.
  int dir = open("/html5_persistent/a", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir >= 0);
  EXPECT_TRUE(Put("/html5_persistent/f", "inside"));
  // "../f" is taken from the directory descriptor of /html5_persistent/a, which gives
  // /html5_persistent/f.
  int fd = openat(dir, "../f", O_RDONLY);
  char text[8] = {};
  EXPECT_EQ(6, read(fd, text, sizeof(text)));
  close(fd);
  EXPECT_EQ(std::string("inside"), std::string(text));
  // However many "..", the walk stops at the root, where etc does not exist.
  EXPECT_ERRNO(ENOENT, openat(dir, "../../../../../../etc/passwd", O_RDONLY));
  EXPECT_EQ(0, mkdirat(dir, "sub", 0755));
  struct stat info;
  EXPECT_EQ(0, stat("/html5_persistent/a/sub", &info));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The file's descriptor is stored in fd within the call, so it is closed on the next line; a
  // regular file cannot serve as the base of openat.
  EXPECT_ERRNO(ENOTDIR, openat(fd = open("/html5_persistent/f", O_RDONLY), "x", O_RDONLY));
  close(fd);
  // 999 is not an open descriptor.
  EXPECT_ERRNO(EBADF, openat(999, "x", O_RDONLY));
  close(dir);

  // Relative to a working directory in the mount.
  char cwd[PATH_MAX];
  ASSERT_TRUE(chdir("/html5_persistent/a") == 0);
  // getcwd reports the mount path, as the module sees it.
  EXPECT_EQ(std::string("/html5_persistent/a"), std::string(getcwd(cwd, sizeof(cwd))));
  EXPECT_EQ("inside", ReadAll("../f"));
  EXPECT_ERRNO(ENOENT, access("../../../../../../etc/passwd", F_OK));
  EXPECT_ERRNO(ENOTDIR, chdir("/html5_persistent/f"));
  errno = 0;
  // Four bytes cannot hold the path, so getcwd fails with ERANGE.
  EXPECT_TRUE(getcwd(cwd, 4) == nullptr);
  EXPECT_EQ(ERANGE, errno);
  // Going back to "/" keeps relative paths in later tests from starting in this mount.
  ASSERT_TRUE(chdir("/") == 0);
  EXPECT_EQ(std::string("/"), std::string(getcwd(cwd, sizeof(cwd))));

  // realpath resolves "sub/../.." to the file and allocates the result, which is freed after the
  // check.
  char* real = realpath("/html5_persistent/a/sub/../../f", nullptr);
  EXPECT_EQ(std::string("/html5_persistent/f"), std::string(real ? real : ""));
  free(real);
  errno = 0;
  EXPECT_TRUE(realpath("/html5_persistent/a/none", nullptr) == nullptr);
  EXPECT_EQ(ENOENT, errno);
  // No links on these file systems.
  EXPECT_ERRNO(EPERM, symlink("f", "/html5_persistent/link"));
  EXPECT_ERRNO(EPERM,
               linkat(AT_FDCWD, "/html5_persistent/f", AT_FDCWD, "/html5_persistent/link", 0));
  // link fails as well; only its return value is checked.
  EXPECT_EQ(-1, link("/html5_persistent/f", "/html5_persistent/link"));
  EXPECT_ERRNO(ENOENT, access("/html5_persistent/link", F_OK));
  // readlink fails with EINVAL on a regular file and with ENOENT on a missing one.
  EXPECT_ERRNO(EINVAL, readlink("/html5_persistent/f", text, sizeof(text)));
  EXPECT_ERRNO(ENOENT, readlink("/html5_persistent/none", text, sizeof(text)));
}

WEB_TEST(basic, LargeFileWrittenInPiecesReadsBackByteExact) {
  // The size is not a multiple of either piece size, and the write pieces (1 MiB+13) and read
  // pieces (3 MiB-5) never line up, so every boundary case comes up.
  const uint64_t size = 64 * 1024 * 1024 + 12345;
  int fd = open("/html5_temporary/large.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  EXPECT_TRUE(WritePattern(fd, size, 1024 * 1024 + 13, 3));
  EXPECT_EQ(0, close(fd));
  EXPECT_EQ(static_cast<int64_t>(size), SizeOf("/html5_temporary/large.bin"));
  fd = open("/html5_temporary/large.bin", O_RDONLY);
  // A result of size means every byte matched and nothing came after.
  EXPECT_EQ(size, CheckPattern(fd, size, 3 * 1024 * 1024 - 5, 3));
  close(fd);

  // Through stdio's buffer, in small pieces.
  FILE* file = fopen("/html5_persistent/stdio.bin", "w+");
  ASSERT_TRUE(file);
  const size_t small = 3 * 1024 * 1024 + 7;
  // Byte-by-byte fputc makes stdio flush its buffer many times over the 3 MiB+7 bytes.
  for (size_t at = 0; at < small; ++at) fputc(Pattern(at, 4), file);
  EXPECT_EQ(0, fflush(file));
  // The "w+" stream is rewound and read back through the same FILE.
  rewind(file);
  size_t differ = small;
  for (size_t at = 0; at < small; ++at) {
    if (fgetc(file) != Pattern(at, 4)) {
      differ = at;
      break;
    }
  }
  EXPECT_EQ(small, differ);
  // After exactly small bytes the stream is at its end.
  EXPECT_EQ(EOF, fgetc(file));
  EXPECT_EQ(0, fclose(file));
}

WEB_TEST(basic, SeekPreadPwriteAndTruncate) {
  int fd = open("/html5_persistent/seek.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(10, write(fd, "0123456789", 10));
  // After the 10-byte write: SEEK_SET 3, reading 2 leaves the position at 5, SEEK_CUR +2 gives 7,
  // SEEK_END -2 gives 8.
  EXPECT_EQ(3, lseek(fd, 3, SEEK_SET));
  char text[16] = {};
  EXPECT_EQ(2, read(fd, text, 2));
  EXPECT_EQ(std::string("34"), std::string(text));
  EXPECT_EQ(7, lseek(fd, 2, SEEK_CUR));
  EXPECT_EQ(8, lseek(fd, -2, SEEK_END));
  // A seek to before the start fails and leaves the position alone.
  EXPECT_ERRNO(EINVAL, lseek(fd, -20, SEEK_END));
  // A write past the end leaves a gap of zeros.
  EXPECT_EQ(14, lseek(fd, 4, SEEK_END));
  EXPECT_EQ(1, write(fd, "E", 1));
  EXPECT_EQ(15, SizeOf("/html5_persistent/seek.bin"));
  memset(text, 'x', sizeof(text));
  EXPECT_EQ(5, pread(fd, text, 5, 10));
  EXPECT_EQ(std::string("\0\0\0\0E", 5), std::string(text, 5));
  // pread and pwrite leave the position alone.
  EXPECT_EQ(2, pwrite(fd, "ab", 2, 0));
  EXPECT_EQ(15, lseek(fd, 0, SEEK_CUR));
  // pread at an offset past the end returns 0, not an error.
  EXPECT_EQ(0, pread(fd, text, 4, 100));
  struct iovec parts[2] = {{const_cast<char*>("--"), 2}, {const_cast<char*>("++"), 2}};
  // "--++" lands at bytes 4 to 7. preadv of 6 bytes from 0 then fills "ab" into the first buffer
  // and "23--" into the second.
  EXPECT_EQ(4, pwritev(fd, parts, 2, 4));
  char first[3] = {}, second[5] = {};
  struct iovec into[2] = {{first, 2}, {second, 4}};
  EXPECT_EQ(6, preadv(fd, into, 2, 0));
  EXPECT_EQ(std::string("ab"), std::string(first));
  EXPECT_EQ(std::string("23--"), std::string(second));
  // Truncation shrinks and grows (with zeros); the end follows it.
  EXPECT_EQ(0, ftruncate(fd, 4));
  EXPECT_EQ(4, lseek(fd, 0, SEEK_END));
  EXPECT_EQ(0, ftruncate(fd, 6));
  EXPECT_EQ(std::string("ab23\0\0", 6), ReadAll("/html5_persistent/seek.bin"));
  EXPECT_ERRNO(EINVAL, ftruncate(fd, -1));
  // posix_fallocate to 9 grows the file, as a truncate would.
  EXPECT_EQ(0, posix_fallocate(fd, 0, 9));
  EXPECT_EQ(9, SizeOf("/html5_persistent/seek.bin"));
  EXPECT_EQ(0, fsync(fd));
  EXPECT_EQ(0, close(fd));
  // A second close of the same number fails.
  EXPECT_ERRNO(EBADF, close(fd));
  // O_APPEND writes at the end whatever the position.
  fd = open("/html5_persistent/seek.bin", O_WRONLY | O_APPEND);
  EXPECT_EQ(0, lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(1, write(fd, "Z", 1));
  EXPECT_EQ(10, lseek(fd, 0, SEEK_CUR));
  EXPECT_EQ(O_APPEND | O_WRONLY, fcntl(fd, F_GETFL) & (O_APPEND | O_ACCMODE));
  // Clearing the flags removes O_APPEND, so the next write at 0 replaces 'a' with 'Y'.
  EXPECT_EQ(0, fcntl(fd, F_SETFL, 0));
  EXPECT_EQ(0, lseek(fd, 0, SEEK_SET));
  EXPECT_EQ(1, write(fd, "Y", 1));
  close(fd);
  // "Yb23", five zero bytes, then "Z": 10 bytes.
  EXPECT_EQ(std::string("Yb23\0\0\0\0\0Z", 10), ReadAll("/html5_persistent/seek.bin"));
  // A read-only descriptor cannot truncate.
  fd = open("/html5_persistent/seek.bin", O_RDONLY);
  // A descriptor opened read-only cannot truncate.
  EXPECT_ERRNO(EINVAL, ftruncate(fd, 0));
  close(fd);
}

WEB_TEST(basic, DescriptorsShareTheirOpenFile) {
  int fd = open("/html5_temporary/dup.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  // dup takes the lowest free number, which is above fd here.
  int copy = dup(fd);
  EXPECT_TRUE(copy > fd);
  EXPECT_EQ(3, write(fd, "abc", 3));
  // The copy shares fd's position, so after fd writes 3 bytes the copy is at 3 and writes after
  // them.
  EXPECT_EQ(3, lseek(copy, 0, SEEK_CUR));
  EXPECT_EQ(3, write(copy, "def", 3));
  // F_DUPFD takes the lowest free number of at least 50; dup2 takes exactly 60.
  int high = fcntl(fd, F_DUPFD, 50);
  EXPECT_EQ(50, high);
  EXPECT_EQ(60, dup2(fd, 60));
  EXPECT_EQ(0, close(fd));
  // The file stays open while a copy is.
  EXPECT_EQ(0, lseek(60, 0, SEEK_SET));
  char text[8] = {};
  EXPECT_EQ(6, read(high, text, sizeof(text)));
  EXPECT_EQ(std::string("abcdef"), std::string(text));
  // dup2 onto the open number copy closes it first and makes it another copy of the same open
  // file, whose position is now 6.
  EXPECT_EQ(copy, dup2(high, copy));
  EXPECT_EQ(6, lseek(copy, 0, SEEK_CUR));
  EXPECT_ERRNO(EBADF, dup(fd));
  EXPECT_ERRNO(EBADF, fcntl(fd, F_GETFL));
  close(copy);
  close(high);
  close(60);
  // The lowest free number is taken.
  int again = open("/html5_temporary/dup.txt", O_RDONLY);
  EXPECT_EQ(fd, again);
  close(again);
}

WEB_TEST(basic, RenamesUnlinksAndDirectories) {
  const std::string p = "/html5_persistent/r";
  ASSERT_TRUE(mkdir(p.c_str(), 0755) == 0);
  EXPECT_TRUE(Put(p + "/one", "1"));
  EXPECT_TRUE(Put(p + "/two", "22"));
  // A rename replaces the file at the new name.
  EXPECT_EQ(0, rename((p + "/one").c_str(), (p + "/two").c_str()));
  EXPECT_EQ("1", ReadAll(p + "/two"));
  EXPECT_EQ((std::set<std::string>{".", "..", "two"}), Names(p));
  // Renaming a file onto itself succeeds and changes nothing.
  EXPECT_EQ(0, rename((p + "/two").c_str(), (p + "/two").c_str()));
  // Directories move with everything in them.
  ASSERT_TRUE(mkdir((p + "/d").c_str(), 0755) == 0);
  ASSERT_TRUE(mkdir((p + "/d/inner").c_str(), 0755) == 0);
  EXPECT_TRUE(Put(p + "/d/inner/deep", "deep"));
  EXPECT_TRUE(Put(p + "/d/top", "top"));
  EXPECT_EQ(0, rename((p + "/d").c_str(), (p + "/e").c_str()));
  EXPECT_EQ("deep", ReadAll(p + "/e/inner/deep"));
  EXPECT_EQ("top", ReadAll(p + "/e/top"));
  EXPECT_ERRNO(ENOENT, access((p + "/d").c_str(), F_OK));
  // A directory cannot move into its own subtree.
  EXPECT_ERRNO(EINVAL, rename((p + "/e").c_str(), (p + "/e/inner/x").c_str()));
  ASSERT_TRUE(mkdir((p + "/full").c_str(), 0755) == 0);
  EXPECT_TRUE(Put(p + "/full/x", ""));
  // A non-empty target directory gives ENOTEMPTY, a file onto a directory EISDIR, a directory onto
  // a file ENOTDIR; a missing source or missing target parent gives ENOENT.
  EXPECT_ERRNO(ENOTEMPTY, rename((p + "/e").c_str(), (p + "/full").c_str()));
  EXPECT_ERRNO(EISDIR, rename((p + "/two").c_str(), (p + "/full").c_str()));
  EXPECT_ERRNO(ENOTDIR, rename((p + "/e").c_str(), (p + "/two").c_str()));
  EXPECT_ERRNO(ENOENT, rename((p + "/none").c_str(), (p + "/x").c_str()));
  EXPECT_ERRNO(ENOENT, rename((p + "/two").c_str(), (p + "/none/x").c_str()));
  ASSERT_TRUE(mkdir((p + "/empty").c_str(), 0755) == 0);
  // A directory may replace an empty directory.
  EXPECT_EQ(0, rename((p + "/e").c_str(), (p + "/empty").c_str()));
  EXPECT_EQ("top", ReadAll(p + "/empty/top"));
  // Between the two file systems.
  EXPECT_EQ(0, rename((p + "/two").c_str(), "/html5_temporary/from_persistent"));
  EXPECT_EQ("1", ReadAll("/html5_temporary/from_persistent"));
  // But not out of them.
  EXPECT_ERRNO(EXDEV, rename("/html5_temporary/from_persistent", "/tmp/x"));
  EXPECT_ERRNO(EBUSY, rename("/html5_temporary", "/html5_temporary/x"));

  EXPECT_ERRNO(ENOTEMPTY, rmdir((p + "/full").c_str()));
  EXPECT_ERRNO(EISDIR, unlink((p + "/full").c_str()));
  EXPECT_ERRNO(ENOTDIR, rmdir((p + "/full/x").c_str()));
  EXPECT_ERRNO(ENOENT, unlink((p + "/full/none").c_str()));
  // A mount point cannot be removed.
  EXPECT_ERRNO(EBUSY, rmdir("/html5_persistent"));
  EXPECT_EQ(0, unlinkat(AT_FDCWD, (p + "/full/x").c_str(), 0));
  EXPECT_EQ(0, unlinkat(AT_FDCWD, (p + "/full").c_str(), AT_REMOVEDIR));
  // A null DIR* is turned into -1 so EXPECT_ERRNO can check errno.
  EXPECT_ERRNO(ENOTDIR, opendir((p + "/empty/top").c_str()) ? 0 : -1);
  // A directory cannot be opened for writing.
  EXPECT_ERRNO(EISDIR, open(p.c_str(), O_WRONLY));

  // A directory listed in pieces, after a rewind and after a change.
  ASSERT_TRUE(mkdir((p + "/many").c_str(), 0755) == 0);
  std::set<std::string> expected = {".", ".."};
  // 300 long names plus "." and ".." make a listing too long for a single piece.
  for (int i = 0; i < 300; ++i) {
    std::string name = "file_with_a_long_name_" + std::to_string(i);
    expected.insert(name);
    EXPECT_TRUE(Put(p + "/many/" + name, ""));
  }
  DIR* dir = opendir((p + "/many").c_str());
  ASSERT_TRUE(dir);
  std::vector<std::string> listed;
  while (struct dirent* entry = readdir(dir)) listed.push_back(entry->d_name);
  EXPECT_EQ(expected.size(), listed.size());
  EXPECT_TRUE(expected == std::set<std::string>(listed.begin(), listed.end()));
  // After an unlink during the listing, rewinddir shows the change: 302-1 = 301 entries.
  EXPECT_EQ(0, unlink((p + "/many/file_with_a_long_name_7").c_str()));
  rewinddir(dir);
  size_t count = 0;
  while (readdir(dir)) ++count;
  EXPECT_EQ(expected.size() - 1, count);
  closedir(dir);
}

WEB_TEST(basic, OpenFilesOutliveRenameAndUnlink) {
  int fd = open("/html5_persistent/moving", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  // The descriptor follows the file through the rename, so "+after" lands in "moved".
  EXPECT_EQ(5, write(fd, "first", 5));
  EXPECT_EQ(0, rename("/html5_persistent/moving", "/html5_persistent/moved"));
  EXPECT_EQ(6, write(fd, "+after", 6));
  EXPECT_EQ("first+after", ReadAll("/html5_persistent/moved"));
  // A second open of the same file shares what the first writes.
  int other = open("/html5_persistent/moved", O_RDONLY);
  ASSERT_TRUE(other >= 0);
  // A second open of the file sees at once what the first writes: 'f' becomes 'F'.
  EXPECT_EQ(1, pwrite(fd, "F", 1, 0));
  char text[16] = {};
  EXPECT_EQ(11, read(other, text, sizeof(text)));
  EXPECT_EQ(std::string("First+after"), std::string(text));
  close(other);
  // Unlinked while open: the name goes, the bytes stay until the close.
  EXPECT_EQ(0, unlink("/html5_persistent/moved"));
  EXPECT_ERRNO(ENOENT, access("/html5_persistent/moved", F_OK));
  EXPECT_TRUE(Put("/html5_persistent/moved", "new"));
  EXPECT_EQ(4, write(fd, "!end", 4));
  memset(text, 0, sizeof(text));
  EXPECT_EQ(15, pread(fd, text, sizeof(text), 0));
  EXPECT_EQ(std::string("First+after!end"), std::string(text));
  struct stat info;
  EXPECT_EQ(0, fstat(fd, &info));
  EXPECT_EQ(15, info.st_size);
  EXPECT_EQ(0, close(fd));
  // After the close, the name holds only the new file.
  EXPECT_EQ("new", ReadAll("/html5_persistent/moved"));
  // Replaced by a rename while open.
  fd = open("/html5_persistent/moved", O_RDONLY);
  EXPECT_TRUE(Put("/html5_persistent/other", "other"));
  // A rename that replaces the file leaves fd on the old contents, "new".
  EXPECT_EQ(0, rename("/html5_persistent/other", "/html5_persistent/moved"));
  memset(text, 0, sizeof(text));
  EXPECT_EQ(3, read(fd, text, sizeof(text)));
  EXPECT_EQ(std::string("new"), std::string(text));
  close(fd);
  EXPECT_EQ("other", ReadAll("/html5_persistent/moved"));
  // Its folder moved (file by file) while it is open.
  ASSERT_TRUE(mkdir("/html5_persistent/folder", 0755) == 0);
  fd = open("/html5_persistent/folder/inside", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(2, write(fd, "in", 2));
  // The folder moves to the other file system while a file in it is open; writes through fd still
  // reach the moved file: "in"+"side".
  EXPECT_EQ(0, rename("/html5_persistent/folder", "/html5_temporary/folder"));
  EXPECT_EQ(4, write(fd, "side", 4));
  EXPECT_EQ(0, close(fd));
  EXPECT_EQ("inside", ReadAll("/html5_temporary/folder/inside"));
  EXPECT_ERRNO(ENOENT, access("/html5_persistent/folder", F_OK));
}

// Passed to each thread; ok is written by the thread and read only after pthread_join.
struct WriterJob {
  std::string path;
  unsigned seed;
  bool ok = false;
};

void* WriteJob(void* data) {
  WriterJob* job = static_cast<WriterJob*>(data);
  int fd = open(job->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // 8 MiB in pieces of 64 KiB-1, so pieces never line up with powers of two.
  job->ok = fd >= 0 && WritePattern(fd, 8 * 1024 * 1024, 64 * 1024 - 1, job->seed);
  // A failed close also makes the job fail.
  if (fd >= 0 && close(fd) != 0) job->ok = false;
  return nullptr;
}

WEB_TEST(basic, ThreadsWriteDifferentFilesAtOnce) {
  // Different seeds, so data that ended up in another thread's file would fail the check; two of
  // the files share the persistent mount.
  WriterJob jobs[3] = {{"/html5_persistent/thread0.bin", 10},
                       {"/html5_persistent/thread1.bin", 11},
                       {"/html5_temporary/thread2.bin", 12}};
  pthread_t threads[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pthread_create(&threads[i], nullptr, &WriteJob, &jobs[i]) == 0);
  // All threads are joined before any ok flag is read.
  for (int i = 0; i < 3; ++i) pthread_join(threads[i], nullptr);
  for (auto& job : jobs) {
    EXPECT_TRUE(job.ok);
    int fd = open(job.path.c_str(), O_RDONLY);
    // Each file is read back in 1 MiB pieces against its own seed.
    EXPECT_EQ(8u * 1024 * 1024, CheckPattern(fd, 8 * 1024 * 1024, 1 << 20, job.seed));
    close(fd);
  }
}

// Set by the test to keep GrowMemory allocating and cleared to stop it.
std::atomic<bool> keep_growing{false};

void* GrowMemory(void*) {
  std::vector<void*> blocks;
  while (keep_growing.load()) {
    // Allocates 4 MiB blocks, which grows the heap, until stopped or until it holds 41 blocks; all
    // of them are freed at the end.
    blocks.push_back(malloc(4 * 1024 * 1024));
    if (blocks.size() > 40) break;
  }
  for (void* block : blocks) free(block);
  return nullptr;
}

WEB_TEST(basic, MemoryGrowthDuringIo) {
  // The heap size before the test; it must be larger at the end.
  size_t before = emscripten_get_heap_size();
  // Buffers above the memory's first size: the worker must see the grown
  // memory while another thread grows it further.
  keep_growing = true;
  pthread_t grower;
  ASSERT_TRUE(pthread_create(&grower, nullptr, &GrowMemory, nullptr) == 0);
  // 48 MiB, written and read back in single calls, while the other thread grows memory.
  const size_t size = 48 * 1024 * 1024;
  unsigned char* out = static_cast<unsigned char*>(malloc(size));
  ASSERT_TRUE(out);
  for (size_t i = 0; i < size; ++i) out[i] = Pattern(i, 5);
  int fd = open("/html5_temporary/grown.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(static_cast<ssize_t>(size), write(fd, out, size));
  free(out);
  unsigned char* in = static_cast<unsigned char*>(malloc(size));
  ASSERT_TRUE(in);
  EXPECT_EQ(static_cast<ssize_t>(size), pread(fd, in, size, 0));
  size_t differ = size;
  for (size_t i = 0; i < size; ++i) {
    if (in[i] != Pattern(i, 5)) {
      differ = i;
      break;
    }
  }
  EXPECT_EQ(size, differ);
  free(in);
  close(fd);
  keep_growing = false;
  pthread_join(grower, nullptr);
  // The heap grew during the test, so the I/O did run across memory growth.
  EXPECT_TRUE(emscripten_get_heap_size() > before);
}

// Output handler for the terminal: each call becomes one string in the vector passed as user data,
// and all bytes are reported as taken.
ssize_t Collect(const char* data, size_t count, void* user_data) {
  static_cast<std::vector<std::string>*>(user_data)->emplace_back(data, count);
  return static_cast<ssize_t>(count);
}

WEB_TEST(basic, TerminalAndDevices) {
  std::vector<std::string> seen;
  int tty = open("/dev/tty", O_WRONLY);
  ASSERT_TRUE(tty >= 0);
  // The callback and its user data are installed on the terminal with the TIOCNACLOUTPUT ioctl.
  tioc_nacl_output handler = {&Collect, &seen};
  EXPECT_EQ(0, ioctl(tty, TIOCNACLOUTPUT, &handler));
  EXPECT_EQ(3, write(tty, "abc", 3));
  struct iovec parts[2] = {{const_cast<char*>("one "), 4}, {const_cast<char*>("chunk\n"), 6}};
  // writev delivers its two parts as one piece, "one chunk\n".
  EXPECT_EQ(10, writev(tty, parts, 2));
  // Standard output pointed at the terminal, as the module's instances do.
  int saved = dup(1);
  EXPECT_EQ(1, dup2(tty, 1));
  // With line buffering, each full line reaches the handler as one piece and "partial" arrives on
  // fflush.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("line %d\n", 1);
  printf("line %d\npartial", 2);
  fflush(stdout);
  // This terminal does not report itself as a tty.
  EXPECT_TRUE(!isatty(1));
  EXPECT_EQ((std::vector<std::string>{"abc", "one chunk\n", "line 1\n", "line 2\n", "partial"}),
            seen);
  EXPECT_EQ(1, dup2(saved, 1));
  close(saved);
  // With the handler removed, writes still succeed but nothing more is collected: the count stays
  // at 5.
  EXPECT_EQ(0, ioctl(tty, TIOCNACLOUTPUT, nullptr));
  EXPECT_EQ(4, write(tty, "lost", 4));
  EXPECT_EQ(5u, seen.size());
  close(tty);

  int null_fd = open("/dev/null", O_RDWR);
  // /dev/null takes no output handler.
  EXPECT_ERRNO(ENOTTY, ioctl(null_fd, TIOCNACLOUTPUT, &handler));
  EXPECT_EQ(5, write(null_fd, "12345", 5));
  char byte;
  // Reading /dev/null, /dev/stdin and descriptor 0 each gives end of file at once.
  EXPECT_EQ(0, read(null_fd, &byte, 1));
  EXPECT_TRUE(!isatty(null_fd));
  close(null_fd);
  int in = open("/dev/stdin", O_RDONLY);
  EXPECT_EQ(0, read(in, &byte, 1));
  close(in);
  EXPECT_EQ(0, read(0, &byte, 1));
  unsigned char random[64] = {};
  int source = open("/dev/urandom", O_RDONLY);
  EXPECT_EQ(64, read(source, random, sizeof(random)));
  close(source);
  int zeros = 0;
  // A rough check that the bytes are not all zero: fewer than 16 of the 64 may be zero.
  for (unsigned char value : random) zeros += value == 0;
  EXPECT_TRUE(zeros < 16);
  struct stat info;
  EXPECT_EQ(0, stat("/dev/tty", &info));
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_ERRNO(ENOENT, open("/dev/sda", O_RDONLY));
}

WEB_TEST(basic, TmpAndTheRestOfTheNamespace) {
  // tmpfile and mkstemp work in /tmp, outside the mounts.
  FILE* scratch = tmpfile();
  ASSERT_TRUE(scratch);
  fputs("scratch", scratch);
  rewind(scratch);
  char text[16] = {};
  EXPECT_TRUE(fgets(text, sizeof(text), scratch) != nullptr);
  EXPECT_EQ(std::string("scratch"), std::string(text));
  fclose(scratch);
  char name[] = "/tmp/magick-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(4, write(fd, "temp", 4));
  close(fd);
  EXPECT_EQ("temp", ReadAll(name));
  EXPECT_EQ(0, mkdir("/tmp/sub", 0700));
  EXPECT_EQ(0, rename(name, "/tmp/sub/kept"));
  EXPECT_EQ((std::set<std::string>{".", "..", "kept"}), Names("/tmp/sub"));
  EXPECT_EQ(0, truncate("/tmp/sub/kept", 2));
  EXPECT_EQ("te", ReadAll("/tmp/sub/kept"));
  EXPECT_ERRNO(ENOTEMPTY, rmdir("/tmp/sub"));
  EXPECT_EQ(0, unlink("/tmp/sub/kept"));
  EXPECT_EQ(0, rmdir("/tmp/sub"));

  // Nothing else exists, and nothing can be made beside the mounts.
  EXPECT_ERRNO(ENOENT, open("/etc/passwd", O_RDONLY));
  EXPECT_ERRNO(ENOENT, open("/usr/share/ImageMagick-6/policy.xml", O_RDONLY));
  // Nothing can be created at the root, and a path under a missing directory gives ENOENT.
  EXPECT_ERRNO(EACCES, open("/new", O_WRONLY | O_CREAT, 0644));
  EXPECT_ERRNO(EACCES, mkdir("/new", 0755));
  EXPECT_ERRNO(ENOENT, open("/etc/new", O_WRONLY | O_CREAT, 0644));
  EXPECT_ERRNO(EISDIR, open("/", O_WRONLY));
  EXPECT_ERRNO(EACCES, access("/", W_OK));
  // The root lists exactly dev, tmp and the two mount points.
  EXPECT_EQ((std::set<std::string>{".", "..", "dev", "tmp", "html5_persistent", "html5_temporary"}),
            Names("/"));
  EXPECT_EQ((std::set<std::string>{".", "..", "tty", "null", "stdin", "urandom", "random"}),
            Names("/dev"));
  struct stat info;
  EXPECT_EQ(0, stat("/", &info));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(0, stat("/html5_temporary", &info));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

WEB_TEST(basic, MappedFiles) {
  EXPECT_TRUE(Put("/html5_persistent/mapped", "0123456789"));
  int fd = open("/html5_persistent/mapped", O_RDWR);
  ASSERT_TRUE(fd >= 0);
  // A shared mapping's change "AB" reaches the file; the private mapping's 'x' does not, leaving
  // "01AB456789".
  char* shared = static_cast<char*>(mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_TRUE(shared != MAP_FAILED);
  EXPECT_EQ(std::string("0123456789"), std::string(shared, 10));
  memcpy(shared + 2, "AB", 2);
  EXPECT_EQ(0, munmap(shared, 10));
  char* copy = static_cast<char*>(mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ASSERT_TRUE(copy != MAP_FAILED);
  copy[0] = 'x';
  EXPECT_EQ(0, munmap(copy, 10));
  close(fd);
  EXPECT_EQ("01AB456789", ReadAll("/html5_persistent/mapped"));
  fd = open("/dev/null", O_RDONLY);
  // /dev/null cannot be mapped.
  EXPECT_TRUE(mmap(nullptr, 10, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED);
  close(fd);
}

// ---- groups whose page sets the file systems up ----

WEB_TEST(uninitialized, MountNeedsTheLayer) {
  // In this group main skipped initialisation, so mount fails with ENOSYS until nacl_io_init_ppapi
  // has run.
  EXPECT_ERRNO(ENOSYS, mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT"));
  EXPECT_EQ(0, nacl_io_init_ppapi(0, nullptr));
  // An unknown file system gives ENODEV; an unknown type option or a relative mount point gives
  // EINVAL.
  EXPECT_ERRNO(ENODEV, mount("", "/mnt", "ext4", 0, ""));
  EXPECT_ERRNO(EINVAL, mount("", "/html5_other", "html5fs", 0, "type=OTHER"));
  EXPECT_ERRNO(EINVAL, mount("", "html5_other", "html5fs", 0, "type=TEMPORARY"));
  // The mount point's name does not decide the type: a temporary file system is mounted at
  // /html5_persistent.
  EXPECT_EQ(0, mount("", "/html5_persistent", "html5fs", 0, "type=TEMPORARY"));
  EXPECT_TRUE(Put("/html5_persistent/through", "t"));
  // Mounting again on a mount point moves it.
  EXPECT_EQ(0, mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1"));
  EXPECT_ERRNO(ENOENT, access("/html5_persistent/through", F_OK));
  // A mount point with a trailing slash and missing parents works: /data is created and lists only
  // "deep", and the temporary file system's file is visible there.
  EXPECT_EQ(0, mount("", "/data/deep/", "html5fs", 0, "type=TEMPORARY"));
  EXPECT_EQ("t", ReadAll("/data/deep/through"));
  EXPECT_EQ((std::set<std::string>{".", "..", "deep"}), Names("/data"));
}

WEB_TEST(refused, MountFollowsWhatThePageOffers) {
  // The page refused the persistent file system, so main's mount failed with ENODEV while the
  // temporary mount worked.
  EXPECT_EQ(-1, persistent_mount);
  EXPECT_EQ(ENODEV, persistent_mount_errno);
  EXPECT_EQ(0, temporary_mount);
  // Without a mount, the name sits in the root, where nothing can be created (EACCES), and nothing
  // exists under it (ENOENT).
  EXPECT_ERRNO(EACCES, open("/html5_persistent", O_WRONLY | O_CREAT, 0644));
  EXPECT_ERRNO(ENOENT, open("/html5_persistent/a", O_WRONLY | O_CREAT, 0644));
  EXPECT_TRUE(Put("/html5_temporary/fine", "fine"));
}

// The page's quota for the persistent file system: 10000 bytes.
const int64_t kQuota = 10000;

// Quota 10000: 4000 and 4000 fit, the third write gets the 2000 left, and a further byte gets
// ENOSPC.
WEB_TEST(quota, DescriptorWritesStopAtTheQuota) {
  const std::string block(4000, 'a');
  int fd = open("/html5_persistent/a.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(4000, write(fd, block.data(), block.size()));
  EXPECT_EQ(4000, write(fd, block.data(), block.size()));
  // What fits is written, then the disk is full.
  EXPECT_EQ(2000, write(fd, block.data(), block.size()));
  EXPECT_ERRNO(ENOSPC, write(fd, block.data(), 1));
  EXPECT_EQ(kQuota, Usage("/html5_persistent"));
  // Overwriting bytes that exist takes no room.
  EXPECT_EQ(100, pwrite(fd, block.data(), 100, 50));
  EXPECT_ERRNO(ENOSPC, pwrite(fd, block.data(), 10, kQuota));
  EXPECT_ERRNO(ENOSPC, ftruncate(fd, kQuota + 1));
  EXPECT_EQ(ENOSPC, posix_fallocate(fd, 0, kQuota + 1));
  int copy = dup(fd);
  EXPECT_ERRNO(ENOSPC, write(copy, "x", 1));
  close(copy);
  // Shrinking frees room for a second file; writev is cut like write.
  EXPECT_EQ(0, ftruncate(fd, 9000));
  close(fd);
  fd = open("/html5_persistent/b.bin", O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_TRUE(fd >= 0);
  struct iovec parts[2] = {{const_cast<char*>(block.data()), 600},
                           {const_cast<char*>(block.data()), 600}};
  EXPECT_EQ(1000, writev(fd, parts, 2));
  close(fd);
  EXPECT_EQ(kQuota, Usage("/html5_persistent"));
  // Growing b.bin from 1000 to 2000 would need 1000 more bytes, and none are left.
  EXPECT_ERRNO(ENOSPC, truncate("/html5_persistent/b.bin", 2000));
  // Deleting a file gives its bytes back.
  ASSERT_TRUE(unlink("/html5_persistent/a.bin") == 0);
  EXPECT_EQ(0, truncate("/html5_persistent/b.bin", 2000));
  EXPECT_EQ(2000, SizeOf("/html5_persistent/b.bin"));
  // A file removed while open still holds its bytes until it is closed.
  fd = open("/html5_persistent/b.bin", O_RDONLY);
  ASSERT_TRUE(unlink("/html5_persistent/b.bin") == 0);
  int big = open("/html5_persistent/c.bin", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(kQuota - 2000, write(big, std::string(kQuota, 'c').data(), kQuota));
  close(fd);
  EXPECT_EQ(2000, write(big, std::string(kQuota, 'c').data(), kQuota));
  close(big);
}

WEB_TEST(quota_streams, StreamsAndOtherFileSystems) {
  // The page put old.bin (7000 bytes) there before: it counts.
  EXPECT_EQ(7000, SizeOf("/html5_persistent/old.bin"));
  FILE* file = fopen("/html5_persistent/s.txt", "w");
  ASSERT_TRUE(file);
  std::string text(5000, 's');
  size_t written = fwrite(text.data(), 1, text.size(), file);
  // stdio may keep the bytes in its buffer: if fwrite accepted them all, the error comes from
  // fflush, otherwise errno is taken from the failed fwrite.
  int error = written == text.size() ? fflush(file) == 0 ? 0 : errno : errno;
  EXPECT_EQ(ENOSPC, error);
  EXPECT_TRUE(ferror(file) != 0);
  fclose(file);
  // At most the 3000 free bytes reached the file.
  EXPECT_TRUE(SizeOf("/html5_persistent/s.txt") <= 3000);
  EXPECT_TRUE(Usage("/html5_persistent") <= kQuota);
  // The temporary file system has no quota here.
  file = fopen("/html5_temporary/big.txt", "w");
  ASSERT_TRUE(file);
  // 2 x 5000 bytes go to the temporary file system, which has no quota.
  EXPECT_EQ(text.size(), fwrite(text.data(), 1, text.size(), file));
  EXPECT_EQ(text.size(), fwrite(text.data(), 1, text.size(), file));
  EXPECT_EQ(0, fclose(file));
  // Moving it into the full file system would add its bytes there.
  EXPECT_ERRNO(ENOSPC, rename("/html5_temporary/big.txt", "/html5_persistent/big.txt"));
  EXPECT_EQ(10000, SizeOf("/html5_temporary/big.txt"));
  // 20000 bytes cannot fit, so the stream is in a failed state after the flush.
  std::ofstream stream("/html5_persistent/stream.txt");
  stream << std::string(20000, 'c');
  stream.flush();
  EXPECT_TRUE(!stream.good());
}

// An instance that leaves a file open when the page destroys it.
WEB_TEST(hold, WritesAndKeepsTheFileOpen) {
  // The descriptor is left open on purpose; the page destroys the instance with the file still
  // open.
  int fd = open("/html5_persistent/held.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  // 1 MiB of seed 9 in pieces of 100000, checked by the "reopen" group below.
  EXPECT_TRUE(WritePattern(fd, 1024 * 1024, 100000, 9));
}

WEB_TEST(reopen, FindsTheFileOfTheDestroyedInstanceUnlocked) {
  // A later instance reads back all of the held file and can write to it and close it.
  int fd = open("/html5_persistent/held.bin", O_RDWR);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(1024u * 1024, CheckPattern(fd, 1024 * 1024, 65536, 9));
  EXPECT_EQ(3, pwrite(fd, "new", 3, 0));
  EXPECT_EQ(0, close(fd));
}

// The page put in/imported.bin (1 MiB of pattern 21) there; it reads back
// what is written here.
WEB_TEST(exchange, ReadsImportsAndWritesExports) {
  // The page put this file there before the instance started.
  int fd = open("/html5_persistent/in/imported.bin", O_RDONLY);
  EXPECT_EQ(1024u * 1024, CheckPattern(fd, 1024 * 1024, 4096, 21));
  close(fd);
  ASSERT_TRUE(mkdir("/html5_temporary/out", 0755) == 0);
  fd = open("/html5_temporary/out/result.bin", O_WRONLY | O_CREAT, 0644);
  // 3 MiB+1 bytes of seed 22, for the page to check after the run.
  EXPECT_TRUE(WritePattern(fd, 3 * 1024 * 1024 + 1, 1 << 20, 22));
  close(fd);
  EXPECT_TRUE(Put("/html5_persistent/left_open", "kept"));
  // The page made made/empty beforehand; it must list only "." and "..".
  EXPECT_EQ((std::set<std::string>{".", ".."}), Names("/html5_persistent/made/empty"));
}

// Set by main from argv[2] before the group runs; the "parallel" group builds its file name and
// seed from it.
std::string instance_argument;

// Input and result of the high-stack thread; ok is read after pthread_join.
struct HighCall {
  const char* path;
  bool ok = false;
};

void* CallsFromAHighStack(void* data) {
  HighCall* call = static_cast<HighCall*>(data);
  char on_stack = 0;
  // ok holds only if the thread's stack lies above 2^31 and a write and a read back by path both
  // work; && skips the file calls when the stack is lower.
  call->ok = reinterpret_cast<uintptr_t>(&on_stack) > (uintptr_t{1} << 31) &&
             Put(call->path, "high") && ReadAll(call->path) == "high";
  return nullptr;
}

// Request blocks and buffers above 2 GiB, where 32-bit addresses turn
// negative in JavaScript.
WEB_TEST(high, AddressesAbove2GiB) {
  // Blocks of the heap (never touched) until one lies above 2 GiB.
  const size_t size = 64 << 20;
  std::vector<void*> blocks;
  unsigned char* buffer = nullptr;
  while (blocks.size() < 64 && !buffer) {
    blocks.push_back(malloc(size));
    ASSERT_TRUE(blocks.back());
    if (reinterpret_cast<uintptr_t>(blocks.back()) > (uintptr_t{1} << 31)) {
      buffer = static_cast<unsigned char*>(blocks.back());
    }
  }
  ASSERT_TRUE(buffer);
  // The whole high block is filled with seed 40, written, zeroed and read back with pread into the
  // same block.
  for (size_t i = 0; i < size; ++i) buffer[i] = Pattern(i, 40);
  int fd = open("/html5_temporary/high.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(static_cast<ssize_t>(size), write(fd, buffer, size));
  memset(buffer, 0, size);
  EXPECT_EQ(static_cast<ssize_t>(size), pread(fd, buffer, size, 0));
  size_t differ = size;
  for (size_t i = 0; i < size; ++i) {
    if (buffer[i] != Pattern(i, 40)) {
      differ = i;
      break;
    }
  }
  EXPECT_EQ(size, differ);
  close(fd);
  // A thread whose stack (where its request blocks are) is up there too.
  HighCall call = {"/html5_temporary/high.txt"};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The thread's stack is the first 1 MiB of the high block, which the file check above no longer
  // needs; the blocks are freed only after the join.
  pthread_attr_setstack(&attributes, buffer, 1 << 20);
  pthread_t thread;
  ASSERT_TRUE(pthread_create(&thread, &attributes, &CallsFromAHighStack, &call) == 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(call.ok);
  for (void* block : blocks) free(block);
}

// Two of these run at once, each in its own instantiation.
WEB_TEST(parallel, WritesItsOwnFile) {
  // Each instance gets its own file and seed from its argument, e.g. "1" gives instance_1.bin with
  // seed 31; a non-numeric argument gives seed 30.
  std::string path = "/html5_temporary/instance_" + instance_argument + ".bin";
  unsigned seed = 30 + static_cast<unsigned>(atoi(instance_argument.c_str()));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd >= 0);
  EXPECT_TRUE(WritePattern(fd, 8 * 1024 * 1024, 100003, seed));
  EXPECT_EQ(0, lseek(fd, 0, SEEK_SET));
  // The file is read back through the same descriptor after the seek to 0.
  EXPECT_EQ(8u * 1024 * 1024, CheckPattern(fd, 8 * 1024 * 1024, 1 << 20, seed));
  EXPECT_EQ(0, close(fd));
}

}  // namespace

// Called by the page on its main thread, where waiting is not allowed:
// calls that need the file worker fail at once, the others work.
extern "C" EMSCRIPTEN_KEEPALIVE int file_calls_on_main_thread() {
  // On the page's main thread, an open under a mount must fail at once with EAGAIN; return values
  // 1 to 3 tell the page which step went wrong, and 0 means all passed.
  errno = 0;
  if (open("/html5_persistent/notes.txt", O_RDONLY) != -1 || errno != EAGAIN) return 1;
  // /dev/null and /tmp work on the main thread, because they do not need the file worker.
  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0) return 2;
  if (!Put("/tmp/main", "main") || ReadAll("/tmp/main") != "main") return 3;
  return 0;
}

int main(int argc, char** argv) {
  // argv[1] names the group to run and argv[2] is the instance argument; either may be missing,
  // leaving it empty.
  std::string group = argc > 1 ? argv[1] : "";
  instance_argument = argc > 2 ? argv[2] : "";
  // The "uninitialized" group must start with the layer not set up, so neither the initialisation
  // nor the mounts happen for it.
  if (group != "uninitialized") {
    nacl_io_init_ppapi(0, nullptr);
    persistent_mount =
        mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1048576");
    // errno is saved right away, before the temporary mount can overwrite it.
    persistent_mount_errno = errno;
    temporary_mount =
        mount("", "/html5_temporary", "html5fs", 0, "type=TEMPORARY,expected_size=1048576");
  }
  // The mount results are stored before the group's tests run and read them.
  mini_test::RunGroup(group);
  return 0;
}
