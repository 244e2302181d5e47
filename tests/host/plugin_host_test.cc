// The plugin-host command: arguments, scripts from a file or standard input,
// and how a run ends. With KELMORA_WEB_BUILD_DIR set, the same for
// plugin-host-web and the wasm modules (support/page_host.h).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/child_session.h"
#include "support/page_host.h"
#include "support/run_program.h"

namespace {

using kelmora_test::HostCommand;
using kelmora_test::ProgramResult;
using kelmora_test::RunProgram;

// The host's command for |module| with |arguments| after it.
std::vector<std::string> Host(const std::string& module, std::vector<std::string> arguments = {}) {
  // HostCommand gives the host program first and the module's path second (the later tests take
  // [0] and [1]), so options and a script path go after the module.
  std::vector<std::string> argv = HostCommand(module);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Writes |text| as script.jsonl in |dir| and returns its path, for runs that name the script as an
// argument instead of feeding it on standard input.
std::string WriteScript(const std::string& dir, const std::string& text) {
  std::string path = dir + "/script.jsonl";
  FILE* file = fopen(path.c_str(), "w");
  fputs(text.c_str(), file);
  fclose(file);
  return path;
}

// The script awaits the tty message, sends start with empty data and awaits the reply. Empty data
// makes the module answer that parsing the edit config failed, yet the run still exits 0: a reply
// that reports a failure ends the script normally.
TEST(PluginHostTest, RunsAScriptFileAndEndsCleanly) {
  std::string dir = kelmora_test::MakeTempDir();
  std::string script = WriteScript(
      dir, "{\"$await\": \"tty\"}\n{\"type\": \"start\", \"data\": {}}\n{\"$await\": \"start\"}\n");
  // Standard input is empty here; the script comes only from the file. The host creates the two
  // directories named by --persistent and --temporary.
  ProgramResult result =
      RunProgram(Host("edit_module", {"--persistent", dir + "/p", "--temporary", dir + "/t", script}),
                 "", dir);
  EXPECT_EQ(0, result.exit_code) << result.err;
  EXPECT_EQ((std::vector<std::string>{R"({"type":"tty","data":"Stack traces are available.\n"})",
                                      R"({"type":"start","data":"parsing edit config failed"})"}),
            result.OutLines());
  EXPECT_EQ(0, access((dir + "/p").c_str(), F_OK));
  EXPECT_EQ(0, access((dir + "/t").c_str(), F_OK));
  // Only the given directories were made.
  EXPECT_NE(0, access((dir + "/html5fs").c_str(), F_OK));
}

TEST(PluginHostTest, ABadLineEndsTheRunNamingIt) {
  std::string dir = kelmora_test::MakeTempDir();
  ProgramResult result =
      RunProgram(Host("encoder_module"),
                 "{\"type\": \"stop\", \"data\": {}}\n\n{\"type\": broken\n{\"$sleep\": 1}\n", dir);
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ(0, result.term_signal);
  EXPECT_EQ("plugin-host: line 3: not JSON: {\"type\": broken", result.ErrLines().back());
}

TEST(PluginHostTest, AnAwaitThatTimesOutFails) {
  std::string dir = kelmora_test::MakeTempDir();
  ProgramResult result = RunProgram(
      Host("edit_module"),
      "{\"$await\": \"start\", \"match\": false, \"timeout_ms\": 100}\n{\"$sleep\": 1}\n", dir);
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ("plugin-host: line 1: timed out after 100 ms waiting for \"start\" matching false",
            result.ErrLines().back());
  // Messages that came before the failure were still printed.
  EXPECT_EQ(1u, result.OutLines().size());
}

// Argument errors exit 2: no module, an unknown option, or a script that cannot be opened. A
// module that fails to load exits 1.
TEST(PluginHostTest, WrongArgumentsAndModules) {
  std::string dir = kelmora_test::MakeTempDir();
  const std::string host = HostCommand("edit_module")[0];
  // The module's file, as the host takes it.
  const std::string extension = kelmora_test::OnWebHost() ? ".wasm" : ".so";
  ProgramResult usage = RunProgram({host}, "", dir);
  EXPECT_EQ(2, usage.exit_code);
  EXPECT_NE(std::string::npos, usage.err.find("usage: " + kelmora_test::HostName() + " MODULE"));
  ProgramResult unknown = RunProgram(Host("edit_module", {"--bogus"}), "", dir);
  EXPECT_EQ(2, unknown.exit_code);
  ProgramResult missing_script = RunProgram(Host("edit_module", {dir + "/none.jsonl"}), "", dir);
  EXPECT_EQ(2, missing_script.exit_code);
  EXPECT_NE(std::string::npos, missing_script.err.find("cannot open script"));
  // A module file that does not exist passes argument checking and fails only at load time, so it
  // exits 1, not 2.
  ProgramResult not_a_module = RunProgram({host, dir + "/none" + extension}, "", dir);
  EXPECT_EQ(1, not_a_module.exit_code);
  EXPECT_NE(std::string::npos, not_a_module.err.find("plugin-host: cannot load module"));
  // A module named without a directory is the file in the working directory.
  const std::string module = HostCommand("encoder_module")[1];
  // On the web host the module path ends in ".wasm" (5 characters dropped), and the .js and
  // .worker.js files beside it are copied too. Natively the .so alone is copied.
  const std::string files = kelmora_test::OnWebHost()
      ? module.substr(0, module.size() - 5) + ".{js,wasm,worker.js}"
      : module;
  // ${f##*encoder_module} keeps what follows the module's name in each path, so
  // encoder_module.worker.js is copied as mine.worker.js in dir.
  std::string copy = "for f in " + files + "; do cp $f " + dir + "/mine${f##*encoder_module}; done";
  ASSERT_EQ(0, system(("bash -c '" + copy + "'").c_str()));
  // Run in dir with the bare name; the module's startup line on standard error shows it was loaded
  // from there.
  ProgramResult here = RunProgram({host, "mine" + extension}, "", dir);
  EXPECT_EQ(0, here.exit_code) << here.err;
  EXPECT_NE(std::string::npos, here.err.find("ruzevUroviRodarav:initializing worker module"));
}

TEST(PluginHostTest, MessagesAfterDestroyAreRefused) {
  std::string dir = kelmora_test::MakeTempDir();
  ProgramResult result =
      RunProgram(Host("edit_module"),
                 "{\"$destroy\": true}\n{\"type\": \"start\", \"data\": {}}\n", dir);
  EXPECT_EQ(1, result.exit_code);
  EXPECT_EQ("plugin-host: line 2: the instance was destroyed at line 1", result.ErrLines().back());
}

}  // namespace

namespace {

TEST(PluginHostTest, ClosedInputAndDeepLinesEndWithAMessage) {
  std::string dir = kelmora_test::MakeTempDir();
  // Standard input closed, not merely empty.
  // Made before the fork: the child allocates nothing (see RunProgram).
  const std::string err_path = dir + "/err.txt";
  const std::string host = HostCommand("edit_module")[0];
  const std::string module = HostCommand("edit_module")[1];
  // Forked by hand, not through RunProgram, so that descriptor 0 can be closed rather than given
  // empty input.
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout goes to /dev/null and stderr to err_path. Exit codes 126 (chdir) and
    // 127 (exec) keep setup failures apart from the host's own exit 1.
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    close(0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(host.c_str(), host.c_str(), module.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, kelmora_test::ReadFile(dir + "/err.txt")
                                   .find("plugin-host: no script: standard input is closed"));

  // 100000 opening brackets exceed the 1000-level nesting limit. The line is refused as not JSON,
  // and the host exits normally (term_signal 0) rather than crashing.
  ProgramResult deep = RunProgram(Host("edit_module"), std::string(100000, '[') + "\n", dir);
  EXPECT_EQ(1, deep.exit_code);
  EXPECT_EQ(0, deep.term_signal);
  EXPECT_EQ("plugin-host: line 1: not JSON: nested deeper than 1000 levels",
            deep.ErrLines().back());
  // As deep as allowed still plays.
  ProgramResult allowed = RunProgram(
      Host("edit_module"),
      "{\"type\": \"x\", \"data\": " + std::string(990, '[') + std::string(990, ']') + "}\n", dir);
  // 990 brackets inside the object make 991 levels, below the limit, so the line is sent and the
  // run exits 0.
  EXPECT_EQ(0, allowed.exit_code) << allowed.err;
}

}  // namespace
