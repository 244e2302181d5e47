#include "ppweb/plugin_process.h"

#include <emscripten.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ppapi/cpp/module.h"
#include "ppplatform/browser.h"
#include "ppweb/var_wire.h"

namespace pp {
// The deliverable's factory.
Module* CreateModule();
}  // namespace pp

extern "C" {
// The page's end (ppweb_library.js): each runs later on the page's main
// thread and frees the bytes it is given.
void kelmora_page_started(PP_Instance id, int ok, char* error);
void kelmora_page_message(PP_Instance id, uint8_t* bytes, size_t size);
void kelmora_page_console(PP_Instance id, int level, char* text);
void kelmora_page_destroyed(PP_Instance id);
}

namespace pp {
namespace web {

namespace {

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// What the instance sends, handed to the page's main thread.
class PageDelegate : public platform::BrowserDelegate {
 public:
  void OnPostMessage(PP_Instance instance, const Var& message) override {
    std::vector<uint8_t> bytes = EncodeVar(message);
    uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size()));
    memcpy(copy, bytes.data(), bytes.size());
    kelmora_page_message(instance, copy, bytes.size());
  }

  void OnLogToConsole(PP_Instance instance, PP_LogLevel level, const std::string& text) override {
    kelmora_page_console(instance, level, CopyText(text));
  }
};

PageDelegate page_delegate;
std::atomic<bool> started{false};

void* RunPluginMainThread(void* data) {
  PP_Instance id = static_cast<PP_Instance>(reinterpret_cast<intptr_t>(data));
  platform::BecomeMainThread();
  platform::SetBrowserDelegate(&page_delegate);
  std::string error;
  if (!platform::ModuleHost::InitializeModule(CreateModule(), 1)) {
    error = "module initialisation failed";
  } else if (!platform::ModuleHost::CreateInstance(id, 0, nullptr, nullptr)) {
    error = "instance initialisation failed";
  }
  kelmora_page_started(id, error.empty(), CopyText(error));
  // The main loop runs until the page ends the module's threads.
  for (;;) platform::RunMainLoopUntil([] { return false; }, 3600 * 1000);
  return nullptr;
}

void OnMainThread(std::function<void()> work) {
  Module::Get()->core()->CallOnMainThread(
      0, platform::MakeFunctionCallback([work](int32_t) { work(); }));
}

}  // namespace

}  // namespace web
}  // namespace pp

extern "C" {

EMSCRIPTEN_KEEPALIVE void kelmora_start(PP_Instance id) {
  if (pp::web::started.exchange(true)) return;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attributes, &pp::web::RunPluginMainThread,
                 reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  pthread_attr_destroy(&attributes);
}

EMSCRIPTEN_KEEPALIVE void kelmora_post(PP_Instance id, uint8_t* bytes, size_t size) {
  pp::web::OnMainThread([id, bytes, size] {
    pp::Var message;
    bool whole = pp::web::DecodeVar(bytes, size, &message);
    free(bytes);
    if (whole) pp::platform::ModuleHost::HandleMessage(id, message);
  });
}

EMSCRIPTEN_KEEPALIVE void kelmora_destroy(PP_Instance id) {
  pp::web::OnMainThread([id] {
    pp::platform::ModuleHost::DestroyInstance(id);
    // Work the instance posted to the main thread before still runs.
    pp::platform::RunMainLoopUntilIdle();
    kelmora_page_destroyed(id);
  });
}

}  // extern "C"
