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
  if (!edit_bench::Exists(build + "/plugin-host") || !edit_bench::Exists(build + "/edit_module.so") ||
      !edit_bench::Exists(web + "/plugin-host-web") || !edit_bench::Exists(web + "/edit_module.wasm")) {
    fprintf(stderr, "web_edit_bench: run from the build tree after make build and make web\n");
    return 1;
  }
  edit_bench::Workspace workspace;
  if (!edit_bench::Prepare(build, "web_work", &workspace)) return 1;
  const std::vector<std::string> web_command = {
      web + "/plugin-host-web", web + "/edit_module.wasm", "--persistent", workspace.persistent,
      "--temporary", workspace.work + "/temporary", workspace.script};

  Usage web_best, native_best, ffmpeg_best;
  web_best.wall_s = native_best.wall_s = ffmpeg_best.wall_s = 1e9;
  std::vector<std::string> ffmpeg_command;
  for (int i = 0; i < runs; ++i) {
    Usage in_browser =
        edit_bench::Run(web_command, workspace.work, workspace.work + "/web_messages.jsonl");
    if (in_browser.status != 0) {
      fprintf(stderr, "web_edit_bench: plugin-host-web failed; see %s/run.log\n",
              workspace.work.c_str());
      return 1;
    }
    Usage native, ffmpeg;
    if (!edit_bench::RunNativeAndFfmpeg(build, workspace, &native, &ffmpeg, &ffmpeg_command)) {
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
