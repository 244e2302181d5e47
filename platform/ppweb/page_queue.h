#ifndef PPWEB_PAGE_QUEUE_H_
#define PPWEB_PAGE_QUEUE_H_

// What the module sends its page, in one order: any thread of the module
// pushes without waiting for the page; the page's main thread takes the
// items without ever locking or allocating (it may not wait, and after a
// thread of the module crashed a contended lock would never be given up),
// woken through Atomics.waitAsync on a counter (ppweb_pre.js, the page's
// end).
//
// Layout read by the page, wasm32: the queue's record is
// {consumed: PageItem* (the last item the page took), wake: int32};
// an item is {next, kind, a, b, size, bytes[size]} at offsets 0, 4, 8, 12,
// 16 and 20.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pp {
namespace web {

enum class PageItemKind : uint32_t {
  kStarted = 1,    // a: instance, b: 1 when created; bytes: error text
  kMessage = 2,    // a: instance; bytes: var_wire.h value
  kConsole = 3,    // a: instance, b: level; bytes: text
  kDestroyed = 4,  // a: instance
  kCrashed = 5,    // b: signal
};

struct PageItem {
  std::atomic<PageItem*> next;
  PageItemKind kind;
  int32_t a;
  int32_t b;
  uint32_t size;
  uint8_t bytes[1];
};

class PageQueue {
 public:
  // The module's one queue.
  static PageQueue& Get();

  // Any thread.
  void Push(PageItemKind kind, int32_t a, int32_t b, const void* bytes, size_t size);

 private:
  PageQueue();

  // The page's part, first: see the layout above.
  std::atomic<PageItem*> consumed_;
  std::atomic<int32_t> wake_{0};

  std::mutex mutex_;
  // The oldest item not yet freed; the page has taken all before consumed_.
  PageItem* oldest_;
  PageItem* newest_;
};

}  // namespace web
}  // namespace pp

extern "C" {
// The crashing thread, after the crash report: the plug-in process is gone.
void kelmora_page_crashed(int signal);
}

#endif  // PPWEB_PAGE_QUEUE_H_
