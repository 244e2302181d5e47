// A module for the tests of the web platform and plugin-host-web: the echo
// module, plus work on a thread of its own on page request:
//   {"crash": "abort" | "trap" | "bounds"}   dies that way on the thread
//   {"print": TEXT}                          writes TEXT to standard output
//   {"double": N}                            replies {"type": "double",
//                                            "data": N as a double var}
//   {"alloc": MB}                            takes MB of memory and writes
//                                            it; replies {"type": "alloc",
//                                            "data": MB}
// Links none of the media libraries.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "error_handling/error_handling.h"
#include "host/echo_module.h"
#include "ppapi/utility/completion_callback_factory.h"
#include "ppapi/utility/threading/simple_thread.h"

namespace {

class WebTestInstance;
WebTestInstance* crash_target = nullptr;

class WebTestInstance : public kelmora_test::EchoInstance {
 public:
  explicit WebTestInstance(PP_Instance instance)
      : EchoInstance(instance), thread_(pp::InstanceHandle(this)), factory_(this) {}
  ~WebTestInstance() override { thread_.Join(); }

  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override {
    crash_target = this;
    EHRequestExceptionsJson(&OnCrash);
    return thread_.Start();
  }

  void HandleMessage(const pp::Var& message) override {
    pp::VarDictionary request(message);
    if (request.HasKey("crash")) {
      thread_.message_loop().PostWork(
          factory_.NewCallback(&WebTestInstance::Crash, request.Get("crash").AsString()));
      return;
    }
    if (request.HasKey("double")) {
      pp::VarDictionary reply;
      reply.Set("type", "double");
      reply.Set("data", pp::Var(request.Get("double").AsDouble()));
      PostMessage(reply);
      return;
    }
    if (request.HasKey("alloc")) {
      const size_t size = static_cast<size_t>(request.Get("alloc").AsInt()) << 20;
      held_.emplace_back(size, 1);
      pp::VarDictionary reply;
      reply.Set("type", "alloc");
      reply.Set("data", request.Get("alloc"));
      PostMessage(reply);
      return;
    }
    if (request.HasKey("print")) {
      thread_.message_loop().PostWork(
          factory_.NewCallback(&WebTestInstance::Print, request.Get("print").AsString()));
      return;
    }
    EchoInstance::HandleMessage(message);
  }

 private:
  static void OnCrash(const char* json) {
    pp::VarDictionary report;
    report.Set("type", "stack_trace");
    report.Set("data", json);
    crash_target->PostMessage(report);
  }

  void Crash(int32_t, const std::string& how) {
    if (how == "abort") abort();
    if (how == "trap") __builtin_trap();
    // Far beyond any memory the module has.
    volatile int* far = reinterpret_cast<volatile int*>(uintptr_t{0xfffffff0u});
    *far = 1;
  }

  void Print(int32_t, const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
  }

  std::vector<std::vector<char>> held_;
  pp::SimpleThread thread_;
  pp::CompletionCallbackFactory<WebTestInstance, pp::ThreadSafeThreadTraits> factory_;
};

class WebTestModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override {
    return new WebTestInstance(instance);
  }
};

}  // namespace

namespace pp {
Module* CreateModule() { return new WebTestModule(); }
}  // namespace pp
