// Plays media_files_web_test's groups: the media libraries on page paths.
// Sets globalThis.testDone for browser_run.mjs. Page's main thread.

import * as fs from './file_systems.mjs';
import { check, finish, resetFileSystems, run } from './test_page_support.mjs';

finish(async () => {
  await resetFileSystems();
  const canvas = new OffscreenCanvas(6, 4);
  canvas.getContext('2d').fillRect(0, 0, 6, 4);
  const png = await canvas.convertToBlob({ type: 'image/png' });
  await fs.importFile('temporary', 'branding.png', png);
  await run(createMediaFilesTest, 'media');
  const gif = (await fs.list('persistent')).find(({ path }) => path === 'out.gif');
  check(gif && gif.size > 0, 'the GIF the image library wrote');

  await fs.clear('persistent');
  await fs.configure('persistent', { quota: 10000 });
  await run(createMediaFilesTest, 'media_quota');
  check(await fs.usage('persistent') <= 10000, 'usage within the quota');
});
