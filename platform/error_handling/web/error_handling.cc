// The crash-report library in a web page: the module's JavaScript turns an
// uncaught trap or abort of a thread into a JSON report (ppweb_pre.js) and
// hands it here on that thread; the module's callback gets it, then the
// page learns that the plug-in process died, as a native process dies of
// its signal after the report.

#include "error_handling/error_handling.h"

#include <emscripten.h>

#include <atomic>

#include "ppweb/page_queue.h"

namespace {

std::atomic<EHJsonHandler> json_handler{nullptr};
std::atomic<bool> reporting{false};

}  // namespace

extern "C" {

void EHRequestExceptionsJson(EHJsonHandler callback) { json_handler.store(callback); }

// Every thread of the module carries the handler from its start.
int EHHanderInstalled(void) { return 1; }

// The crashing thread, from ppweb_pre.js.
EMSCRIPTEN_KEEPALIVE void kelmora_report_crash(const char* json, int signal) {
  // A second crash (another thread, or the report itself) only dies.
  if (!reporting.exchange(true)) {
    EHJsonHandler handler = json_handler.load();
    if (handler) handler(json);
  }
  kelmora_page_crashed(signal);
}

}  // extern "C"
