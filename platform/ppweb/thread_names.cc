// Thread names, which the web's C library does not keep: the name of each
// thread as it set it, for pthread_getname_np, and for the browser's
// profiler. Any thread.

#include <emscripten/threading.h>
#include <pthread.h>
#include <errno.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "ppweb/libc_compat.h"

namespace {

std::mutex names_mutex;

std::map<pthread_t, std::string>& Names() {
  static auto* names = new std::map<pthread_t, std::string>;
  return *names;
}

}  // namespace

extern "C" int pthread_setname_np(pthread_t thread, const char* name) {
  if (strlen(name) > 15) return ERANGE;
  {
    std::lock_guard<std::mutex> lock(names_mutex);
    Names()[thread] = name;
  }
  emscripten_set_thread_name(thread, name);
  return 0;
}

extern "C" int pthread_getname_np(pthread_t thread, char* name, size_t size) {
  std::lock_guard<std::mutex> lock(names_mutex);
  auto found = Names().find(thread);
  const std::string text = found == Names().end() ? std::string() : found->second;
  if (text.size() + 1 > size) return ERANGE;
  memcpy(name, text.c_str(), text.size() + 1);
  return 0;
}
