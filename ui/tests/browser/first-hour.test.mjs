// What a new user meets against the real back end: automatic indexing turned off and on again brings
// the drive up to date, and a HEIC photo shows whole in the preview (the back end hands the page a
// JPEG of it, made with libheif).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startScannedBackend, waitInPage } from './harness.mjs';

const heifEnc = (() => {
  try {
    execFileSync('heif-enc', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

let drives;
let root;
let backend;
let session;
const HEIC = () => join(root, 'photos', 'sky.heic');

before(async () => {
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-first-hour-'));
  root = join(drives, 'D');
  mkdirSync(join(drives, 'C'), { recursive: true });
  mkdirSync(join(root, 'photos'), { recursive: true });
  writeFileSync(join(root, 'list.txt'), 'milk\n');
  if (heifEnc) {
    const png = join(drives, 'sky.png');
    execFileSync('convert', ['-size', '640x400', 'gradient:skyblue-navy', png]);
    execFileSync('heif-enc', ['-q', '70', '-o', HEIC(), png], { stdio: 'ignore' });
  }
  const map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, D: { root, kind: 'Fixed' } }));
  ({ backend, session } = await startScannedBackend({ KOLVANET_DRIVE_MAP: map }));
});

after(async () => {
  await session?.close();
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
});

const found = (name) =>
  session.page.evaluate(
    (q) => window.__kolvanetBridge.invoke('search', { query: q, fileType: null, limit: 50, aiMode: false }).then((r) => JSON.stringify(r)),
    name,
  );

test('a file added while automatic indexing is off is catalogued once it is turned on again', async () => {
  const { page } = session;
  await page.goto(backend.url + '/settings');
  const select = page.locator('[data-row="auto-index"] select');
  await page.locator('[data-row="stats"]', { hasText: '文件' }).waitFor();
  await select.selectOption({ label: '关闭' });
  await waitInPage(page, () => window.__kolvanetBridge.invoke('get_auto_index').then((on) => on === false));
  writeFileSync(join(root, 'added-while-off.txt'), 'eggs\n');
  assert.ok(!(await found('added-while-off')).includes('added-while-off.txt'));

  await select.selectOption({ label: '开启' });
  // The watcher compares the drive with the catalogue within a second or so of the switch.
  await waitInPage(page, () =>
    window.__kolvanetBridge
      .invoke('search', { query: 'added-while-off', fileType: null, limit: 50, aiMode: false })
      .then((r) => JSON.stringify(r).includes('added-while-off.txt')),
  );
  // The search page opened now shows it at once: its first answer is the file, never "not found".
  await page.goto(backend.url + '/search?q=' + encodeURIComponent('added-while-off'));
  await page.locator('.search-row, .search-not-found').first().waitFor();
  assert.deepEqual(await page.locator('.search-row-name').allInnerTexts(), ['added-while-off.txt']);
  assert.deepEqual(session.errors, []);
});

test('a HEIC photo shows whole in the preview, as a JPEG the back end made of it', { skip: !heifEnc && 'heif-enc is missing' }, async () => {
  const { page } = session;
  await page.goto(backend.url + '/preview?path=' + encodeURIComponent(HEIC()));
  // The thumbnail is 300 pixels wide; the whole picture is 640.
  await page.waitForFunction(() => {
    const img = document.querySelector('.photo-preview img.preview-image');
    return img?.complete && img.naturalWidth === 640;
  });
  const img = page.locator('.photo-preview img.preview-image');
  assert.equal(await img.evaluate((el) => el.naturalHeight), 400);
  assert.match(await img.getAttribute('src'), /^data:image\/jpeg;base64,\/9j\//);
  // The JPEG is the photo: blue sky above, navy below.
  const [top, bottom] = await img.evaluate((el) => {
    const c = document.createElement('canvas');
    c.width = el.naturalWidth;
    c.height = el.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(el, 0, 0);
    return [g.getImageData(320, 5, 1, 1).data[0], g.getImageData(320, 395, 1, 1).data[0]];
  });
  assert.ok(top > 100 && bottom < 40, `red at the top ${top}, at the bottom ${bottom}`);
  assert.deepEqual(session.errors, []);
});
