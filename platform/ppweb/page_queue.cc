/*
 * Passes items from any module thread to the page in push order, through a singly linked list of
 * heap blocks, each holding a header and its bytes. Push appends under the mutex. The page never
 * locks: it reads on from consumed_'s next and moves consumed_ forward. Each Push first frees the
 * items before consumed_, so memory is given back by later pushes. The counter wake_ rises with
 * every push, so a page waiting on its old value wakes.
 */
#include "ppweb/page_queue.h"

#include <emscripten.h>
#include <emscripten/threading.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace pp {
namespace web {

namespace {

PageItem* NewItem(PageItemKind kind, int32_t a, int32_t b, const void* bytes, size_t size) {
  // The block runs from the header up to bytes, then the |size| bytes, plus one byte more.
  void* memory = malloc(offsetof(PageItem, bytes) + size + 1);
  // Placement new constructs the atomic next in raw malloc memory; FreeItem runs the destructor
  // before free to match.
  PageItem* item = new (memory) PageItem;
  item->next.store(nullptr, std::memory_order_relaxed);
  item->kind = kind;
  item->a = a;
  item->b = b;
  item->size = static_cast<uint32_t>(size);
  if (size) memcpy(item->bytes, bytes, size);
  return item;
}

void FreeItem(PageItem* item) {
  item->~PageItem();
  free(item);
}

}  // namespace

static_assert(offsetof(PageItem, next) == 0 && offsetof(PageItem, kind) == 4 &&
                  offsetof(PageItem, a) == 8 && offsetof(PageItem, b) == 12 &&
                  offsetof(PageItem, size) == 16 && offsetof(PageItem, bytes) == 20,
              "ppweb_pre.js reads items at these offsets");

PageQueue& PageQueue::Get() {
  // Created once and never destroyed, so pushes made while the module exits still find it.
  static PageQueue* queue = new PageQueue;
  return *queue;
}

PageQueue::PageQueue() {
  static_assert(offsetof(PageQueue, consumed_) == 0 && offsetof(PageQueue, wake_) == 4,
                "ppweb_pre.js reads the queue's record at these offsets");
  // A taken item stands at the front: the page reads on from its next.
  oldest_ = newest_ = NewItem(PageItemKind::kMessage, 0, 0, nullptr, 0);
  consumed_.store(oldest_);
}

void PageQueue::Push(PageItemKind kind, int32_t a, int32_t b, const void* bytes, size_t size) {
  PageItem* item = NewItem(kind, a, b, bytes, size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Acquire pairs with the page's store, so the page is done with every item before consumed.
    // consumed itself stays, because the page still reads its next.
    PageItem* consumed = consumed_.load(std::memory_order_acquire);
    while (oldest_ != consumed) {
      PageItem* next = oldest_->next.load(std::memory_order_relaxed);
      FreeItem(oldest_);
      oldest_ = next;
    }
    // Release publishes the filled item before the page can follow the link to it.
    newest_->next.store(item, std::memory_order_release);
    newest_ = item;
  }
  wake_.fetch_add(1);
  // INT32_MAX wakes every waiter on the counter.
  emscripten_futex_wake(&wake_, INT32_MAX);
}

}  // namespace web
}  // namespace pp

extern "C" {

// The page's end finds the queue here.
EMSCRIPTEN_KEEPALIVE void* kelmora_page_queue() { return &pp::web::PageQueue::Get(); }

void kelmora_page_crashed(int signal) {
  pp::web::PageQueue::Get().Push(pp::web::PageItemKind::kCrashed, 0, signal, nullptr, 0);
}

}  // extern "C"
