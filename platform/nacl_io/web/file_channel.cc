#include "nacl_io/web/file_channel.h"

#include <emscripten/emscripten.h>
#include <emscripten/threading.h>
#include <errno.h>

namespace nacl_io_web {

namespace {

// Read and written by the page (file_systems.mjs) and the file worker:
// the list head the worker waits on, and whether a worker serves us.
struct alignas(8) Channel {
  int32_t head;
  int32_t attached;
};

Channel channel;

}  // namespace

bool Attached() { return __atomic_load_n(&channel.attached, __ATOMIC_ACQUIRE) != 0; }

int32_t Call(Request* request) {
  if (emscripten_is_main_browser_thread()) return request->result = -EAGAIN;
  if (!Attached()) return request->result = -EIO;
  request->result = 0;
  __atomic_store_n(&request->state, 1, __ATOMIC_RELAXED);
  int32_t self = static_cast<int32_t>(reinterpret_cast<uintptr_t>(request));
  int32_t head = __atomic_load_n(&channel.head, __ATOMIC_RELAXED);
  do {
    request->next = head;
  } while (!__atomic_compare_exchange_n(&channel.head, &head, self, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED));
  // The worker only waits while the list is empty.
  if (head == 0) __builtin_wasm_memory_atomic_notify(&channel.head, 1);
  while (__atomic_load_n(&request->state, __ATOMIC_ACQUIRE) != 0) {
    __builtin_wasm_memory_atomic_wait32(&request->state, 1, -1);
  }
  return request->result;
}

}  // namespace nacl_io_web

// The page hands this address to the file worker when it attaches us.
extern "C" EMSCRIPTEN_KEEPALIVE void* nacl_io_web_channel() { return &nacl_io_web::channel; }
