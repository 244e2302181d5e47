// Runs in every thread of the module before its runtime starts.

// Page's main thread: hands |deliver|(kind, a, b, bytes) every item the
// module sends (page_queue.h) in order, without waiting for the module;
// returns the function that stops it.
Module['kelmoraListen'] = function(deliver) {
  var queue = _kelmora_page_queue();
  var wake = (queue + 4) >> 2;
  var stopped = false;
  function drain() {
    var consumed = Atomics.load(HEAPU32, queue >> 2);
    for (var next; !stopped && (next = Atomics.load(HEAPU32, consumed >> 2));) {
      var size = HEAPU32[(next + 16) >> 2];
      var bytes = HEAPU8.slice(next + 20, next + 20 + size);
      var kind = HEAPU32[(next + 4) >> 2], a = HEAP32[(next + 8) >> 2], b = HEAP32[(next + 12) >> 2];
      // Taken: the module may free what came before it.
      Atomics.store(HEAPU32, queue >> 2, next);
      consumed = next;
      deliver(kind, a, b, bytes);
    }
  }
  function listen() {
    if (stopped) return;
    var seen = Atomics.load(HEAP32, wake);
    drain();
    if (stopped) return;
    var wait = Atomics.waitAsync(HEAP32, wake, seen, 1000);
    if (wait.async) wait.value.then(listen);
    else setTimeout(listen, 0);
  }
  listen();
  return function() {
    stopped = true;
    // The pending wait lets go of this module's memory now.
    Atomics.notify(HEAP32, wake);
  };
};

// Page's main thread: hands a page message (var_wire bytes) to the
// instance. Here, inside the module, so that the view of a memory that
// another thread grew is renewed first.
Module['kelmoraPost'] = function(id, bytes) {
  var at = _malloc(bytes.length);
  HEAPU8.set(bytes, at);
  _kelmora_post(id, at, bytes.length);
};

// Crash reports, as the crash-report library makes them natively: an
// uncaught trap or abort ends the thread's handler with an error, which
// becomes a JSON report for the module's crash callback on that thread
// (platform/error_handling/web). A wasm trap has no signal; the nearest
// one names it.
function kelmoraCrashSignal(error) {
  var message = String(error && error.message || error);
  if (/^Aborted\(/.test(message)) return [6, 'SIGABRT'];
  if (/unreachable/.test(message)) return [4, 'SIGILL'];
  if (/divide by zero|integer overflow|remainder by zero/.test(message)) return [8, 'SIGFPE'];
  if (/out of bounds|call stack|indirect call|null function|signature mismatch/i.test(message)) {
    return [11, 'SIGSEGV'];
  }
  return [6, 'SIGABRT'];
}

function kelmoraCrashReport(error) {
  var signal = kelmoraCrashSignal(error);
  var frames = [];
  var lines = String(error && error.stack || '').split('\n');
  for (var i = 0; i < lines.length && frames.length < 64; ++i) {
    // "    at SYMBOL (URL:wasm-function[N]:0xPC)" or without the symbol.
    var match = /^\s*at (?:(.*) \()?([^ ()]*):wasm-function\[(\d+)\]:(0x[0-9a-f]+)\)?$/.exec(lines[i]);
    if (!match) continue;
    var entry = {'pc': match[4], 'module': match[2].replace(/^.*\//, ''),
                 'function': Number(match[3])};
    if (match[1]) entry['symbol'] = match[1];
    frames.push(entry);
  }
  return {
    signal: signal[0],
    json: JSON.stringify({'signal': signal[0], 'name': signal[1],
                          'message': String(error && error.message || error), 'frames': frames}),
  };
}

if (Module['ENVIRONMENT_IS_PTHREAD']) {
  Error.stackTraceLimit = 64;
  self.addEventListener('error', function(event) {
    var report = kelmoraCrashReport(event.error || event.message);
    // The page learns of the crash also when the report below never gets
    // out (a lock that the dead thread held).
    postMessage({'cmd': 'onAbort', 'arg': 'kelmora-crash:' + report.signal});
    var length = lengthBytesUTF8(report.json) + 1;
    // The thread's stack is left where the trap left it, and the heap may
    // be what broke: the report lives on the stack.
    var at = stackAlloc(length);
    stringToUTF8(report.json, at, length);
    _kelmora_report_crash(at, report.signal);
  });
}
