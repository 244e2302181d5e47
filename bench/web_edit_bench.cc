// The edit of edit_bench (a 60 s 1920x1080 VP8/Opus WebM: trim 5-45 s, crop
// 1800x1000, box 1280x720, 30 fps, MP4) three ways in one run: edit_module
// built to WebAssembly in headless Chromium (plugin-host-web), the native
// edit_module (plugin-host) and the ffmpeg command line; prints wall time,
// CPU time and peak memory of each side by side and the web module's
// ratios to the other two. CPU time and peak memory are those of the
// whole process tree (sampled every 0.1 s), memory counted proportionally
// (a browser is many processes that share pages).
//   web_edit_bench [runs] [WEB_BUILD_DIR]
// Run from the build tree (the input is made there once, bench_media/);
// the web build is ../build-web unless named. Each side's best wall time
// of |runs| counts.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "edit_bench_support.h"

namespace {

using edit_bench::Usage;

void Print(const char* name, const Usage& usage) {
  printf("%-32s wall %7.2f s   cpu %7.2f s   peak %6.0f MB\n", name, usage.wall_s,
         std::max(usage.cpu_s, usage.tree_cpu_s), usage.tree_peak_kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
  char cwd_buffer[4096];
  if (!getcwd(cwd_buffer, sizeof(cwd_buffer))) return 1;
  const std::string build = cwd_buffer;
  const std::string web = argc > 2 ? argv[2] : build + "/../build-web";
  const std::string media = build + "/bench_media";
  const std::string work = media + "/web_work";
  mkdir(media.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  const std::string persistent = work + "/persistent";
  mkdir(persistent.c_str(), 0755);
  const std::string input = media + "/" + edit_bench::kInputName;
  if (!edit_bench::Exists(build + "/plugin-host") || !edit_bench::Exists(build + "/edit_module.so") ||
      !edit_bench::Exists(web + "/plugin-host-web") || !edit_bench::Exists(web + "/edit_module.wasm")) {
    fprintf(stderr, "web_edit_bench: run from the build tree after make build and make web\n");
    return 1;
  }
  if (!edit_bench::MakeInput(input)) {
    fprintf(stderr, "web_edit_bench: could not make the input\n");
    return 1;
  }
  const std::string linked = persistent + "/" + edit_bench::kInputName;
  unlink(linked.c_str());
  if (link(input.c_str(), linked.c_str()) != 0) return 1;
  const std::string script_path = work + "/edit.jsonl";
  edit_bench::WriteScript(script_path);

  const std::vector<std::string> web_command = {
      web + "/plugin-host-web", web + "/edit_module.wasm", "--persistent", persistent,
      "--temporary", work + "/temporary", script_path};
  const std::vector<std::string> native_command = {
      build + "/plugin-host", build + "/edit_module.so", "--persistent", persistent,
      "--temporary", work + "/temporary", script_path};
  const std::string messages_path = work + "/messages.jsonl";
  std::vector<std::string> ffmpeg_command;

  Usage web_best, native_best, ffmpeg_best;
  web_best.wall_s = native_best.wall_s = ffmpeg_best.wall_s = 1e9;
  for (int i = 0; i < runs; ++i) {
    Usage in_browser = edit_bench::Run(web_command, work, work + "/web_messages.jsonl");
    if (in_browser.status != 0) {
      fprintf(stderr, "web_edit_bench: plugin-host-web failed; see %s/run.log\n", work.c_str());
      return 1;
    }
    Usage native = edit_bench::Run(native_command, work, messages_path);
    if (native.status != 0) {
      fprintf(stderr, "web_edit_bench: plugin-host failed; see %s\n", messages_path.c_str());
      return 1;
    }
    const std::string graph = edit_bench::FfmpegGraph(messages_path, persistent);
    if (graph.empty()) {
      fprintf(stderr, "web_edit_bench: no edit graph with audio in %s\n", messages_path.c_str());
      return 1;
    }
    ffmpeg_command = edit_bench::FfmpegCommand(graph, work + "/ffmpeg.mp4");
    Usage ffmpeg = edit_bench::Run(ffmpeg_command, work);
    if (ffmpeg.status != 0) {
      fprintf(stderr, "web_edit_bench: ffmpeg failed; see %s/run.log\n", work.c_str());
      return 1;
    }
    if (in_browser.wall_s < web_best.wall_s) web_best = in_browser;
    if (native.wall_s < native_best.wall_s) native_best = native;
    if (ffmpeg.wall_s < ffmpeg_best.wall_s) ffmpeg_best = ffmpeg;
  }
  Print("edit_module in Chromium (wasm)", web_best);
  Print("edit_module native (plugin-host)", native_best);
  Print("ffmpeg command line", ffmpeg_best);
  printf("web_edit_bench: wall %.2f s web vs %.2f s native (ratio %.2f, goal at most 3) vs "
         "%.2f s ffmpeg (ratio %.2f); peak %.0f MB web vs %.0f MB native vs %.0f MB ffmpeg\n",
         web_best.wall_s, native_best.wall_s, web_best.wall_s / native_best.wall_s,
         ffmpeg_best.wall_s, web_best.wall_s / ffmpeg_best.wall_s, web_best.tree_peak_kb / 1024.0,
         native_best.tree_peak_kb / 1024.0, ffmpeg_best.tree_peak_kb / 1024.0);
  return 0;
}
