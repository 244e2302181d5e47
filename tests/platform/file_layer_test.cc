// The sandbox's file layer: paths under a mount point reach the host
// directory for every caller in the process, also for the media libraries.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <Magick++.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "av_holders.h"
#include "nacl_io/nacl_io.h"
#include "ppplatform/file_systems.h"
#include "support/child_session.h"
#include "support/media_files.h"
#include "utils.h"

namespace {

using pp::platform::Html5FileSystemType;
using pp::platform::HostPathFor;

// Each test gets two new host directories and its own two mounts, so files and mounts never carry
// over between tests.
class FileLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    persistent_ = kelmora_test::MakeTempDir();
    temporary_ = kelmora_test::MakeTempDir();
    ASSERT_FALSE(persistent_.empty());
    // Mounts left by an earlier test are removed before the directories are offered; mount uses
    // whatever directory is offered at that moment (see MountFollowsWhatTheBrowserOffers).
    pp::platform::UnmountAll();
    pp::platform::SetHtml5FileSystem(Html5FileSystemType::kPersistent, persistent_);
    pp::platform::SetHtml5FileSystem(Html5FileSystemType::kTemporary, temporary_);
    // The layer is initialised before mount is called.
    ASSERT_EQ(0, nacl_io_init_ppapi(1, nullptr));
    // The mount options name the file system type, and the type chooses which offered directory
    // backs the mount point.
    ASSERT_EQ(0, mount("", "/html5_persistent", "html5fs", 0,
                       "type=PERSISTENT,expected_size=1048576"));
    ASSERT_EQ(0, mount("", "/html5_temporary", "html5fs", 0,
                       "type=TEMPORARY,expected_size=1048576"));
  }
  // Unmounting after each test keeps later tests in the process from resolving page paths into
  // this test's directories.
  void TearDown() override { pp::platform::UnmountAll(); }

  std::string persistent_;
  std::string temporary_;
};

TEST_F(FileLayerTest, PathCallsReachTheHostDirectory) {
  FILE* file = fopen("/html5_persistent/notes.txt", "w");
  ASSERT_NE(nullptr, file);
  fputs("hello", file);
  fclose(file);
  EXPECT_EQ("hello", kelmora_test::ReadFile(persistent_ + "/notes.txt"));

  struct stat info;
  ASSERT_EQ(0, stat("/html5_persistent/notes.txt", &info));
  // Five bytes, the length of "hello", as stat sees them through the mount.
  EXPECT_EQ(5, info.st_size);
  EXPECT_EQ(0, lstat("/html5_persistent/notes.txt", &info));
  EXPECT_EQ(0, access("/html5_persistent/notes.txt", R_OK));
  EXPECT_EQ(0, mkdir("/html5_persistent/dir", 0755));
  EXPECT_EQ(0, rename("/html5_persistent/notes.txt", "/html5_persistent/dir/moved.txt"));
  EXPECT_EQ("hello", kelmora_test::ReadFile(persistent_ + "/dir/moved.txt"));

  int fd = open("/html5_persistent/dir/raw.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(3, write(fd, "abc", 3));
  close(fd);
  // openat with AT_FDCWD and an absolute path goes through the same mapping as open.
  fd = openat(AT_FDCWD, "/html5_persistent/dir/raw.bin", O_RDONLY);
  ASSERT_GE(fd, 0);
  char text[4] = {};
  EXPECT_EQ(3, read(fd, text, 3));
  close(fd);
  EXPECT_STREQ("abc", text);

  DIR* dir = opendir("/html5_persistent/dir");
  ASSERT_NE(nullptr, dir);
  std::set<std::string> names;
  while (struct dirent* entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  // The listing of a mapped directory includes "." and "..", as a host listing does.
  EXPECT_EQ((std::set<std::string>{".", "..", "moved.txt", "raw.bin"}), names);

  // Truncating "abc" to one byte leaves "a" in the host file.
  EXPECT_EQ(0, truncate("/html5_persistent/dir/raw.bin", 1));
  EXPECT_EQ("a", kelmora_test::ReadFile(persistent_ + "/dir/raw.bin"));
  EXPECT_EQ(0, unlink("/html5_persistent/dir/raw.bin"));
  EXPECT_EQ(0, remove("/html5_persistent/dir/moved.txt"));
  EXPECT_EQ(0, rmdir("/html5_persistent/dir"));
  // After rmdir, the host directory itself is gone.
  EXPECT_NE(0, access((persistent_ + "/dir").c_str(), F_OK));

  // The temporary file system has its own directory.
  file = fopen("/html5_temporary/t.txt", "w");
  ASSERT_NE(nullptr, file);
  fclose(file);
  EXPECT_EQ(0, access((temporary_ + "/t.txt").c_str(), F_OK));
  EXPECT_NE(0, access((persistent_ + "/t.txt").c_str(), F_OK));

  // A missing file fails as it would on the host.
  errno = 0;
  EXPECT_EQ(nullptr, fopen("/html5_persistent/missing.webm", "rb"));
  // The host's errno for a missing file reaches the caller unchanged.
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(FileLayerTest, PathsAreNormalisedAndOtherPathsUntouched) {
  // HostPathFor resolves a page path to the host path the calls above use.
  EXPECT_EQ(persistent_ + "/a/b.webm", HostPathFor("/html5_persistent/a/b.webm"));
  // A doubled slash, "." and "a/.." are collapsed before matching, so
  // "//html5_persistent/./a/../b" becomes persistent_/b.
  EXPECT_EQ(persistent_ + "/b", HostPathFor("//html5_persistent/./a/../b"));
  // The mount point itself maps to the bare directory, without a trailing slash.
  EXPECT_EQ(persistent_, HostPathFor("/html5_persistent/"));
  // ".." cannot climb out of the mount point into the host's directories.
  EXPECT_EQ("", HostPathFor("/html5_persistent/../../etc/passwd"));
  // ".." that stops at the root can still enter the other mount, so this resolves to temporary_/x.
  EXPECT_EQ(temporary_ + "/x", HostPathFor("/html5_persistent/../html5_temporary/x"));
  // The mount name must match a whole path component; a longer name that only begins with it gets
  // no mapping.
  EXPECT_EQ("", HostPathFor("/html5_persistentX/a"));
  // A relative path gets no mapping.
  EXPECT_EQ("", HostPathFor("html5_persistent/a"));

  // A path under no mount point is the host's own.
  std::string own = persistent_ + "/own.txt";
  FILE* file = fopen(own.c_str(), "w");
  ASSERT_NE(nullptr, file);
  fclose(file);
  EXPECT_EQ(0, access(own.c_str(), F_OK));
}

TEST_F(FileLayerTest, MountFollowsWhatTheBrowserOffers) {
  // Offering no persistent directory stands for a browser that refuses that file system; mounting
  // it then fails with ENODEV.
  pp::platform::SetHtml5FileSystem(Html5FileSystemType::kPersistent, "");
  errno = 0;
  EXPECT_EQ(-1, mount("", "/html5_other", "html5fs", 0, "type=PERSISTENT"));
  EXPECT_EQ(ENODEV, errno);
  EXPECT_EQ("", HostPathFor("/html5_other/a"));
  // A failed mount leaves an earlier one alone.
  EXPECT_EQ(-1, mount("", "/html5_persistent", "html5fs", 0, "type=PERSISTENT"));
  EXPECT_EQ(persistent_ + "/a", HostPathFor("/html5_persistent/a"));
  // Unknown type.
  EXPECT_EQ(-1, mount("", "/html5_other", "html5fs", 0, "type=OTHER"));
  // Mounting again on a mount point moves it.
  EXPECT_EQ(0, mount("", "/html5_persistent", "html5fs", 0, "type=TEMPORARY"));
  EXPECT_EQ(temporary_ + "/a", HostPathFor("/html5_persistent/a"));
}

TEST_F(FileLayerTest, MediaLibrariesOpenPagePaths) {
  // The tone helper writes by page path, and the file shows up in the host directory with a RIFF
  // header.
  ASSERT_EQ(0, kelmora_test::WriteTone("/html5_persistent/tone.wav", "wav"));
  EXPECT_EQ("RIFF", kelmora_test::ReadFile(persistent_ + "/tone.wav").substr(0, 4));
  AVFormatContext* input = nullptr;
  // libavformat opens the file by path on its own, and the layer still maps the path.
  ASSERT_EQ(0, avformat_open_input(&input, "/html5_persistent/tone.wav", nullptr, nullptr));
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  ASSERT_EQ(1u, input->nb_streams);
  // One stream at 8000 Hz, lasting one second within 0.01 s.
  EXPECT_EQ(8000, input->streams[0]->codecpar->sample_rate);
  EXPECT_NEAR(1.0, input->duration / static_cast<double>(AV_TIME_BASE), 0.01);
  avformat_close_input(&input);

  // ImageMagick is initialised once before the first image is made.
  kelmora::InitializeMagickOnce();
  Magick::Image image(Magick::Geometry(4, 4), Magick::Color("red"));
  // ImageMagick writes and reads the GIF by page path as well; "GIF8" shows the host file is a
  // real GIF.
  image.write("/html5_persistent/out.gif");
  EXPECT_EQ("GIF8", kelmora_test::ReadFile(persistent_ + "/out.gif").substr(0, 4));
  Magick::Image back;
  back.read("/html5_persistent/out.gif");
  EXPECT_EQ(4u, back.columns());
}

}  // namespace
