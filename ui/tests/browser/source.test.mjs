// The source page against the real back end: an unscanned fixed drive is offered for a scan, the
// scan fills the timeline and the counts, and the folder view follows the files on disk.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { backendOnDrives, openPage } from './harness.mjs';

const suite = backendOnDrives([
  ['C/.keep', ''],
  ['D/photos/a.jpg', 'not really a picture'],
  ['D/docs/x.pdf', '%PDF-1.4'],
  ['D/top.txt', 'hello'],
]);

test('an unscanned fixed drive is offered for a scan, which fills the timeline, the counts and the folders', async () => {
  const session = await openPage(suite.backend, '/');
  const { page } = session;
  try {
    await page.evaluate(() => window.__kolvanetBridge.invoke('set_privacy_agreed'));
    await page.goto(suite.backend.url + '/source/d-drive?name=' + encodeURIComponent('D盘'));
    const offer = page.locator('.scan-offer');
    await offer.getByText('该磁盘(D盘)尚未扫描索引，是否开始扫描？').waitFor();
    await offer.getByRole('button', { name: '开始扫描' }).click();
    await offer.waitFor({ state: 'detached' });
    const card = page.locator('.source-page .photo-card');
    await card.waitFor();
    assert.match(await card.getAttribute('data-path'), /\/D\/photos\/a\.jpg$/);
    assert.equal(await page.locator('[data-count="image_count"] .count-value').innerText(), '1');
    await page.locator('.titlebar-right', { hasText: '3 项' }).waitFor();
    await page.locator('.source-sidebar [data-item="d-drive"] .sidebar-count', { hasText: '3' }).waitFor();

    await page.getByRole('button', { name: '📁 文件夹' }).click();
    const rows = page.locator('.folder-view .file-row .file-row-name');
    await rows.nth(2).waitFor();
    assert.deepEqual(await rows.allInnerTexts(), ['docs', 'photos', 'top.txt']);
    await page.locator('.folder-row[data-folder="photos"]').click();
    await page.locator('.folder-view .file-row', { hasText: 'a.jpg' }).waitFor();
    assert.deepEqual(session.errors, []);
  } finally {
    await session.close();
  }
});
