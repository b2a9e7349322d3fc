// The catalogue pages against the real back end, over a drive of real pictures (made with ImageMagick,
// with EXIF capture times written by exiftool) and a text file: the home page's totals, the timeline,
// the name search, the photo preview's EXIF rows, a tag given in the preview's tag picker showing on
// that tag's page, and a picture taken on this day three years ago as a memory.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openPage, startBackend, withPage } from './harness.mjs';

let drives;
let backend;
let root;

// Every file was last changed on 4 March 2022 (local time), so the timeline groups them under 2022.
const MODIFIED = new Date(2022, 2, 4, 9, 30, 0);

before(async () => {
  drives = mkdtempSync(join(tmpdir(), 'kolvanet-drives-'));
  root = join(drives, 'D');
  mkdirSync(join(drives, 'C'), { recursive: true });
  mkdirSync(join(root, 'photos'), { recursive: true });
  mkdirSync(join(root, 'notes'), { recursive: true });
  const beach = join(root, 'photos', 'beach.jpg');
  execFileSync('convert', ['-size', '64x48', 'gradient:blue-yellow', beach]);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-DateTimeOriginal=2021:07:15 10:20:30', '-Model=TestCam 7', '-IFD0:ImageWidth=64', '-IFD0:ImageHeight=48', beach]);
  execFileSync('convert', ['-size', '40x30', 'xc:orange', join(root, 'photos', 'sunset.png')]);
  const party = join(root, 'photos', 'party.jpg');
  const today = new Date();
  const day = [today.getFullYear() - 3, today.getMonth() + 1, today.getDate()].map((n) => String(n).padStart(2, '0')).join(':');
  execFileSync('convert', ['-size', '32x32', 'xc:purple', party]);
  execFileSync('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=${day} 12:00:00`, party]);
  writeFileSync(join(root, 'notes', 'beach-notes.txt'), 'shells and sand\n');
  for (const path of ['photos/beach.jpg', 'photos/sunset.png', 'photos/party.jpg', 'notes/beach-notes.txt']) utimesSync(join(root, path), MODIFIED, MODIFIED);
  const map = join(drives, 'drives.json');
  writeFileSync(map, JSON.stringify({ C: { root: join(drives, 'C'), kind: 'Fixed' }, D: { root, kind: 'Fixed' } }));
  // The recycle bin of this user's data folder lies inside the fixture, so a deletion leaves nothing behind.
  backend = await startBackend({ env: { KOLVANET_DRIVE_MAP: map, XDG_DATA_HOME: join(drives, 'share') } });
  // One scan of every fixed drive (the home page's rescan) before any page looks: the pages then read
  // a catalogue of four files and the time of the last local scan.
  const session = await openPage(backend, '/');
  try {
    await session.page.evaluate(async () => {
      await window.__kolvanetBridge.invoke('set_privacy_agreed');
      return window.__kolvanetBridge.invoke('scan_source', { sourceType: 'local' });
    });
  } finally {
    await session.close();
  }
});

after(async () => {
  await backend?.stop();
  if (drives) rmSync(drives, { recursive: true, force: true });
});

test('the home page shows the totals, the timeline the files, and the name search finds them', async () => {
  await withPage(backend, '/', async (page) => {
    // The scan time arrives after the totals.
    const status = page.locator('.home-status .home-status-text', { hasText: '上次扫描' });
    await status.waitFor();
    assert.match(await status.textContent(), /^已索引 4 个文件\(3 张照片 · 0 视频 · 1 文档\) · 总大小 \d+ KB · 上次扫描 \S/);
    assert.equal(await page.locator('.wall-tile[data-type="image"] .wall-count').innerText(), '3');
    assert.equal(await page.locator('.wall-tile[data-type="document"] .wall-count').innerText(), '1');

    await page.locator('.wall-tile[data-type="image"]').click();
    const tiles = page.locator('.timeline-page .timeline-tile');
    await tiles.nth(2).waitFor();
    assert.equal(await tiles.count(), 3);
    assert.deepEqual(await page.locator('.timeline-page .year-group').evaluateAll((els) => els.map((e) => e.dataset.year)), ['2022']);
    const paths = await page.locator('.timeline-page .timeline-tile-path').evaluateAll((els) => els.map((e) => e.title).sort());
    assert.deepEqual(paths, ['beach.jpg', 'party.jpg', 'sunset.png'].map((name) => join(root, 'photos', name)));
    await page.locator('.titlebar-right', { hasText: '共 3 张' }).waitFor();
    // Every tile gets its thumbnail, from the cache or through "thumbnail:ready".
    await page.waitForFunction(
      () => [...document.querySelectorAll('.timeline-page img.timeline-tile-img')].filter((i) => i.src.startsWith('data:image/jpeg;base64,')).length === 3,
    );

    await page.getByRole('button', { name: '← 返回首页' }).click();
    const box = page.locator('.home-search .search-input');
    await box.fill('beach');
    await box.press('Enter');
    await page.waitForURL((url) => url.pathname === '/search' && url.searchParams.get('q') === 'beach');
    const rows = page.locator('.search-row');
    await rows.nth(1).waitFor();
    assert.deepEqual((await page.locator('.search-row .search-row-name').allInnerTexts()).map((t) => t.trim()).sort(), ['beach-notes.txt', 'beach.jpg']);
    assert.equal(await page.locator('.search-tab[data-tab="all"]').innerText(), '📋 全部 (2)');
    assert.equal(await page.locator('.search-tab[data-tab="image"]').innerText(), '🖼️ 照片 (1)');
    assert.equal(await page.locator('.search-tab[data-tab="document"]').innerText(), '📄 文档 (1)');
    assert.equal(await page.locator('.titlebar-right').innerText(), '找到 2 个结果');
    await page.locator('.search-tab[data-tab="document"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.search-row').length === 1);
    assert.match(await rows.first().locator('.search-row-path').innerText(), /^D盘 · .*beach-notes\.txt$/);
  });
});

test('a picture opens in the preview with its EXIF rows; a tag given in the picker shows on its page', async () => {
  const beach = join(root, 'photos', 'beach.jpg');
  await withPage(backend, '/', async (page) => {
    const tag = await page.evaluate(() => window.__kolvanetBridge.invoke('create_tag', { name: '海边', icon: '🏖️', color: '#3498db' }));
    assert.equal(tag.name, '海边');

    await page.goto(backend.url + '/timeline?type=image');
    await page.locator(`.timeline-page .timeline-tile-path[title="${beach}"]`).click();
    await page.waitForURL((url) => url.pathname === '/preview' && url.searchParams.get('path') === beach);
    const row = (label) => page.locator('.photo-preview .info-row', { has: page.locator('.info-label', { hasText: new RegExp('^' + label + '$') }) }).locator('.info-value');
    await row('文件名').waitFor();
    assert.equal(await row('文件名').innerText(), 'beach.jpg');
    assert.equal(await row('尺寸').innerText(), '64×48');
    assert.equal(await row('拍摄时间').innerText(), '2021-07-15 10:20:30');
    // The model keeps the quoted form the catalogue stores.
    assert.equal(await row('设备').innerText(), '"TestCam 7"');
    assert.equal(await row('来源').innerText(), 'D盘');
    // The same-day strip goes by capture time: beach.jpg is alone on 15 July 2021.
    await page.locator('.preview-title', { hasText: '照片预览 · 1/1' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.photo-preview img.preview-image')?.getAttribute('src')?.startsWith('data:image/jpeg;base64,'));

    const section = page.locator('.tag-section');
    await section.getByRole('button', { name: '＋ 添加' }).click();
    await section.locator('.tag-picker-row', { hasText: '海边' }).dispatchEvent('mousedown');
    await section.locator(`.tag-chip[data-tag="${tag.id}"]`, { hasText: '🏖️ 海边' }).waitFor();
    await page.locator(`.source-sidebar [data-item="tag-${tag.id}"] .sidebar-count`, { hasText: '1' }).waitFor();
    const tagged = await page.evaluate((id) => window.__kolvanetBridge.invoke('get_files_by_tag', { tagId: id }), tag.id);
    assert.deepEqual(tagged.map((f) => f.file_path), [beach]);

    await page.locator('.preview-close').click();
    await page.locator(`.source-sidebar [data-item="tag-${tag.id}"]`).click();
    await page.locator(`.tag-page[data-tag="${tag.id}"]`).waitFor();
    await page.locator(`.tag-page .photo-card[data-path="${beach}"]`).waitFor();
    assert.equal(await page.locator('.tag-page .photo-card').count(), 1);
  });
});

test('a picture taken on this day three years ago is a memory whose slide opens the preview', async () => {
  const party = join(root, 'photos', 'party.jpg');
  await withPage(backend, '/', async (page) => {
    const card = page.locator('.home-memories .memory-card');
    await card.first().waitFor();
    assert.equal(await card.count(), 1);
    assert.match(await card.locator('.memory-title').innerText(), /^\d{4}-\d{2}-\d{2}( ~ \d{4}-\d{2}-\d{2})? · 1 张照片$/);
    await card.click();
    const view = page.locator('.memory-view');
    const title = await card.locator('.memory-title').innerText();
    await view.locator('.memory-caption-title', { hasText: title.split(' · ')[0] }).waitFor();
    assert.equal(await view.locator('.memory-slide').count(), 1);
    assert.match(await page.locator('.titlebar-right').innerText(), /^3年前/);
    await page.waitForFunction(() => document.querySelector('.memory-slide')?.dataset.full === '1');
    await view.locator('.memory-slide').click();
    await page.waitForURL((url) => url.pathname === '/preview' && url.searchParams.get('path') === party);
    await page.locator('.photo-preview .info-row', { hasText: '拍摄时间' }).waitFor();
  });
});

// Last, as it changes the catalogue: the deletion's notice takes the file off the timeline.
test('a picture deleted in the preview leaves the disk, the catalogue and the timeline', async () => {
  const sunset = join(root, 'photos', 'sunset.png');
  await withPage(backend, '/timeline?type=image', async (page) => {
    const questions = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      d.accept();
    });
    const tile = page.locator(`.timeline-page .timeline-tile-path[title="${sunset}"]`);
    await tile.click();
    await page.locator('.photo-preview .info-row', { hasText: 'sunset.png' }).waitFor();
    await page.locator('.preview-delete').click();
    await page.waitForFunction((p) => new URLSearchParams(location.search).get('path') !== p, sunset);
    assert.deepEqual(questions, ['确定要将 sunset.png 移入回收站吗？可在回收站中恢复。']);
    assert.equal(existsSync(sunset), false);
    assert.equal(existsSync(join(drives, 'share', 'Trash', 'files', 'sunset.png')), true);
    assert.equal(await page.evaluate((p) => window.__kolvanetBridge.invoke('get_file_detail', { filePath: p }), sunset), null);
    await page.locator('.preview-close').click();
    await tile.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.timeline-page .timeline-tile').count(), 2);
  });
});
