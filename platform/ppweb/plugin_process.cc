/*
 * Runs one plug-in instance for the page on a detached "pp-main" thread, started once by
 * kelmora_start. That thread installs page_delegate, initialises the module and instance, reports
 * kStarted, then loops on the main message loop. kelmora_post and kelmora_destroy queue closures
 * onto that loop with CallOnMainThread, so the page's thread never waits. Messages and console
 * text from the instance become kMessage and kConsole items on the page queue, in send order.
 */
#include "ppweb/plugin_process.h"

#include <emscripten.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "ppapi/cpp/module.h"
#include "ppplatform/browser.h"
#include "ppweb/page_queue.h"
#include "ppweb/var_wire.h"

namespace pp {
// The deliverable's factory.
Module* CreateModule();
}  // namespace pp

namespace pp {
namespace web {

namespace {

void ToPage(PageItemKind kind, int32_t a, int32_t b, const std::string& text = std::string()) {
  PageQueue::Get().Push(kind, a, b, text.data(), text.size());
}

// What the instance sends, for the page.
class PageDelegate : public platform::BrowserDelegate {
 public:
  void OnPostMessage(PP_Instance instance, const Var& message) override {
    std::vector<uint8_t> bytes = EncodeVar(message);
    PageQueue::Get().Push(PageItemKind::kMessage, instance, 0, bytes.data(), bytes.size());
  }

  void OnLogToConsole(PP_Instance instance, PP_LogLevel level, const std::string& text) override {
    ToPage(PageItemKind::kConsole, instance, level, text);
  }
};

PageDelegate page_delegate;
// Set by the first kelmora_start, so any later call returns without starting a second thread.
std::atomic<bool> started{false};

void* RunPluginMainThread(void* data) {
  // The instance id travels through the thread argument as an intptr_t.
  PP_Instance id = static_cast<PP_Instance>(reinterpret_cast<intptr_t>(data));
  pthread_setname_np(pthread_self(), "pp-main");
  platform::BecomeMainThread();
  platform::SetBrowserDelegate(&page_delegate);
  std::string error;
  if (!platform::ModuleHost::InitializeModule(CreateModule(), 1)) {
    error = "module initialisation failed";
  } else if (!platform::ModuleHost::CreateInstance(id, 0, nullptr, nullptr)) {
    error = "instance initialisation failed";
  }
  // b is 1 only when error is empty. If module initialisation fails, no instance is created and
  // the text says why.
  ToPage(PageItemKind::kStarted, id, error.empty(), error);
  // The main loop runs until the page ends the module's threads.
  for (;;) platform::RunMainLoopUntil([] { return false; }, 3600 * 1000);
  return nullptr;
}

void OnMainThread(std::function<void()> work) {
  // Delay 0; the closure copy runs on the main loop, and the callback's result is ignored.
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
    // False for malformed bytes or bytes left over; the message is then dropped.
    bool whole = pp::web::DecodeVar(bytes, size, &message);
    // The bytes are freed whether or not they decoded, since this call took them over.
    free(bytes);
    if (whole) pp::platform::ModuleHost::HandleMessage(id, message);
  });
}

EMSCRIPTEN_KEEPALIVE void kelmora_destroy(PP_Instance id) {
  pp::web::OnMainThread([id] {
    pp::platform::ModuleHost::DestroyInstance(id);
    // Work the instance posted to the main thread before still runs.
    pp::platform::RunMainLoopUntilIdle();
    // Pushed after everything the instance queued before, so the page hears of the destruction
    // last.
    pp::web::ToPage(pp::web::PageItemKind::kDestroyed, id, 0);
  });
}

}  // extern "C"
