// Both deliverables, loaded by plugin-host as the browser loads a plug-in
// and driven by a page script. With KELMORA_WEB_BUILD_DIR set, the start-up
// and message checks run through plugin-host-web (support/page_host.h).

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_session.h"
#include "support/page_host.h"
#include "support/recorded_webm.h"
#include "support/run_program.h"

namespace {

using kelmora_test::BuildPath;
using kelmora_test::ProgramResult;
using kelmora_test::RunProgram;

// |module|: "edit_module.so" or "encoder_module.so".
ProgramResult RunHost(const std::string& module, const std::vector<std::string>& options,
                      const std::string& script, const std::string& cwd) {
  // The three-character ".so" suffix is dropped, so "edit_module.so" reaches HostCommand as
  // "edit_module"; a name shorter than three characters makes the length wrap and is passed on
  // whole.
  std::vector<std::string> argv = kelmora_test::HostCommand(module.substr(0, module.size() - 3));
  // The extra options go after whatever HostCommand returns, so they follow the module argument on
  // the host's command line.
  argv.insert(argv.end(), options.begin(), options.end());
  return RunProgram(argv, script, cwd);
}

// Five page messages, each refused by a different check, then a wait for the start-up tty line and
// the instance's destruction. A bare string gives "Got non-dict message". A message without data,
// or with string data, gives "Invalid message format". "Start" gives "unknown message type",
// because type names are compared case-sensitively. A numeric type gives "Invalid message format"
// again.
const char kChecksScript[] =
    "\"just text\"\n"
    "{\"type\": \"start\"}\n"
    "{\"type\": \"stop\", \"data\": \"x\"}\n"
    "{\"type\": \"Start\", \"data\": {}}\n"
    "{\"type\": 3, \"data\": {}}\n"
    "{\"$await\": \"tty\", \"match\": \"Stack traces are available.\\n\"}\n"
    "{\"$destroy\": true}\n";

// One row per module: the library file, the prefix its console lines carry, and the console lines
// it logs while starting up.
struct ModuleCase {
  const char* module;
  const char* prefix;
  std::vector<std::string> start_up;  // console lines of the start-up
};

// Lets gtest name each parameterised case by its module instead of dumping the struct's bytes.
void PrintTo(const ModuleCase& c, std::ostream* out) { *out << c.module; }

class ModuleTest : public testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleTest, StartsUpAndChecksPageMessages) {
  const ModuleCase& c = GetParam();
  std::string cwd = kelmora_test::MakeTempDir();
  ProgramResult result = RunHost(c.module, {}, kChecksScript, cwd);
  // The checks after this one only mean something for a run that exited cleanly; the host's stderr
  // is shown when it did not.
  ASSERT_EQ(0, result.exit_code) << result.err;
  // Nothing the checks reject reaches the page.
  EXPECT_EQ((std::vector<std::string>{R"({"type":"tty","data":"Stack traces are available.\n"})"}),
            result.OutLines());
  // Expected stderr is the start-up lines, then one ERROR line per refused message in script
  // order, e.g. "ERROR kelmoraEdit:Got non-dict message" for the bare string.
  std::vector<std::string> expected = c.start_up;
  for (const char* line : {"Got non-dict message", "Invalid message format",
                           "Invalid message format", "unknown message type",
                           "Invalid message format"}) {
    expected.push_back(std::string("ERROR ") + c.prefix + line);
  }
  EXPECT_EQ(expected, result.ErrLines());
  // The default file system directories were made in the working directory.
  struct stat info;
  // stat returns 0 only when the path exists, so this shows the host created the default
  // persistent directory under cwd without being told to.
  EXPECT_EQ(0, stat((cwd + "/html5fs/persistent").c_str(), &info));
  EXPECT_EQ(0, stat((cwd + "/html5fs/temporary").c_str(), &info));
}

TEST_P(ModuleTest, ReportsMissingFileSystems) {
  const ModuleCase& c = GetParam();
  std::string cwd = kelmora_test::MakeTempDir();
  // Both file systems are switched off, so the module has nothing to mount; the script only waits
  // for its error message.
  ProgramResult none = RunHost(c.module, {"--no-persistent", "--no-temporary"},
                               "{\"$await\": \"error\"}\n", cwd);
  ASSERT_EQ(0, none.exit_code) << none.err;
  // The failure reaches the page as the first message of type error.
  EXPECT_EQ(R"({"type":"error","data":"failed to mount any html5 filesystem"})",
            none.OutLines().at(0));
  // Here the console line is only searched for in stderr, because the other lines around it are
  // not pinned down.
  EXPECT_NE(std::string::npos,
            none.err.find(std::string("ERROR ") + c.prefix + "failed to mount any html5 filesystem"));

  // The temporary file system is off and the persistent one points at cwd/mine. The module then
  // sends a tty notice about the missing temporary file system before its usual start-up line, so
  // two tty messages are awaited.
  ProgramResult one = RunHost(c.module, {"--no-temporary", "--persistent", cwd + "/mine"},
                              "{\"$await\": \"tty\"}\n{\"$await\": \"tty\"}\n", cwd);
  ASSERT_EQ(0, one.exit_code) << one.err;
  EXPECT_EQ((std::vector<std::string>{
                R"({"type":"tty","data":"temporary html5 filesystem is not available\n"})",
                R"({"type":"tty","data":"Stack traces are available.\n"})"}),
            one.OutLines());
  struct stat info;
  // The directory given with --persistent exists after the run.
  EXPECT_EQ(0, stat((cwd + "/mine").c_str(), &info));
}

// The encoder module logs two start-up lines (worker, then encoder); the editor logs only the
// worker line.
INSTANTIATE_TEST_SUITE_P(
    BothModules, ModuleTest,
    testing::Values(
        ModuleCase{"edit_module.so", "kelmoraEdit:", {"LOG kelmoraEdit:initializing worker module"}},
        ModuleCase{"encoder_module.so",
                   "ruzevUroviRodarav:",
                   {"LOG ruzevUroviRodarav:initializing worker module",
                    "LOG ruzevUroviRodarav:initializing encoder module"}}));

// Each module takes its own commands only.
TEST(ModuleCommandsTest, KnownCommandsPassTheChecks) {
  // The same six recorder commands, each with empty object data, are sent first to the encoder and
  // then to the editor.
  std::string cwd = kelmora_test::MakeTempDir();
  std::string recorder_script;
  for (const char* type : {"start", "pause", "resume", "stop", "replaceTracks", "cancel"})
    recorder_script += std::string("{\"type\": \"") + type + "\", \"data\": {}}\n";
  ProgramResult recorder = RunHost("encoder_module.so", {}, recorder_script, cwd);
  ASSERT_EQ(0, recorder.exit_code) << recorder.err;
  // The recorder's handlers run on its worker, so their console lines
  // interleave with the main thread's check of "cancel".
  std::vector<std::string> lines = recorder.ErrLines();
  // Sorting removes the order in which the worker and the main thread happen to log; in byte
  // order, "ERROR" lines come before "LOG" lines.
  std::sort(lines.begin(), lines.end());
  // For the encoder, only "cancel" is unknown, "start" logs Starting..., "resume" is refused
  // because nothing was paused, and the other commands log nothing here.
  EXPECT_EQ((std::vector<std::string>{"ERROR ruzevUroviRodarav:unknown message type",
                                      "LOG ruzevUroviRodarav:Starting...",
                                      "LOG ruzevUroviRodarav:cannot resume, not paused",
                                      "LOG ruzevUroviRodarav:initializing encoder module",
                                      "LOG ruzevUroviRodarav:initializing worker module"}),
            lines);

  // Without a sort, the editor's console lines must come in script order.
  ProgramResult editor = RunHost("edit_module.so", {}, recorder_script, cwd);
  ASSERT_EQ(0, editor.exit_code) << editor.err;
  std::vector<std::string> expected = {"LOG kelmoraEdit:initializing worker module"};
  // Four of the five commands before "cancel" are unknown to the editor; "cancel" is the editor's
  // own command and is refused because nothing was started.
  for (int i = 0; i < 4; ++i) expected.push_back("ERROR kelmoraEdit:unknown message type");
  expected.push_back("ERROR kelmoraEdit:cannot cancel while not started");
  EXPECT_EQ(expected, editor.ErrLines());
}

// Two embed elements of one module: two instances, each with its own start-up.
TEST(ModuleInstancesTest, OneModuleManyInstances) {
  std::string dir = kelmora_test::MakeTempDir();
  for (const char* module : {"edit_module.so", "encoder_module.so"}) {
    // The lambda drives a browser session in a child process; the result records each instance's
    // console and tty output.
    kelmora_test::ChildResult result = kelmora_test::RunInChild([&](kelmora_test::ChildSession& session) {
      // Both file systems share one directory, which is enough for start-up.
      session.browser().SetFileSystems(dir, dir);
      session.Load(BuildPath(module));
      // Two Create calls on one loaded module give two instances, as two embed elements would.
      PP_Instance first = session.Create();
      PP_Instance second = session.Create();
      // Each instance's first tty message is awaited before either is destroyed, so both have
      // finished starting up.
      session.Await(first, "tty");
      session.Await(second, "tty");
      session.browser().DestroyInstance(first);
      session.browser().DestroyInstance(second);
    });
    ASSERT_TRUE(result.Succeeded()) << result.Describe();
    // The console prefix is chosen from the module name, as in the parameterised cases above.
    std::string prefix = std::string(module) == "edit_module.so" ? "kelmoraEdit:" : "ruzevUroviRodarav:";
    // Instances are looked up in the result by the numbers 1 and 2.
    for (int instance : {1, 2}) {
      std::vector<std::string> console = result.Console(instance);
      ASSERT_FALSE(console.empty()) << module;
      EXPECT_EQ("LOG " + prefix + "initializing worker module\n", console[0]);
      // Each instance logs its own start-up lines: two for the encoder, one for the editor, so
      // neither shares a start-up with the other.
      EXPECT_EQ(prefix == "ruzevUroviRodarav:" ? 2u : 1u, console.size()) << module;
      EXPECT_EQ("Stack traces are available.\n", result.TtyText(instance)) << module;
    }
  }
}

}  // namespace

namespace {

// The page scripts that `make demo` plays stay runnable; the editor's edit
// a recording made beforehand, as the demo does.
TEST(DemoScriptsTest, EachModulesScriptRunsToTheEnd) {
  // The module is chosen by the name's first four characters, so "edit_module_gif" runs with
  // edit_module and "encoder_module" with encoder_module.
  for (const char* script : {"edit_module", "edit_module_gif", "encoder_module"}) {
    const std::string name = script;
    const std::string module = name.compare(0, 4, "edit") == 0 ? "edit_module" : "encoder_module";
    std::string dir = kelmora_test::MakeTempDir();
    // The recorder's demo logo, as scripts/demo.sh puts it there.
    std::string persistent = dir + "/html5fs/persistent";
    // The directory is created first, because copy_file needs the target's parent to exist.
    std::filesystem::create_directories(persistent);
    std::filesystem::copy_file(std::string(KELMORA_SOURCE_DIR) + "/scripts/demo/logo.png",
                               persistent + "/demo_logo.png");
    if (module == "edit_module") {
      // The editor's scripts need a recording to edit: a four-second 320x240, 30 fps test source
      // recorded as demo_recording.webm; any returned text makes the assertion fail and shows why.
      ASSERT_EQ("", kelmora_test::RecordWebm(persistent + "/demo_recording.webm",
                                             "testsrc2=s=320x240:r=30:d=4", 4));
    }
    // The script path is passed as an argument with empty input, and dir is the working directory,
    // so dir/html5fs/persistent is the default persistent file system that holds the logo and
    // recording.
    ProgramResult result = RunProgram(
        {BuildPath("plugin-host"), BuildPath(module + ".so"),
         std::string(KELMORA_SOURCE_DIR) + "/scripts/demo/" + name + ".jsonl"},
        "", dir);
    EXPECT_EQ(0, result.exit_code) << name << "\n" << result.err;
    // A script that runs to the end has sent at least one message to the page.
    EXPECT_FALSE(result.OutLines().empty()) << name;
  }
}

}  // namespace
