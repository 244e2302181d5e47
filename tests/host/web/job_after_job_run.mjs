// Runs jobs of the test module one after another in one page of headless
// Chromium and prints one JSON line per job, once the page let go of it:
// {"job": N, "rss_kb": the browser's resident memory (all its processes),
// "workers_left": workers of the page still alive after 60 s}.
//
//   node job_after_job_run.mjs WEB_BUILD_DIR JOBS MB
//
// Node's one thread.

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { HeadlessChromium } from '../../../host/web/headless_chromium.mjs';
import { startPageServer } from '../../../host/web/page_server.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const SOURCE = resolve(HERE, '..', '..', '..');
const [build, jobs, mb] = process.argv.slice(2);
// A destroyed instance's threads end within Chromium's forcible
// termination of a worker that does not stop by itself (2 s); this is the
// longest the harness waits for them.
const WORKERS_END_MS = 60000;

// Resident kB of every process in the group |pgid|.
function residentKb(pgid) {
  let total = 0;
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) !== pgid) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch {
      // Gone meanwhile.
    }
  }
  return total;
}

const server = await startPageServer({
  '/host/': join(SOURCE, 'host', 'web'),
  '/module/': resolve(build),
  '/test/': HERE,
});
const browser = await HeadlessChromium.start({extraFlags: ['--js-flags=--expose-gc']});
const session = await browser.openTab();
const evaluate = (expression) => browser.evaluate(expression, session);
const workers = async () => {
  const {targetInfos} = await browser.send('Target.getTargets');
  return targetInfos.filter((target) => target.type === 'worker').length;
};

await browser.send('Page.navigate', {url: `${server.url}/test/job_after_job.html`}, session);
while (!(await evaluate('Boolean(window.jobPageReady)'))) {
  await new Promise((done) => setTimeout(done, 50));
}
for (let job = 1; job <= Number(jobs); ++job) {
  await evaluate(`runJob(${Number(mb)})`);
  const deadline = Date.now() + WORKERS_END_MS;
  let left;
  while ((left = await workers()) > 0 && Date.now() < deadline) {
    await new Promise((done) => setTimeout(done, 100));
  }
  // What the page holds once the instance's objects are collected.
  await evaluate('gc()');
  process.stdout.write(JSON.stringify({job, rss_kb: residentKb(browser.process.pid),
                                       workers_left: left}) + '\n');
}
await browser.close();
server.close();
