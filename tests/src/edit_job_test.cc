#include "edit_job.h"

#include <gtest/gtest.h>

#include "browser_scene.h"
#include "edit_test_media.h"
#include "media_test_support.h"

namespace kelmora {
namespace {

using edit_test::TestMediaSpec;
using edit_test::WriteTestMedia;
using testing_support::BrowserFixture;
using testing_support::DecodeFile;
using testing_support::FileInfo;
using testing_support::TempDir;

// A video-only input of |seconds| whole seconds, one frame per second.
std::string WriteInput(const TempDir& dir, const std::string& name, int width, int height,
                       int seconds) {
  const std::string path = dir.File(name);
  TestMediaSpec spec;
  spec.videos = {{width, height}};
  spec.frame_count = seconds;
  spec.video_time_base = {1, 1};
  EXPECT_EQ("", WriteTestMedia(path, spec));
  return path;
}

// Runs Init, quietly; its result.
int QuietInit(EditJob* job) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int result = job->Init();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return result;
}

// Initialises the job and runs it as the instance does: the number of
// failed steps, or -1 when Init failed.
int InitAndRun(EditJob* job) {
  if (QuietInit(job) < 0) return -1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int failed = 0;
  while (!job->IsDone()) {
    if (job->Step() < 0) ++failed;
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return failed;
}

TEST(EditJobTest, DurationFollowsTheTrim) {
  TempDir dir;
  EditJob job;
  job.config_.inFilename = WriteInput(dir, "in.mkv", 64, 48, 10);
  job.config_.outFilename = dir.File("out.mp4");
  job.config_.outFormat = kEditOutFormatMp4;
  ASSERT_GE(QuietInit(&job), 0);
  EXPECT_EQ(10000, job.GetDurationMs());
  // The configuration is read at every call; the graph is not involved.
  job.config_.trim = TrimRange{1.5, 4};
  EXPECT_EQ(2500, job.GetDurationMs());
  job.config_.trim = TrimRange{1.5, 20};
  EXPECT_EQ(8500, job.GetDurationMs());
  job.config_.trim = TrimRange{1.5, 0};
  EXPECT_EQ(8500, job.GetDurationMs());
  job.config_.trim = TrimRange{-3, 2.0009};
  EXPECT_EQ(2000, job.GetDurationMs());
  // An end before the start is not checked.
  job.config_.trim = TrimRange{5, 2};
  EXPECT_EQ(-3000, job.GetDurationMs());
}

TEST(EditJobTest, GifSizeCheck) {
  TempDir dir;
  const std::string minute = WriteInput(dir, "minute.mkv", 640, 480, 60);
  const std::string shorter = WriteInput(dir, "shorter.mkv", 640, 480, 59);

  EditJob job;
  job.config_.inFilename = minute;
  job.config_.outFilename = dir.File("out.gif");
  job.config_.outFormat = kEditOutFormatGif;
  job.config_.trim = TrimRange{0, 5};  // does not lower the estimate
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, job.Init());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(testing_support::EndsWith(testing::internal::GetCapturedStderr(),
                                        "File too large for gif export\n"));
  EXPECT_EQ(737280000, job.EstimateGifSize(640, 480));
  EXPECT_FALSE(DecodeFile(dir.File("out.gif")).opened);

  job.config_.scale = Size{320, 240};
  EXPECT_EQ(184320000, job.EstimateGifSize(640, 480));
  job.config_.scale = Size{4000, 4000};
  EXPECT_EQ(737280000, job.EstimateGifSize(640, 480));
  // The size the scale step gives: sides of 0 or -1 keep the input's, one
  // side follows the other's aspect ratio.
  job.config_.scale = Size{0, 0};
  EXPECT_EQ(737280000, job.EstimateGifSize(640, 480));
  job.config_.scale = Size{640, 0};
  EXPECT_EQ(737280000, job.EstimateGifSize(640, 480));
  job.config_.scale = Size{-1, -1};
  EXPECT_EQ(737280000, job.EstimateGifSize(640, 480));
  job.config_.scale = Size{320, -1};
  EXPECT_EQ(184320000, job.EstimateGifSize(640, 480));
  job.config_.scale = Size{-2, 101};  // 134 x 101
  EXPECT_EQ(5LL * 134 * 101 * 60000 * 8 / 1000, job.EstimateGifSize(640, 480));

  EditJob accepted;
  accepted.config_ = job.config_;
  accepted.config_.scale.reset();
  accepted.config_.inFilename = shorter;
  EXPECT_GE(QuietInit(&accepted), 0);
  EXPECT_EQ(724992000, accepted.EstimateGifSize(640, 480));
  // 1280 x 720 is refused from 19912 ms on: the estimate scales with the
  // input's duration only.
  EXPECT_GT(accepted.EstimateGifSize(1280, 720), EditJob::kMaxGifSize);
}

TEST(EditJobTest, VideoOnlyMp4EndsWithTheVideo) {
  TempDir dir;
  EditJob job;
  job.config_.inFilename = WriteInput(dir, "in.mkv", 64, 48, 3);
  job.config_.outFilename = dir.File("out.mp4");
  job.config_.outFormat = kEditOutFormatMp4;
  job.config_.fps = 5;
  ASSERT_EQ(0, InitAndRun(&job));
  EXPECT_EQ(3000, job.GetProgressMs());

  FileInfo info = DecodeFile(dir.File("out.mp4"));
  ASSERT_TRUE(info.opened);
  ASSERT_EQ(1u, info.streams.size());
  EXPECT_EQ(AV_CODEC_ID_H264, info.streams[0].codec_id);
  // Re-sampled at 5 per second up to the input's end at 3 s: the last
  // picture, at 2 s, lasts as long as the gap before it.
  EXPECT_EQ(15, info.streams[0].decoded_frames);
}

// The page shows "progressMs" against "totalMs": a trim of 2 s of a browser
// recording of 4.8 s reports no more than 2000 after any step, and 2000
// once both streams have ended.
TEST(EditJobTest, ProgressNeverPassesTheTotal) {
  TempDir dir;
  for (int32_t format : {kEditOutFormatMp4, kEditOutFormatGif}) {
    EditJob job;
    job.config_.inFilename = BrowserFixture("stall_vp8.webm");
    job.config_.outFilename = dir.File(format == kEditOutFormatGif ? "out.gif" : "out.mp4");
    job.config_.outFormat = format;
    job.config_.trim = TrimRange{0.5, 2.5};
    ASSERT_GE(QuietInit(&job), 0);
    ASSERT_EQ(2000, job.GetDurationMs());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int64_t highest = -1;
    int steps = 0;
    while (!job.IsDone() && steps++ < 100000) {
      EXPECT_GE(job.Step(), 0);
      highest = std::max(highest, job.GetProgressMs());
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(job.IsDone());
    EXPECT_EQ(2000, highest) << format;
    EXPECT_EQ(2000, job.GetProgressMs()) << format;
  }
}

// Without a format the writer's defaults hold and the name picks the
// container.
TEST(EditJobTest, OtherFormatFollowsTheFileName) {
  TempDir dir;
  EditJob job;
  job.config_.inFilename = WriteInput(dir, "in.mkv", 64, 48, 2);
  job.config_.outFilename = dir.File("out.webm");
  ASSERT_EQ(0, InitAndRun(&job));
  FileInfo info = DecodeFile(dir.File("out.webm"));
  ASSERT_TRUE(info.opened);
  EXPECT_EQ("matroska,webm", info.format_name);
  ASSERT_EQ(1u, info.streams.size());
  EXPECT_EQ(AV_CODEC_ID_VP8, info.streams[0].codec_id);
  EXPECT_EQ(2, info.streams[0].decoded_frames);
}

}  // namespace
}  // namespace kelmora
