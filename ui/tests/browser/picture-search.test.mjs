// Picture search against the real back end, with the colour models of tests/ai/make_models.py in the
// data folder (their embedding of a picture is its colour): the background load, the embedding
// worker over a scanned drive of red and blue pictures, "find similar" in the photo preview and the
// search box in AI mode.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openPage, startBackend, withPage } from './harness.mjs';

let drives;
let backend;
let photos;

const PICTURES = [
  ['red1.jpg', 'rgb(255,0,0)'],
  ['red2.jpg', 'rgb(220,40,20)'],
  ['red3.jpg', 'rgb(200,10,60)'],
  ['blue1.jpg', 'rgb(0,0,255)'],
  ['blue2.jpg', 'rgb(30,20,220)'],
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  const models = process.env.KOLVANET_TEST_MODELS;
  if (!models) throw new Error('KOLVANET_TEST_MODELS names the folder of the test models');
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-drives-'));
  photos = join(drives, 'D', 'photos');
  mkdirSync(join(drives, 'C'), { recursive: true });
  mkdirSync(photos, { recursive: true });
  for (const [name, colour] of PICTURES) execFileSync('convert', ['-size', '64x48', `xc:${colour}`, join(photos, name)]);
  const map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, D: { root: join(drives, 'D'), kind: 'Fixed' } }));
  backend = await startBackend({ env: { KOLVANET_DRIVE_MAP: map, XDG_DATA_HOME: join(drives, 'share') }, models: join(models, 'colour') });
  const session = await openPage(backend, '/');
  try {
    const invoke = (cmd, args) => session.page.evaluate(([c, a]) => window.__kolvanetBridge.invoke(c, a), [cmd, args]);
    await invoke('set_privacy_agreed');
    await invoke('scan_source', { sourceType: 'local' });
    await invoke('ai_ensure_loaded');
    // The worker embeds one file a step once the engine is ready (it looks again every few seconds
    // until then); the deadline only stops a hung run, however slow the machine.
    const deadline = Date.now() + 300_000;
    for (;;) {
      const status = await invoke('ai_get_embedding_status');
      if ((await invoke('ai_is_ready')) && status.done === PICTURES.length) break;
      if (Date.now() > deadline) throw new Error('the pictures were not embedded: ' + JSON.stringify(status));
      await sleep(100);
    }
  } finally {
    await session.close();
  }
});

after(async () => {
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
});

test('the preview\'s "find similar" lists the pictures of the same colour, and its view shows them', async () => {
  const red1 = join(photos, 'red1.jpg');
  await withPage(backend, '/preview?path=' + encodeURIComponent(red1), async (page) => {
    await page.locator('.photo-preview .info-row', { hasText: 'red1.jpg' }).waitFor();
    await page.getByRole('button', { name: '🔍 找相似的' }).click();
    await page.locator('.similar-section .info-heading', { hasText: '(2 张)' }).waitFor();
    const found = await page.locator('.similar-section .small-thumb').evaluateAll((els) => els.map((e) => e.getAttribute('data-path')).sort());
    assert.deepEqual(found, [join(photos, 'red2.jpg'), join(photos, 'red3.jpg')]);

    await page.goto(backend.url + '/preview?path=' + encodeURIComponent(join(photos, 'blue1.jpg')) + '&similar=1');
    await page.locator('.similar-view .similar-count', { hasText: '🔍 找到 1 张相似图片' }).waitFor();
    assert.equal(await page.locator('.similar-view .similar-card').first().getAttribute('data-path'), join(photos, 'blue2.jpg'));
  });
});

test('the search box in AI mode lists the pictures found by their content', async () => {
  await withPage(backend, '/search?q=' + encodeURIComponent('红') + '&ai=1', async (page) => {
    await page.locator('.search-row').first().waitFor();
    const rows = await page.locator('.search-row.ai-row').evaluateAll((els) => els.map((e) => e.textContent));
    assert.equal(rows.length, 3);
    for (const name of ['red1.jpg', 'red2.jpg', 'red3.jpg']) assert.ok(rows.some((r) => r.includes(name)), name);
    assert.ok(rows.every((r) => r.includes('AI 发现')));
  });
});
