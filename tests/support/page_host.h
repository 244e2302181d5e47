#ifndef KELMORA_TESTS_SUPPORT_PAGE_HOST_H_
#define KELMORA_TESTS_SUPPORT_PAGE_HOST_H_

// The host a test plays its page scripts with: plugin-host and the native
// module of this build, or, when KELMORA_WEB_BUILD_DIR names a web build,
// plugin-host-web and the wasm module of that build in headless Chromium.
// The scripts, the output and the checks are the same.

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_session.h"

namespace kelmora_test {

inline std::string WebBuildDir() {
  const char* dir = getenv("KELMORA_WEB_BUILD_DIR");
  return dir ? dir : "";
}

inline bool OnWebHost() { return !WebBuildDir().empty(); }

// The command that plays a script against |module| ("edit_module").
inline std::vector<std::string> HostCommand(const std::string& module) {
  if (OnWebHost()) {
    return {WebBuildDir() + "/plugin-host-web", WebBuildDir() + "/" + module + ".wasm"};
  }
  return {BuildPath("plugin-host"), BuildPath(module + ".so")};
}

// How the host's command names itself in its usage text.
inline std::string HostName() { return OnWebHost() ? "plugin-host-web" : "plugin-host"; }

}  // namespace kelmora_test

#endif  // KELMORA_TESTS_SUPPORT_PAGE_HOST_H_
