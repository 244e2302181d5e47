// The media libraries built for the web open page paths through the web file
// layer, as on Linux through the stand-in (tests/platform/file_layer_test.cc,
// quota_test.cc). Run by media_files_test_page.mjs, one group per module
// instantiation (argv[1]).

#include <Magick++.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "mini_test.h"
#include "nacl_io/nacl_io.h"
#include "support/media_files.h"

namespace {

std::string Head(const std::string& path, size_t count) {
  int fd = open(path.c_str(), O_RDONLY);
  std::string text(count, '\0');
  ssize_t got = fd >= 0 ? read(fd, &text[0], count) : -1;
  if (fd >= 0) close(fd);
  return got >= 0 ? text.substr(0, got) : "<missing>";
}

int64_t SizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

WEB_TEST(media, LibrariesOpenPagePaths) {
  // The web build's library writes Matroska, not WAV.
  EXPECT_EQ(0, kelmora_test::WriteTone("/html5_persistent/tone.mka", "matroska"));
  EXPECT_EQ("\x1a\x45\xdf\xa3", Head("/html5_persistent/tone.mka", 4));
  AVFormatContext* input = nullptr;
  ASSERT_TRUE(avformat_open_input(&input, "/html5_persistent/tone.mka", nullptr, nullptr) == 0);
  EXPECT_TRUE(avformat_find_stream_info(input, nullptr) >= 0);
  EXPECT_EQ(1u, input->nb_streams);
  EXPECT_EQ(8000, input->streams[0]->codecpar->sample_rate);
  EXPECT_EQ(static_cast<int64_t>(AV_TIME_BASE), input->duration);
  avformat_close_input(&input);
  EXPECT_EQ(AVERROR(ENOENT),
            avformat_open_input(&input, "/html5_persistent/missing.webm", nullptr, nullptr));

  Magick::InitializeMagick(nullptr);
  Magick::Image image(Magick::Geometry(4, 4), Magick::Color("red"));
  image.write("/html5_persistent/out.gif");
  EXPECT_EQ("GIF8", Head("/html5_persistent/out.gif", 4));
  Magick::Image back;
  back.read("/html5_persistent/out.gif");
  EXPECT_EQ(4u, back.columns());
  // The page put a PNG there before.
  Magick::Image branding;
  branding.read("/html5_temporary/branding.png");
  EXPECT_EQ(6u, branding.columns());
  EXPECT_EQ(4u, branding.rows());
}

// The page's quota for the persistent file system: 10000 bytes.
WEB_TEST(media_quota, WriteFailsWhenFull) {
  EXPECT_EQ(AVERROR(ENOSPC), kelmora_test::WriteThroughAvio("/html5_persistent/out.bin", 8));
  EXPECT_TRUE(SizeOf("/html5_persistent/out.bin") <= 10000);
  EXPECT_TRUE(SizeOf("/html5_persistent/out.bin") > 0);
}

}  // namespace

int main(int argc, char** argv) {
  nacl_io_init_ppapi(0, nullptr);
  mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT");
  mount("", "/html5_temporary", "html5fs", 0, "type=TEMPORARY");
  mini_test::RunGroup(argc > 1 ? argv[1] : "");
  return 0;
}
