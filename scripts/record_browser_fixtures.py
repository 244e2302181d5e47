#!/usr/bin/env python3
"""Records test inputs with Debian's Chromium through its MediaRecorder.

A canvas shows flat colour patches and, at given instants, a white flash in
its left half; a WebAudio oscillator beeps at the same instants. Both are
driven from the audio context's clock, so the flash/beep offsets that an
edit must keep can be measured on the recording itself. Each recording is
written beside the others in the output directory:

  vp8_opus.webm       WebM, VP8 + Opus, one blob at the stop
  h264_opus.webm      WebM, H.264 + Opus
  h264_opus.mp4       fragmented MP4, H.264 + Opus
  timeslice_vp8.webm  WebM, VP8 + Opus, recorded in 250 ms slices
  stall_vp8.webm      WebM, VP8 + Opus, the canvas draws nothing for 1.6 s

Usage: record_browser_fixtures.py OUTPUT_DIR [--only NAME]

The browser runs headless with a fresh profile and is driven over its
DevTools pipe; the page is a local file and nothing goes over the network.
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"

PAGE = r"""<!doctype html>
<html><body style="margin:0;background:#000">
<canvas id="c" width="640" height="360"></canvas>
<script>
const W = 640, H = 360;
const canvas = document.getElementById('c');
const g = canvas.getContext('2d');
// Flat patches for colour checks: background, a mid grey, a colour, a
// near-white and a near-black.
const PATCHES = [
  [360, 40, 100, 100, 'rgb(128,128,128)'],
  [480, 40, 100, 100, 'rgb(200,60,40)'],
  [360, 200, 100, 100, 'rgb(235,235,235)'],
  [480, 200, 100, 100, 'rgb(16,16,16)'],
];
const BACKGROUND = 'rgb(32,32,32)';

// Each picture carries its number (modulo 256) in eight squares, the
// lowest bit first, so that a lost or repeated picture can be told.
function paint(flash, number) {
  g.fillStyle = BACKGROUND;
  g.fillRect(0, 0, W, H);
  for (const [x, y, w, h, c] of PATCHES) { g.fillStyle = c; g.fillRect(x, y, w, h); }
  g.fillStyle = flash ? 'rgb(255,255,255)' : 'rgb(0,0,0)';
  g.fillRect(20, 20, 300, 320);
  for (let bit = 0; bit < 8; ++bit) {
    g.fillStyle = (number >> bit) & 1 ? 'rgb(255,255,255)' : 'rgb(0,0,0)';
    g.fillRect(360 + 30 * bit, 316, 20, 24);
  }
}

window.record = async function(opts) {
  const mime = opts.mime;
  if (!MediaRecorder.isTypeSupported(mime)) return JSON.stringify({error: 'unsupported ' + mime});
  const ac = new AudioContext({sampleRate: 48000});
  await ac.resume();
  const dest = ac.createMediaStreamDestination();
  const osc = ac.createOscillator();
  osc.frequency.value = 1000;
  const gain = ac.createGain();
  gain.gain.value = 0;
  osc.connect(gain).connect(dest);
  osc.start();

  let pictures = 0;
  paint(false, pictures);
  // Pictures are taken only when asked for, about every 33 ms as the
  // page's timer allows: a flash of one picture is then exactly one.
  const video = canvas.captureStream(0);
  const videoTrack = video.getVideoTracks()[0];
  const stream = new MediaStream([videoTrack, dest.stream.getAudioTracks()[0]]);
  const rec = new MediaRecorder(stream, {mimeType: mime, videoBitsPerSecond: opts.vbps,
                                         audioBitsPerSecond: 64000});
  const chunks = [];
  rec.ondataavailable = e => { if (e.data.size) chunks.push(e.data); };
  const stopped = new Promise(r => rec.onstop = r);

  // Everything counts from t0 on the audio clock.
  const t0 = ac.currentTime + 0.3;
  for (const [at, len] of opts.beeps) {
    gain.gain.setValueAtTime(0.5, t0 + at / 1000);
    gain.gain.setValueAtTime(0, t0 + (at + len) / 1000);
  }
  const stall = opts.stall || [0, 0];
  // The audio context stops for a while: the recorder gets no sound then
  // and stamps what follows with its capture time, so the file's sound has
  // a gap in its timestamps while flashes and beeps stay together.
  const suspend = opts.suspend || null;
  let suspended = false;
  const flashes = opts.flashes;
  rec.start(opts.timeslice || undefined);
  let shownSingle = {};
  let nextPicture = -1e9;
  await new Promise(resolve => {
    function tick() {
      const ms = (ac.currentTime - t0) * 1000;
      if (ms >= opts.length) { resolve(); return; }
      if (suspend && !suspended && ms >= suspend[0]) {
        suspended = true;
        ac.suspend().then(() => setTimeout(() => ac.resume().then(tick), suspend[1]));
        return;
      }
      const stalled = ms >= stall[0] && ms < stall[1];
      if (!stalled && ms >= nextPicture) {
        nextPicture = Math.max(nextPicture + 1000 / 30, ms);
        let flash = false;
        for (const [at, len, single] of flashes) {
          if (single) {
            if (ms >= at && !shownSingle[at]) { shownSingle[at] = true; flash = true; }
          } else if (ms >= at && ms < at + len) {
            flash = true;
          }
        }
        paint(flash, ++pictures);
        videoTrack.requestFrame();
      }
      setTimeout(tick, 4);
    }
    tick();
  });
  rec.stop();
  await stopped;
  osc.stop();
  const blob = new Blob(chunks, {type: mime});
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return JSON.stringify({data: btoa(text)});
};
</script></body></html>
"""

# Beeps and flashes at the same instants (ms after the start, length in
# ms), and a flash of a single picture without a beep, which a frame-rate
# change must not lose.
BEEPS = [[500, 100], [1300, 100], [2100, 40], [2900, 100], [3700, 100]]
FLASHES = [[500, 100, False], [1300, 100, False], [2100, 40, False], [2900, 100, False],
           [3700, 100, False], [3300, 0, True]]

RECORDINGS = {
    "vp8_opus.webm": {"mime": "video/webm;codecs=vp8,opus", "suspend": [1700, 300]},
    "h264_opus.webm": {"mime": "video/webm;codecs=h264,opus"},
    "h264_opus.mp4": {"mime": "video/mp4;codecs=avc1.42E01E,opus", "suspend": [1700, 300]},
    "timeslice_vp8.webm": {"mime": "video/webm;codecs=vp8,opus", "timeslice": 250,
                           "suspend": [2500, 200]},
    "stall_vp8.webm": {"mime": "video/webm;codecs=vp8,opus", "stall": [1500, 3100]},
}


class DevToolsPipe:
    """Chromium's --remote-debugging-pipe: JSON messages ended by NUL."""

    def __init__(self, process, to_fd, from_fd):
        self.process = process
        self.to_fd = to_fd
        self.from_fd = from_fd
        self.buffer = b""
        self.next_id = 1

    def call(self, method, params=None, session=None, timeout=60):
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.next_id += 1
        os.write(self.to_fd, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while time.time() < deadline:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == message["id"]:
                    if "error" in reply:
                        raise RuntimeError("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
            chunk = os.read(self.from_fd, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser went away")
            self.buffer += chunk
        raise RuntimeError("%s: no reply within %d s" % (method, timeout))


def start_browser(profile):
    to_browser = os.pipe()
    from_browser = os.pipe()

    def child_fds():
        # Moved out of the way first: either end may itself be 3 or 4.
        commands = os.dup(to_browser[0])
        replies = os.dup(from_browser[1])
        os.dup2(commands, 3)
        os.dup2(replies, 4)

    log = open(profile + ".log", "wb")
    process = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
         "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=child_fds,
        pass_fds=(3, 4), start_new_session=True)
    os.close(to_browser[0])
    os.close(from_browser[1])
    return DevToolsPipe(process, to_browser[1], from_browser[0])


def record(pipe, page_url, name, options):
    target = pipe.call("Target.createTarget", {"url": page_url})
    session = pipe.call("Target.attachToTarget",
                        {"targetId": target["targetId"], "flatten": True})["sessionId"]
    deadline = time.time() + 30
    while True:
        ready = pipe.call("Runtime.evaluate", {"expression": "typeof window.record",
                                               "returnByValue": True}, session)
        if ready.get("result", {}).get("value") == "function":
            break
        if time.time() > deadline:
            raise RuntimeError("the page did not load")
        time.sleep(0.2)
    settings = dict(options)
    settings.setdefault("vbps", 300000)
    settings["length"] = 4500
    settings["beeps"] = BEEPS
    settings["flashes"] = FLASHES
    result = pipe.call("Runtime.evaluate",
                       {"expression": "window.record(%s)" % json.dumps(settings),
                        "awaitPromise": True, "returnByValue": True}, session, timeout=120)
    pipe.call("Target.closeTarget", {"targetId": target["targetId"]})
    value = json.loads(result["result"]["value"])
    if "error" in value:
        raise RuntimeError("%s: %s" % (name, value["error"]))
    return base64.b64decode(value["data"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output_dir")
    parser.add_argument("--only", action="append", choices=sorted(RECORDINGS))
    args = parser.parse_args()
    if not os.access(CHROMIUM, os.X_OK):
        sys.exit("%s is not installed (apt-get install chromium)" % CHROMIUM)
    os.makedirs(args.output_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="browser_fixtures_")
    try:
        page = os.path.join(work, "page.html")
        with open(page, "w") as f:
            f.write(PAGE)
        pipe = start_browser(os.path.join(work, "profile"))
        try:
            for name in args.only or sorted(RECORDINGS):
                data = record(pipe, "file://" + page, name, RECORDINGS[name])
                with open(os.path.join(args.output_dir, name), "wb") as f:
                    f.write(data)
                print("%s: %d bytes" % (name, len(data)))
        finally:
            try:
                pipe.call("Browser.close", timeout=10)
            except RuntimeError:
                pass
            try:
                pipe.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(pipe.process.pid, 9)
                pipe.process.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
