// The page of job_after_job_run.mjs: one job of the test module per call
// of window.runJob(mb): an instance takes mb MB of memory and is
// destroyed.

import { KelmoraModule } from '/host/kelmora_module.mjs';

const module = await KelmoraModule.load('/module/web_test_module.wasm');

window.runJob = async (mb) => {
  let replied;
  const reply = new Promise((resolve) => { replied = resolve; });
  const instance = await module.createInstance({
    onMessage: (message) => { if (message.type === 'alloc') replied(); },
  });
  instance.postMessage({alloc: mb});
  await reply;
  await instance.destroy();
};

window.jobPageReady = true;
