// Writes and reads 100 MB through the C library's file calls, in the pieces
// the media libraries use, and prints MB/s:
//   native:  file_layer_bench --dir DIR           (the host's file system)
//            file_layer_bench --dir DIR --layer   (through the Linux stand-in's
//                                                  /html5_temporary on DIR)
//   web:     the same program built for the browser writes /html5_temporary
//            (bench/file_layer_bench.html, through the page's file worker).
// Also the time of one call that goes to storage and back (fstat).

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nacl_io/nacl_io.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>

#include "nacl_io/ioctl.h"
#else
#include "ppplatform/file_systems.h"
#endif

namespace {

const size_t kTotal = 100 * 1000 * 1000;

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

double MegabytesPerSecond(double seconds) { return kTotal / 1e6 / seconds; }

void Fail(const std::string& what) {
  printf("failed: %s\n", what.c_str());
#ifdef __EMSCRIPTEN__
  printf("END\n");
#endif
  exit(1);
}

// write(2) and read(2) in pieces of |piece| bytes; the close is timed too.
void Descriptors(const std::string& path, size_t piece) {
  std::vector<char> buffer(piece, 'w');
  double start = Now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("open " + path);
  for (size_t done = 0; done < kTotal; done += piece) {
    size_t count = kTotal - done < piece ? kTotal - done : piece;
    if (write(fd, buffer.data(), count) != static_cast<ssize_t>(count)) Fail("write");
  }
  if (close(fd) != 0) Fail("close");
  double written = Now() - start;
  start = Now();
  fd = open(path.c_str(), O_RDONLY);
  size_t total = 0;
  ssize_t got;
  while ((got = read(fd, buffer.data(), piece)) > 0) total += got;
  close(fd);
  double read_time = Now() - start;
  if (total != kTotal) Fail("read back");
  printf("write(2)/read(2) in %7zu-byte pieces: write %7.1f MB/s, read %7.1f MB/s\n", piece,
         MegabytesPerSecond(written), MegabytesPerSecond(read_time));
  unlink(path.c_str());
}

// fwrite and fread of |piece| bytes through stdio's own buffer.
void Streams(const std::string& path, size_t piece) {
  std::vector<char> buffer(piece, 's');
  double start = Now();
  FILE* file = fopen(path.c_str(), "w");
  if (!file) Fail("fopen " + path);
  for (size_t done = 0; done < kTotal; done += piece) {
    size_t count = kTotal - done < piece ? kTotal - done : piece;
    if (fwrite(buffer.data(), 1, count, file) != count) Fail("fwrite");
  }
  if (fclose(file) != 0) Fail("fclose");
  double written = Now() - start;
  start = Now();
  file = fopen(path.c_str(), "r");
  size_t total = 0;
  size_t got;
  while ((got = fread(buffer.data(), 1, piece, file)) > 0) total += got;
  fclose(file);
  double read_time = Now() - start;
  if (total != kTotal) Fail("fread back");
  printf("fwrite/fread       in %7zu-byte pieces: write %7.1f MB/s, read %7.1f MB/s\n", piece,
         MegabytesPerSecond(written), MegabytesPerSecond(read_time));
  unlink(path.c_str());
}

void RoundTrip(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("open " + path);
  const int kCalls = 20000;
  struct stat info;
  double start = Now();
  for (int i = 0; i < kCalls; ++i) {
    if (fstat(fd, &info) != 0) Fail("fstat");
  }
  double seconds = Now() - start;
  close(fd);
  unlink(path.c_str());
  printf("fstat of an open file: %.1f us a call\n", seconds / kCalls * 1e6);
}

#ifdef __EMSCRIPTEN__
// Standard output reaches the page, as the modules' does.
ssize_t ToPage(const char* data, size_t count, void*) {
  MAIN_THREAD_EM_ASM({ Module['report'](UTF8ToString($0, $1)); }, data, count);
  return static_cast<ssize_t>(count);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/html5_temporary";
#ifdef __EMSCRIPTEN__
  int tty = open("/dev/tty", O_WRONLY);
  tioc_nacl_output handler = {&ToPage, nullptr};
  ioctl(tty, TIOCNACLOUTPUT, &handler);
  dup2(tty, 1);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  nacl_io_init_ppapi(0, nullptr);
  if (mount("", dir.c_str(), "html5fs", 0, "type=TEMPORARY") != 0) Fail("mount");
  printf("web (module thread -> file worker -> OPFS)\n");
#else
  bool layer = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    if (strcmp(argv[i], "--layer") == 0) layer = true;
  }
  if (layer) {
    pp::platform::SetHtml5FileSystem(pp::platform::Html5FileSystemType::kTemporary, dir);
    nacl_io_init_ppapi(0, nullptr);
    if (mount("", "/html5_temporary", "html5fs", 0, "type=TEMPORARY") != 0) Fail("mount");
    dir = "/html5_temporary";
  }
  printf("native%s (%s)\n", layer ? " through the Linux stand-in" : "", dir.c_str());
#endif
  const std::string path = dir + "/bench.bin";
  Descriptors(path, 32768);
  Descriptors(path, 1 << 20);
  Streams(path, 4096);
  RoundTrip(path);
#ifdef __EMSCRIPTEN__
  printf("END\n");
#endif
  return 0;
}
