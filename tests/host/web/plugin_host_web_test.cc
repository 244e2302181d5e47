// plugin-host-web with the web platform's test module
// (tests/host/web/web_test_module.cc): values both ways, the script's rules
// and errors as plugin-host has them, and crashes.

#include <signal.h>

#include <algorithm>
#include <cstdint>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "src/media_test_support.h"
#include "support/page_host.h"
#include "support/run_program.h"

namespace {

using kelmora_test::ProgramResult;
using kelmora_test::RunProgram;
using kelmora_test::WebBuildDir;

class PluginHostWebTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelmora_test::OnWebHost()) << "KELMORA_WEB_BUILD_DIR names no web build";
    dir_ = kelmora_test::MakeTempDir();
  }

  ProgramResult Play(const std::string& script, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {WebBuildDir() + "/plugin-host-web",
                                     WebBuildDir() + "/web_test_module.wasm"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProgram(argv, script, dir_, 120000);
  }

  std::string dir_;
};

TEST_F(PluginHostWebTest, ValuesReachThePluginMainThreadAndComeBackAsPluginHostPrintsThem) {
  ProgramResult result = Play(
      R"({"type": "t", "data": {"i": -7, "d": 2.5, "big": 3000000000, "tiny": 1e-7, )"
      R"("s": "\u00e9\n\"\u0001", "n": null, "b": [true, false, []], "o": {}}})" "\n"
      "\"log\"\n"
      "{\"$await\": \"echo\", \"match\": {\"data\": {\"d\": 2.5}}}\n");
  ASSERT_EQ(0, result.exit_code) << result.err;
  // Members in name order, as the script's reader gives them; numbers as
  // the page has them, doubles in printf's shortest form.
  EXPECT_EQ((std::vector<std::string>{
                R"({"type":"echo","data":{"data":{"b":[true,false,[]],"big":3e+09,"d":2.5,)"
                R"("i":-7,"n":null,"o":{},"s":"é\n\"\u0001","tiny":1e-07},"type":"t","seen":true},)"
                R"("main":true})"}),
            result.OutLines());
  EXPECT_NE(std::string::npos, result.err.find("LOG echo log\n")) << result.err;
}

// A double var that holds a whole number prints as plugin-host prints it,
// unlike an int32 of the same value.
TEST_F(PluginHostWebTest, DoubleVarsPrintAsPluginHostPrintsThem) {
  ProgramResult result = Play(
      "{\"double\": 40000}\n{\"double\": 21300}\n{\"double\": 7}\n40000\n"
      "{\"$await\": \"echo\"}\n{\"$await\": \"double\", \"match\": 7}\n");
  ASSERT_EQ(0, result.exit_code) << result.err;
  EXPECT_EQ((std::vector<std::string>{R"({"type":"double","data":4e+04})",
                                      R"({"type":"double","data":2.13e+04})",
                                      R"({"type":"double","data":7})",
                                      R"({"type":"echo","data":40000,"main":true})"}),
            result.OutLines());
}

TEST_F(PluginHostWebTest, EachMessageIsAwaitedOnceAndATimeoutEndsTheRun) {
  ProgramResult result = Play(
      "1\n2\n1\n"
      "{\"$await\": \"echo\", \"match\": 2}\n"
      "{\"$await\": \"echo\", \"match\": 1}\n"
      "{\"$await\": \"echo\", \"match\": 1}\n"
      "{\"$await\": \"echo\", \"match\": 1, \"timeout_ms\": 300}\n");
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ(0, result.term_signal);
  EXPECT_EQ(3u, result.OutLines().size()) << result.out;
  EXPECT_EQ("plugin-host: line 7: timed out after 300 ms waiting for \"echo\" matching 1",
            result.ErrLines().back());
}

// Of the messages of one type that no await took, the page keeps the
// newest 256; every one is printed.
TEST_F(PluginHostWebTest, KeepsTheNewestUnawaitedMessagesOfAType) {
  std::string script;
  for (int i = 0; i < 300; ++i) script += std::to_string(i) + "\n";
  script += "{\"$await\": \"echo\", \"match\": 299}\n"
            "{\"$await\": \"echo\", \"match\": 44, \"timeout_ms\": 0}\n"
            "{\"$await\": \"echo\", \"match\": 43, \"timeout_ms\": 0}\n";
  ProgramResult result = Play(script);
  EXPECT_EQ(1, result.exit_code);
  std::vector<std::string> lines = result.OutLines();
  ASSERT_EQ(300u, lines.size());
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ("{\"type\":\"echo\",\"data\":" + std::to_string(i) + ",\"main\":true}", lines[i]);
  }
  EXPECT_EQ("plugin-host: line 303: timed out after 0 ms waiting for \"echo\" matching 43",
            result.ErrLines().back());
}

TEST_F(PluginHostWebTest, BadLinesEndTheRunNamingThem) {
  struct Case {
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1\n\n{\"type\": broken\n", "line 3: not JSON: {\"type\": broken"},
      {"{\"$nope\": 1}\n", "line 1: unknown directive: {\"$nope\": 1}"},
      {"{\"$sleep\": 1, \"$await\": \"x\"}\n", "line 1: unknown directive: {\"$sleep\": 1, \"$await\": \"x\"}"},
      {"{\"$sleep\": -1}\n", "line 1: $sleep wants a number of milliseconds"},
      {"{\"$await\": 5}\n", "line 1: $await wants a message type"},
      {"{\"$destroy\": true}\n1\n", "line 2: the instance was destroyed at line 1"},
      {"{\"$destroy\": true}\n{\"$await\": \"echo\"}\n", "line 2: the instance was destroyed at line 1"},
      {"{\"a\": {\"$nope\": 1}}\n", "line 1: unknown script object $nope"},
      {std::string(100000, '[') + "\n", "line 1: not JSON: nested deeper than 1000 levels"},
      // Live tracks come with the recorder in the browser.
      {"{\"data\": {\"$video\": {}}}\n", "line 1: $video: live tracks are not available in plugin-host-web yet"},
  };
  for (const Case& c : cases) {
    ProgramResult result = Play(c.script);
    EXPECT_EQ(1, result.exit_code) << c.script.substr(0, 80);
    EXPECT_EQ(0, result.term_signal);
    ASSERT_FALSE(result.ErrLines().empty()) << c.script.substr(0, 80);
    EXPECT_EQ("plugin-host: " + c.error, result.ErrLines().back());
  }
  // As deep as allowed still plays.
  ProgramResult allowed = Play("{\"type\": \"x\", \"data\": " + std::string(990, '[') +
                               std::string(990, ']') + "}\n");
  EXPECT_EQ(0, allowed.exit_code) << allowed.err;
}

TEST_F(PluginHostWebTest, ArgumentsAndMissingPartsAsPluginHost) {
  const std::string host = WebBuildDir() + "/plugin-host-web";
  ProgramResult usage = RunProgram({host}, "", dir_);
  EXPECT_EQ(2, usage.exit_code);
  EXPECT_NE(std::string::npos, usage.err.find("usage: plugin-host-web MODULE"));
  const std::string module = WebBuildDir() + "/web_test_module.wasm";
  EXPECT_EQ(2, RunProgram({host, module, "--bogus"}, "", dir_).exit_code);
  EXPECT_EQ(2, RunProgram({host, module, "--persistent-quota", "12k"}, "", dir_).exit_code);
  ProgramResult no_script = RunProgram({host, module, dir_ + "/none.jsonl"}, "", dir_);
  EXPECT_EQ(2, no_script.exit_code);
  EXPECT_NE(std::string::npos, no_script.err.find("plugin-host: cannot open script")) << no_script.err;
  ProgramResult no_module = RunProgram({host, dir_ + "/none.wasm"}, "", dir_);
  EXPECT_EQ(1, no_module.exit_code);
  EXPECT_NE(std::string::npos, no_module.err.find("plugin-host: cannot load module")) << no_module.err;
  // The module's .js beside it names it as well.
  ProgramResult by_loader = RunProgram({host, WebBuildDir() + "/web_test_module.js"}, "1\n", dir_);
  EXPECT_EQ(0, by_loader.exit_code) << by_loader.err;
  EXPECT_EQ(1u, by_loader.OutLines().size());
}

// A trap or abort on a thread of the module reaches the page as a
// "stack_trace" message naming where it happened; then the command dies of
// the signal, as plugin-host does with the module in its process.
TEST_F(PluginHostWebTest, CrashReportsReachThePageBeforeTheCommandDies) {
  struct Case {
    const char* how;
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{"abort", SIGABRT, "SIGABRT"}, Case{"trap", SIGILL, "SIGILL"},
                        Case{"bounds", SIGSEGV, "SIGSEGV"}}) {
    SCOPED_TRACE(c.how);
    ProgramResult result = Play("1\n{\"$await\": \"echo\"}\n{\"crash\": \"" + std::string(c.how) +
                                "\"}\n{\"$sleep\": 60000}\n2\n");
    EXPECT_EQ(c.signal, result.term_signal) << result.err;
    std::vector<std::string> lines = result.OutLines();
    ASSERT_EQ(2u, lines.size()) << result.out;
    EXPECT_EQ("{\"type\":\"echo\",\"data\":1,\"main\":true}", lines[0]);
    Json::Value message, report;
    ASSERT_TRUE(Json::Reader().parse(lines[1], message));
    EXPECT_EQ("stack_trace", message["type"].asString());
    ASSERT_TRUE(Json::Reader().parse(message["data"].asString(), report));
    EXPECT_EQ(c.signal, report["signal"].asInt());
    EXPECT_EQ(c.name, report["name"].asString());
    ASSERT_GT(report["frames"].size(), 1u);
    EXPECT_NE(std::string::npos,
              report["frames"][0]["symbol"].asString().find("WebTestInstance::Crash"))
        << report;
    EXPECT_EQ("web_test_module.wasm", report["frames"][0]["module"].asString());
  }
}

}  // namespace

namespace {

// One instantiation per instance: a page that runs job after job, each on
// a new instance that takes 200 MB, gets that memory back after each job,
// and every thread of each instance ends.
TEST(WebPlatformTest, APageRunsJobAfterJobWithoutGrowing) {
  ASSERT_TRUE(kelmora_test::OnWebHost()) << "KELMORA_WEB_BUILD_DIR names no web build";
  const int mb = 200;
  ProgramResult result = RunProgram(
      {"/usr/bin/node", std::string(KELMORA_SOURCE_DIR) + "/tests/host/web/job_after_job_run.mjs",
       WebBuildDir(), "8", std::to_string(mb)},
      "", "", 600000);
  ASSERT_EQ(0, result.exit_code) << result.err;
  std::vector<std::string> lines = result.OutLines();
  ASSERT_EQ(8u, lines.size()) << result.out << result.err;
  int64_t first = 0, lowest = INT64_MAX, highest = 0;
  for (const std::string& line : lines) {
    Json::Value job;
    ASSERT_TRUE(Json::Reader().parse(line, job)) << line;
    EXPECT_EQ(0, job["workers_left"].asInt()) << line;
    const int64_t rss = job["rss_kb"].asInt64();
    if (!first) first = rss;
    lowest = std::min(lowest, rss);
    highest = std::max(highest, rss);
  }
  // A job's memory may still be on its way back when the next one is
  // measured; eight jobs that kept theirs would hold 1.6 GB.
  EXPECT_LT(highest - lowest, 3 * mb * 1024) << result.out;
}

}  // namespace

namespace {

using kelmora::testing_support::DecodeFile;
using kelmora::testing_support::FileInfo;
using kelmora::testing_support::StreamInfo;

// make web-demo's page, played as a person plays it: the demo recording is
// edited with the page's settings (0.5 s to 3.5 s, 640 x 360, 30 frames a
// second) and the file behind the download link is the edit.
TEST(WebDemoTest, TheDemoPageEditsTheDemoRecordingForDownload) {
  ASSERT_TRUE(kelmora_test::OnWebHost()) << "KELMORA_WEB_BUILD_DIR names no web build";
  const std::string dir = kelmora_test::MakeTempDir();
  // As make demo records it: 1280 x 720 VP8 and Opus.
  ProgramResult made = RunProgram(
      {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=s=1280x720:r=30:d=5", "-f", "lavfi", "-i", "sine=frequency=440:duration=5",
       "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus", "-ac", "2",
       dir + "/demo_recording.webm"},
      "");
  ASSERT_EQ(0, made.exit_code) << made.err;
  for (const char* format : {"mp4", "gif"}) {
    SCOPED_TRACE(format);
    const std::string out = dir + "/downloaded." + format;
    ProgramResult page = RunProgram(
        {"/usr/bin/node", std::string(KELMORA_SOURCE_DIR) + "/tests/host/web/demo_page_run.mjs",
         WebBuildDir(), dir, out, format},
        "", "", 600000);
    ASSERT_EQ(0, page.exit_code) << page.err;
    // The page shows every message.
    EXPECT_NE(std::string::npos, page.out.find("{\"type\":\"start\",\"data\":false}")) << page.out;
    EXPECT_NE(std::string::npos, page.out.find("{\"type\":\"state\",\"data\":{\"state\":\"done\"}}"));
    int frames = 0;
    FileInfo info = DecodeFile(out, [&](const StreamInfo& stream, const AVFrame* frame) {
      if (stream.type == AVMEDIA_TYPE_VIDEO) ++frames;
    });
    ASSERT_TRUE(info.opened);
    const StreamInfo* video = info.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(640, video->width);
    EXPECT_EQ(360, video->height);
    EXPECT_EQ(0, video->decode_errors);
    if (std::string(format) == "mp4") {
      EXPECT_EQ(AV_CODEC_ID_H264, video->codec_id);
      ASSERT_TRUE(info.Find(AVMEDIA_TYPE_AUDIO));
      EXPECT_EQ(AV_CODEC_ID_AAC, info.Find(AVMEDIA_TYPE_AUDIO)->codec_id);
      EXPECT_EQ(90, frames);
      EXPECT_NEAR(3000, info.duration_ms, 50);
    } else {
      EXPECT_EQ(AV_CODEC_ID_GIF, video->codec_id);
      // Three seconds at the GIF's 8 frames a second.
      EXPECT_NEAR(24, frames, 2);
    }
  }
}

}  // namespace
