// The demo's edit scripts (scripts/demo/edit_module*.jsonl) through
// plugin-host with the native module and through plugin-host-web with the
// wasm module, on the same recording: the page gets the same messages and
// console lines, and the files hold the same pictures.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "src/media_test_support.h"
#include "support/page_host.h"
#include "support/run_program.h"

namespace {

using kelmora::testing_support::DecodeFile;
using kelmora::testing_support::FileInfo;
using kelmora::testing_support::StreamInfo;
using kelmora_test::ProgramResult;
using kelmora_test::RunProgram;

// One host's run, with its output cut down to what both hosts must agree on.
struct HostRun {
  ProgramResult result;
  std::vector<std::string> messages;  // all but "tty" and progress reports
  std::vector<std::string> console;
};

// Each run gets its own persistent and temporary directories under |dir|, and the script is read
// from the source tree's scripts/demo.
HostRun Play(const std::vector<std::string>& host, const std::string& dir, const std::string& script) {
  HostRun run;
  std::vector<std::string> argv = host;
  argv.insert(argv.end(), {"--persistent", dir + "/persistent", "--temporary", dir + "/temporary",
                           std::string(KELMORA_SOURCE_DIR) + "/scripts/demo/" + script});
  run.result = RunProgram(argv, "", dir, 600000);
  // Lines that do not parse as JSON are dropped, as are tty messages and the "started" state
  // report. Every other message is kept in order.
  for (const std::string& line : run.result.OutLines()) {
    Json::Value message;
    if (!Json::Reader().parse(line, message)) continue;
    if (message["type"] == "tty") continue;
    if (message["type"] == "state" && message["data"]["state"] == "started") continue;
    run.messages.push_back(line);
  }
  for (const std::string& line : run.result.ErrLines()) {
    // Only console lines beginning "LOG " or "ERROR " are compared; any other standard error
    // output is left out.
    if (line.compare(0, 4, "LOG ") == 0 || line.compare(0, 6, "ERROR ") == 0) {
      run.console.push_back(line);
    }
  }
  return run;
}

// Mean luma of each picture of |path|.
std::vector<double> Lumas(const std::string& path, FileInfo* info) {
  // Sums plane 0 row by row, stepping by linesize because rows may be padded past the width. For
  // 1280 x 720 the sum is divided by 921600.
  std::vector<double> lumas;
  *info = DecodeFile(path, [&](const StreamInfo& stream, const AVFrame* frame) {
    if (stream.type != AVMEDIA_TYPE_VIDEO) return;
    double sum = 0;
    for (int y = 0; y < frame->height; ++y) {
      for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
    }
    lumas.push_back(sum / (frame->width * frame->height));
  });
  return lumas;
}

TEST(HostParityTest, TheDemoEditsGiveThePageAndTheFilesTheSameInBothHosts) {
  // Without a web build the test fails instead of skipping.
  ASSERT_TRUE(kelmora_test::OnWebHost()) << "KELMORA_WEB_BUILD_DIR names no web build";
  const std::string native_dir = kelmora_test::MakeTempDir();
  const std::string web_dir = kelmora_test::MakeTempDir();
  // As make demo records it: 1280 x 720 VP8 and Opus, a moving picture.
  for (const std::string& dir : {native_dir, web_dir}) {
    ASSERT_EQ(0, system(("mkdir -p " + dir + "/persistent " + dir + "/temporary").c_str()));
    ProgramResult made = RunProgram(
        {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=s=1280x720:r=30:d=5", "-f", "lavfi", "-i", "sine=frequency=440:duration=5",
         "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-threads", "1",
         "-c:a", "libopus", "-ac", "2", dir + "/persistent/demo_recording.webm"},
        "");
    ASSERT_EQ(0, made.exit_code) << made.err;
  }
  for (const char* script : {"edit_module.jsonl", "edit_module_gif.jsonl"}) {
    SCOPED_TRACE(script);
    // The native host is given the .so directly; HostCommand gives the web host and its module.
    HostRun native = Play({kelmora_test::BuildPath("plugin-host"), kelmora_test::BuildPath("edit_module.so")},
                      native_dir, script);
    HostRun web = Play(kelmora_test::HostCommand("edit_module"), web_dir, script);
    ASSERT_EQ(0, native.result.exit_code) << native.result.err;
    ASSERT_EQ(0, web.result.exit_code) << web.result.err;
    EXPECT_FALSE(native.messages.empty());
    // Messages and console lines must match exactly, order included.
    EXPECT_EQ(native.messages, web.messages);
    EXPECT_EQ(native.console, web.console);
  }
  // The encoders differ (the web's have no assembly), the pictures do not.
  for (const char* name : {"demo_edit.mp4", "demo_edit.gif"}) {
    SCOPED_TRACE(name);
    FileInfo native_info, web_info;
    std::vector<double> native = Lumas(native_dir + "/persistent/" + name, &native_info);
    std::vector<double> web = Lumas(web_dir + "/persistent/" + name, &web_info);
    ASSERT_TRUE(native_info.opened && web_info.opened);
    EXPECT_EQ(native_info.format_name, web_info.format_name);
    // The files may differ byte for byte. Durations must agree within 1 ms, picture counts exactly
    // (more than 10), and each picture's mean luma within 2.0.
    EXPECT_NEAR(native_info.duration_ms, web_info.duration_ms, 1);
    const StreamInfo* native_video = native_info.Find(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* web_video = web_info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(native_video && web_video);
    EXPECT_EQ(native_video->width, web_video->width);
    EXPECT_EQ(native_video->height, web_video->height);
    ASSERT_EQ(native.size(), web.size());
    ASSERT_GT(native.size(), 10u);
    for (size_t i = 0; i < native.size(); ++i) EXPECT_NEAR(native[i], web[i], 2.0) << "picture " << i;
    // Audio is compared only for whether a stream exists in both files.
    EXPECT_EQ(native_info.Find(AVMEDIA_TYPE_AUDIO) != nullptr, web_info.Find(AVMEDIA_TYPE_AUDIO) != nullptr);
  }
}

}  // namespace
