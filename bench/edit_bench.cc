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
  const std::string media = build + "/bench_media";
  const std::string work = media + "/work";
  mkdir(media.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  const std::string persistent = work + "/persistent";
  mkdir(persistent.c_str(), 0755);
  const std::string input = media + "/" + edit_bench::kInputName;
  if (!edit_bench::Exists(build + "/plugin-host") || !edit_bench::Exists(build + "/edit_module.so")) {
    fprintf(stderr, "edit_bench: run from the build tree after building plugin-host and edit_module\n");
    return 1;
  }
  if (!edit_bench::MakeInput(input)) {
    fprintf(stderr, "edit_bench: could not make the input\n");
    return 1;
  }
  const std::string linked = persistent + "/" + edit_bench::kInputName;
  unlink(linked.c_str());
  // A hard link: no path may lead out of a mount.
  if (link(input.c_str(), linked.c_str()) != 0) return 1;

  const std::string script_path = work + "/edit.jsonl";
  edit_bench::WriteScript(script_path);
  const std::vector<std::string> module_command = {
      build + "/plugin-host", build + "/edit_module.so", "--persistent", persistent,
      "--temporary", work + "/temporary", script_path};
  const std::string messages_path = work + "/messages.jsonl";
  std::vector<std::string> ffmpeg_command;

  Usage module_best, ffmpeg_best;
  module_best.wall_s = ffmpeg_best.wall_s = 1e9;
  for (int i = 0; i < runs; ++i) {
    Usage module = edit_bench::Run(module_command, work, messages_path);
    if (module.status != 0) {
      fprintf(stderr, "edit_bench: plugin-host failed; see %s\n", messages_path.c_str());
      return 1;
    }
    const std::string graph = edit_bench::FfmpegGraph(messages_path, persistent);
    if (graph.empty()) {
      fprintf(stderr, "edit_bench: no edit graph with audio in %s\n", messages_path.c_str());
      return 1;
    }
    ffmpeg_command = edit_bench::FfmpegCommand(graph, work + "/ffmpeg.mp4");
    Usage ffmpeg = edit_bench::Run(ffmpeg_command, work);
    if (ffmpeg.status != 0) {
      fprintf(stderr, "edit_bench: ffmpeg failed; see %s/run.log\n", work.c_str());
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
