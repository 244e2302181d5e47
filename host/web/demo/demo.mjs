// The demo page (make web-demo): edits the demo recording, or a file the
// person picks, with edit_module in this page, shows every message, and
// offers the result for download.

import * as fileSystems from '/files/file_systems.mjs';
import { KelmoraModule } from '/host/kelmora_module.mjs';
import { toVarJson } from '/host/var_json.mjs';

const $ = (id) => document.getElementById(id);
const INPUT = 'input.webm';
const log = (line) => {
  $('log').textContent += line + '\n';
  $('log').scrollTop = $('log').scrollHeight;
};

let module = null;
let instance = null;

async function useInput(source, name) {
  $('source').textContent = `Copying ${name} into the page's file system…`;
  await fileSystems.importFile('persistent', INPUT, source);
  $('source').textContent = `Input: ${name}, as /html5_persistent/${INPUT}`;
  $('start').disabled = false;
}

function number(id) {
  const text = $(id).value.trim();
  return text === '' ? null : Number(text);
}

function editConfig(output) {
  const config = {
    inFilename: `/html5_persistent/${INPUT}`,
    outFilename: `/html5_persistent/${output}`,
    outFormat: $('format').value,
  };
  const start = number('trimStart'), end = number('trimEnd');
  if (start !== null || end !== null) config.trim = {start: start ?? 0, ...(end !== null && {end})};
  if (number('cropWidth') !== null && number('cropHeight') !== null) {
    config.crop = {left: number('cropLeft') ?? 0, top: number('cropTop') ?? 0,
                   width: number('cropWidth'), height: number('cropHeight')};
  }
  if (number('scaleWidth') !== null || number('scaleHeight') !== null) {
    config.scale = {width: number('scaleWidth') ?? -1, height: number('scaleHeight') ?? -1};
  }
  if (number('fps') !== null) config.fps = number('fps');
  return config;
}

async function showResult(output) {
  const file = await fileSystems.readFile('persistent', output);
  const url = URL.createObjectURL(file);
  const result = $('result');
  result.textContent = '';
  const media = document.createElement(output.endsWith('.gif') ? 'img' : 'video');
  media.src = url;
  if (media.tagName === 'VIDEO') media.controls = true;
  const link = document.createElement('a');
  link.href = url;
  link.download = output;
  link.textContent = `Download ${output} (${file.size} bytes)`;
  result.append(media, link);
}

async function finish() {
  const ended = instance;
  instance = null;
  $('cancel').disabled = true;
  $('start').disabled = false;
  // One job per instance: the next edit gets a new one.
  if (ended) await ended.destroy();
}

async function startEdit(event) {
  event.preventDefault();
  if (instance) return;
  $('start').disabled = true;
  $('result').textContent = '';
  $('progress').value = 0;
  const output = `edit.${$('format').value}`;
  instance = await module.createInstance({
    fileSystems,
    onMessage(message) {
      log(toVarJson(message));
      const data = message.data;
      if (message.type === 'state' && data.state === 'started' && data.totalMs > 0) {
        $('progress').value = data.progressMs / data.totalMs;
      }
      if (message.type === 'start' && data !== false) finish();
      if (message.type === 'state' && data.state === 'done') {
        $('progress').value = 1;
        finish().then(() => showResult(output));
      }
      if (message.type === 'cancel') finish();
    },
    onConsole: (level, text) => log(`${level} ${text.replace(/\n$/, '')}`),
    onCrash: (signal) => { log(`the module crashed (signal ${signal})`); finish(); },
  });
  $('cancel').disabled = false;
  instance.postMessage({type: 'start', data: {
    chromeVersion: Number(/Chrome\/(\d+)/.exec(navigator.userAgent)?.[1] ?? 0),
    config: JSON.stringify(editConfig(output)),
  }});
}

async function main() {
  if (!crossOriginIsolated) {
    $('source').textContent = 'This page needs cross-origin isolation: open it from make web-demo.';
    return;
  }
  fileSystems.start();
  module = await KelmoraModule.load('/build/edit_module.wasm');
  $('form').addEventListener('submit', startEdit);
  $('cancel').addEventListener('click', () => instance?.postMessage({type: 'cancel', data: {}}));
  $('file').addEventListener('change', () => {
    const file = $('file').files[0];
    if (file) useInput(file, file.name);
  });
  const demo = await fetch('/demo/demo_recording.webm', {method: 'HEAD'});
  if (demo.ok) await useInput('/demo/demo_recording.webm', 'the demo recording (make demo)');
  else $('source').textContent = 'No demo recording (make demo writes one): pick a file below.';
}

main().catch((error) => { $('source').textContent = `Failed: ${error.message}`; });
