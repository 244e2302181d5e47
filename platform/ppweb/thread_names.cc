// The web's C library has no thread names; the platform names its threads
// all the same (see the header of each class), so the name is kept for the
// browser's profiler only.

#include <emscripten/threading.h>
#include <pthread.h>

extern "C" int pthread_setname_np(pthread_t thread, const char* name) {
  emscripten_set_thread_name(thread, name);
  return 0;
}
