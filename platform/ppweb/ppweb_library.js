// The module's end of its page (see plugin_process.h): each function runs
// on the page's main thread, called without waiting from any thread of the
// module; what it is given is copied out and freed here. The page's
// handlers are Module.kelmoraPage, which host/web/kelmora_module.mjs sets.
mergeInto(LibraryManager.library, {
  kelmora_page_started__proxy: 'async',
  kelmora_page_started__deps: ['free'],
  kelmora_page_started: function(id, ok, error) {
    var text = UTF8ToString(error);
    _free(error);
    Module['kelmoraPage']['started'](id, !!ok, text);
  },

  kelmora_page_message__proxy: 'async',
  kelmora_page_message__deps: ['free'],
  kelmora_page_message: function(id, bytes, size) {
    var copy = HEAPU8.slice(bytes, bytes + size);
    _free(bytes);
    Module['kelmoraPage']['message'](id, copy);
  },

  kelmora_page_console__proxy: 'async',
  kelmora_page_console__deps: ['free'],
  kelmora_page_console: function(id, level, text) {
    var line = UTF8ToString(text);
    _free(text);
    Module['kelmoraPage']['console'](id, level, line);
  },

  kelmora_page_destroyed__proxy: 'async',
  kelmora_page_destroyed: function(id) {
    Module['kelmoraPage']['destroyed'](id);
  },

  // After the crash report: the plug-in process is gone.
  kelmora_page_crashed__proxy: 'async',
  kelmora_page_crashed: function(signal) {
    Module['kelmoraPage']['crashed'](signal);
  },
});
