#ifndef PPWEB_PLUGIN_PROCESS_H_
#define PPWEB_PLUGIN_PROCESS_H_

// The plug-in process of one instance in a web page: one instantiation of
// the wasm module per instance, as a browser runs one plug-in process per
// embed. The page's main thread only calls the entry points below, which
// queue work and never wait; the plug-in's own main thread ("pp-main") is a
// thread of the module that runs the main message loop, the instance's
// Init, HandleMessage and destruction. Everything the instance sends goes
// to the page without waiting for it (page_queue.h).

#include <cstddef>
#include <cstdint>

#include "ppapi/c/pp_instance.h"

extern "C" {

// Page's main thread, once: starts "pp-main", which initialises the module
// and creates instance |id|; the page then hears whether it was created.
void kelmora_start(PP_Instance id);

// Page's main thread: a page message, as var_wire.h bytes made with malloc
// (taken over), for the instance's HandleMessage on "pp-main".
void kelmora_post(PP_Instance id, uint8_t* bytes, size_t size);

// Page's main thread: destroys the instance on "pp-main"; the page hears
// of it after everything the instance sent before, and may then end the
// module's threads.
void kelmora_destroy(PP_Instance id);

}  // extern "C"

#endif  // PPWEB_PLUGIN_PROCESS_H_
