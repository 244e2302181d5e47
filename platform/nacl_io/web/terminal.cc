/*
 * Routes terminal output through one process-wide handler slot and sends early standard-stream
 * output to the browser console. TerminalWrite and SetTerminalHandler share the slot under one
 * recursive mutex, so a handler change waits for any chunk being handed over, while ConsoleWrite
 * keeps no state at all.
 */
#include "nacl_io/web/terminal.h"

#include <emscripten/console.h>

#include <mutex>
#include <string>

namespace nacl_io_web {

namespace {

struct Terminal {
  // Recursive: a handler may itself write to the terminal.
  std::recursive_mutex mutex;
  tioc_nacl_output handler{nullptr, nullptr};
};

// Never freed: writers may outlive every static destructor.
Terminal& TheTerminal() {
  static Terminal* terminal = new Terminal();
  return *terminal;
}

}  // namespace

ssize_t TerminalWrite(const char* data, size_t count) {
  Terminal& terminal = TheTerminal();
  std::lock_guard<std::recursive_mutex> lock(terminal.mutex);
  size_t left = count;
  // The handler may take only part of the chunk; the rest is offered again until none is left, the
  // handler takes nothing or reports an error, or no handler is set.
  while (left > 0 && terminal.handler.handler) {
    ssize_t taken = terminal.handler.handler(data, left, terminal.handler.user_data);
    if (taken <= 0) break;
    data += taken;
    left -= static_cast<size_t>(taken);
  }
  return static_cast<ssize_t>(count);
}

void SetTerminalHandler(const tioc_nacl_output* handler) {
  Terminal& terminal = TheTerminal();
  std::lock_guard<std::recursive_mutex> lock(terminal.mutex);
  terminal.handler = handler ? *handler : tioc_nacl_output{nullptr, nullptr};
}

ssize_t ConsoleWrite(bool error, const char* data, size_t count) {
  std::string line(data, count);
  // Only one trailing newline is dropped, since the console adds its own: "a\n\n" logs "a\n", and
  // an empty write logs an empty line.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (error) {
    emscripten_console_error(line.c_str());
  } else {
    emscripten_console_log(line.c_str());
  }
  return static_cast<ssize_t>(count);
}

}  // namespace nacl_io_web
