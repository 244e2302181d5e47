// Edits a 60 s 1920x1080 30 fps VP8/Opus WebM (trim 5-45 s, crop 1800x1000,
// box 1280x720, 30 fps, MP4) through plugin-host and edit_module, and the
// same edit with the ffmpeg command line (same filter graph, same encoder
// settings), side by side; prints wall time, CPU time and peak memory of
// both and their ratios on one summary line.
//   edit_bench [runs]
// Run from the build tree; the input is made there once (bench_media/).
// Each side's best wall time of |runs| counts.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "edit_bench_support.h"

namespace {

using edit_bench::Usage;

void Print(const char* name, const Usage& usage) {
  printf("%s: wall %.2f s, cpu %.2f s, peak %.0f MB\n", name, usage.wall_s, usage.cpu_s,
         usage.peak_kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
  char cwd_buffer[4096];
  if (!getcwd(cwd_buffer, sizeof(cwd_buffer))) return 1;
  const std::string build = cwd_buffer;
  if (!edit_bench::Exists(build + "/plugin-host") || !edit_bench::Exists(build + "/edit_module.so")) {
    fprintf(stderr, "edit_bench: run from the build tree after building plugin-host and edit_module\n");
    return 1;
  }
  edit_bench::Workspace workspace;
  if (!edit_bench::Prepare(build, "work", &workspace)) return 1;

  Usage module_best, ffmpeg_best;
  module_best.wall_s = ffmpeg_best.wall_s = 1e9;
  std::vector<std::string> ffmpeg_command;
  for (int i = 0; i < runs; ++i) {
    Usage module, ffmpeg;
    if (!edit_bench::RunNativeAndFfmpeg(build, workspace, &module, &ffmpeg, &ffmpeg_command)) {
      return 1;
    }
    if (module.wall_s < module_best.wall_s) module_best = module;
    if (ffmpeg.wall_s < ffmpeg_best.wall_s) ffmpeg_best = ffmpeg;
  }
  Print("plugin-host edit_module", module_best);
  Print("ffmpeg command line    ", ffmpeg_best);
  printf("filter graph: %s\n", ffmpeg_command[5].c_str());
  printf("edit_bench: wall %.2f s vs %.2f s (ratio %.3f), cpu %.2f s vs %.2f s (ratio %.3f), "
         "peak %.0f MB vs %.0f MB (ratio %.3f)\n",
         module_best.wall_s, ffmpeg_best.wall_s, module_best.wall_s / ffmpeg_best.wall_s,
         module_best.cpu_s, ffmpeg_best.cpu_s, module_best.cpu_s / ffmpeg_best.cpu_s,
         module_best.peak_kb / 1024.0, ffmpeg_best.peak_kb / 1024.0,
         static_cast<double>(module_best.peak_kb) / ffmpeg_best.peak_kb);
  return 0;
}
