#ifndef KELMORA_BENCH_EDIT_BENCH_SUPPORT_H_
#define KELMORA_BENCH_EDIT_BENCH_SUPPORT_H_

// What the edit benchmarks share: the 60 s 1920x1080 30 fps VP8/Opus input
// (made once), the edit (trim 5-45 s, crop 1800x1000, box 1280x720, 30 fps,
// MP4) as a page script, the same edit on the ffmpeg command line, and
// running a command while measuring it. One thread.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

namespace edit_bench {

const char kInputName[] = "edit_bench_input.webm";
// Left and top of the crop: the 1800 x 1000 region in the middle.
constexpr int kCropLeft = 60;
constexpr int kCropTop = 40;

struct Usage {
  double wall_s = 0;
  // The child's own and its waited-for descendants', and that of all its
  // descendants as sampled (a browser's processes are not all waited for
  // by the command that started it).
  double cpu_s = 0;
  double tree_cpu_s = 0;
  // The child's own peak resident size, and the peak of the proportional
  // sizes of it and all its descendants (a browser is many processes).
  long peak_kb = 0;
  long tree_peak_kb = 0;
  int status = -1;
};

// The proportional resident kB of |pid| (what it alone accounts for).
inline long ProportionalKb(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kb;
      return kb;
    }
    rollup.ignore(4096, '\n');
  }
  return 0;
}

// The processes below |root| (and it): their proportional kB now, and
// each one's CPU seconds so far into |cpu_s|.
inline long SampleTree(int root, std::map<int, double>* cpu_s) {
  std::map<int, int> parents;
  std::map<int, double> cpu;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const int pid = atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      int parent = 0;
      unsigned long user = 0, system = 0;
      if (sscanf(text.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                 &state, &parent, &user, &system) == 4) {
        parents[pid] = parent;
        cpu[pid] = static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
      }
    }
    closedir(proc);
  }
  long total = 0;
  for (const auto& process : parents) {
    for (int pid = process.first; pid > 1; pid = parents.count(pid) ? parents[pid] : 0) {
      if (pid == root) {
        total += ProportionalKb(process.first);
        (*cpu_s)[process.first] = cpu[process.first];
        break;
      }
    }
  }
  return total;
}

// Runs |argv| in |cwd| with its standard output into |output_path|
// (empty: thrown away) and its standard error into run.log, sampling the
// memory of its process tree every 100 ms.
inline Usage Run(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& output_path = "") {
  Usage usage;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (!freopen("/dev/null", "r", stdin)) _exit(126);
    if (!freopen(output_path.empty() ? "/dev/null" : output_path.c_str(), "w", stdout) ||
        !freopen("run.log", "w", stderr)) {
      _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage resources {};
  std::map<int, double> tree_cpu;
  while (wait4(pid, &status, WNOHANG, &resources) == 0) {
    usage.tree_peak_kb = std::max(usage.tree_peak_kb, SampleTree(pid, &tree_cpu));
    usleep(100000);
  }
  for (const auto& process : tree_cpu) usage.tree_cpu_s += process.second;
  usage.wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  usage.cpu_s = resources.ru_utime.tv_sec + resources.ru_utime.tv_usec / 1e6 +
                resources.ru_stime.tv_sec + resources.ru_stime.tv_usec / 1e6;
  usage.peak_kb = resources.ru_maxrss;
  usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return usage;
}

inline bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The input as the recorder writes it: VP8 and Opus. Written under another
// name and renamed when whole, so an interrupted run leaves no short input;
// that name says nothing of the format, hence "-f webm".
inline bool MakeInput(const std::string& path) {
  if (Exists(path)) return true;
  fprintf(stderr, "edit_bench: making %s once with ffmpeg\n", path.c_str());
  std::string dir = path.substr(0, path.rfind('/'));
  Usage made = Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1920x1080:r=30:d=60", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=60", "-ac", "2", "-c:v",
                    "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "4M", "-threads",
                    "1", "-c:a", "libopus", "-shortest", "-f", "webm", path + ".part"},
                   dir);
  return made.status == 0 && rename((path + ".part").c_str(), path.c_str()) == 0;
}

// Writes the page script of the edit to |path|.
inline void WriteScript(const std::string& path) {
  const std::string config =
      "{\\\"inFilename\\\": \\\"/html5_persistent/" + std::string(kInputName) +
      "\\\", \\\"outFilename\\\": \\\"/html5_persistent/edit.mp4\\\", \\\"outFormat\\\": \\\"mp4\\\", "
      "\\\"trim\\\": {\\\"start\\\": 5, \\\"end\\\": 45}, "
      "\\\"crop\\\": {\\\"left\\\": " + std::to_string(kCropLeft) + ", \\\"top\\\": " +
      std::to_string(kCropTop) + ", \\\"width\\\": 1800, \\\"height\\\": 1000}, "
      "\\\"scale\\\": {\\\"width\\\": 1280, \\\"height\\\": 720}, \\\"fps\\\": 30}";
  std::ofstream script(path);
  script << "{\"type\": \"start\", \"data\": {\"chromeVersion\": 60, \"config\": \"" << config
         << "\"}}\n"
         << "{\"$await\": \"start\", \"match\": false, \"timeout_ms\": 60000}\n"
         << "{\"$await\": \"state\", \"match\": {\"state\": \"done\"}, \"timeout_ms\": 600000}\n";
}

// The graph text that the module printed ("using edit graph: ...") in the
// page's messages, with the module's file system path made the host's, and
// the sinks' format filters and labels that the command line needs.
inline std::string FfmpegGraph(const std::string& messages_path, const std::string& persistent) {
  std::ifstream messages(messages_path);
  const std::string prefix = "using edit graph: ";
  std::string line;
  while (std::getline(messages, line)) {
    Json::Value message;
    Json::Reader reader;
    if (!reader.parse(line, message) || message["type"].asString() != "tty") continue;
    std::string text = message["data"].asString();
    if (text.compare(0, prefix.size(), prefix) != 0) continue;
    text = text.substr(prefix.size());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string mount = "/html5_persistent/";
    for (size_t at = text.find(mount); at != std::string::npos; at = text.find(mount, at)) {
      text.replace(at, mount.size(), persistent + "/");
      at += persistent.size() + 1;
    }
    const size_t split = text.find(';');
    if (split == std::string::npos) return "";
    return text.substr(0, split) + ",format=pix_fmts=yuv420p[v];" + text.substr(split + 1) +
           ",aformat=sample_fmts=fltp:channel_layouts=stereo[a]";
  }
  return "";
}

// The writer's x264 threads: half the online processors, rounded up.
inline int WriterThreads() {
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>((processors + 1) / 2);
}

// The ffmpeg command line of the same edit, |graph| from FfmpegGraph.
inline std::vector<std::string> FfmpegCommand(const std::string& graph, const std::string& out) {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-filter_complex", graph,
          "-map", "[v]", "-map", "[a]",
          "-c:v", "libx264", "-preset", "ultrafast", "-crf", "24", "-profile:v", "baseline",
          "-level", "30", "-threads", std::to_string(WriterThreads()),
          "-c:a", "aac", "-q:a", "4", "-b:a", "128k", "-f", "mp4", out};
}

// Where a bench works: under |build|/bench_media/, the input (made once)
// and |name|/ with the page script and the input linked into its
// persistent directory.
struct Workspace {
  std::string work;
  std::string persistent;
  std::string script;
};

// False, said on standard error, when the workspace cannot be made.
inline bool Prepare(const std::string& build, const std::string& name, Workspace* workspace) {
  const std::string media = build + "/bench_media";
  workspace->work = media + "/" + name;
  workspace->persistent = workspace->work + "/persistent";
  workspace->script = workspace->work + "/edit.jsonl";
  mkdir(media.c_str(), 0755);
  mkdir(workspace->work.c_str(), 0755);
  mkdir(workspace->persistent.c_str(), 0755);
  const std::string input = media + "/" + kInputName;
  if (!MakeInput(input)) {
    fprintf(stderr, "edit_bench: could not make the input\n");
    return false;
  }
  const std::string linked = workspace->persistent + "/" + kInputName;
  unlink(linked.c_str());
  // A hard link: no path may lead out of a mount.
  if (link(input.c_str(), linked.c_str()) != 0) {
    fprintf(stderr, "edit_bench: cannot link the input into %s\n", workspace->persistent.c_str());
    return false;
  }
  WriteScript(workspace->script);
  return true;
}

// The edit through plugin-host and the native module of |build|, then the
// same on the ffmpeg command line; false, said on standard error, when one
// fails. |ffmpeg_command| gets the command line.
inline bool RunNativeAndFfmpeg(const std::string& build, const Workspace& workspace, Usage* native,
                               Usage* ffmpeg, std::vector<std::string>* ffmpeg_command) {
  const std::string messages_path = workspace.work + "/messages.jsonl";
  *native = Run({build + "/plugin-host", build + "/edit_module.so", "--persistent",
                 workspace.persistent, "--temporary", workspace.work + "/temporary", workspace.script},
                workspace.work, messages_path);
  if (native->status != 0) {
    fprintf(stderr, "edit_bench: plugin-host failed; see %s\n", messages_path.c_str());
    return false;
  }
  const std::string graph = FfmpegGraph(messages_path, workspace.persistent);
  if (graph.empty()) {
    fprintf(stderr, "edit_bench: no edit graph with audio in %s\n", messages_path.c_str());
    return false;
  }
  *ffmpeg_command = FfmpegCommand(graph, workspace.work + "/ffmpeg.mp4");
  *ffmpeg = Run(*ffmpeg_command, workspace.work);
  if (ffmpeg->status != 0) {
    fprintf(stderr, "edit_bench: ffmpeg failed; see %s/run.log\n", workspace.work.c_str());
    return false;
  }
  return true;
}

}  // namespace edit_bench

#endif  // KELMORA_BENCH_EDIT_BENCH_SUPPORT_H_
