#ifndef NACL_IO_WEB_TERMINAL_H_
#define NACL_IO_WEB_TERMINAL_H_

// "/dev/tty" and the console behind the first standard streams. Any thread.

#include <stddef.h>
#include <sys/types.h>

#include "nacl_io/ioctl.h"

namespace nacl_io_web {

// Hands |count| bytes to the terminal's output handler, as one chunk, on
// the calling thread; without a handler they are dropped. Returns |count|.
ssize_t TerminalWrite(const char* data, size_t count);
// Sets the output handler (null: none). Waits for a chunk being handed over.
void SetTerminalHandler(const tioc_nacl_output* handler);

// Standard output (console.log) or error (console.error) before the module
// points them elsewhere: one console line per write, its newline dropped.
ssize_t ConsoleWrite(bool error, const char* data, size_t count);

}  // namespace nacl_io_web

#endif  // NACL_IO_WEB_TERMINAL_H_
