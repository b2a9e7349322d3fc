// The first automatic scan against the real back end: an empty catalogue asks for consent over the
// fixed drives, agreeing scans the chosen drive in the background, its "scan:complete" ends the task
// with the count, and the home page then shows the totals and counts as consented.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { backendOnDrives, openPage } from './harness.mjs';

const suite = backendOnDrives([
  ['C/system.txt', 'c'],
  ['D/a.txt', 'a'],
  ['D/b/c.mp3', 'not really sound'],
]);

test('consent to the automatic scan of one drive: the scan ends with its count and fills the home page', async () => {
  const session = await openPage(suite.backend, '/');
  const { page } = session;
  try {
    await page.evaluate(() => window.__kolvanetBridge.invoke('set_privacy_agreed'));
    await page.reload();
    const dialog = page.locator('.consent-dialog');
    await dialog.locator('.consent-drive').nth(1).waitFor();
    assert.deepEqual(await dialog.locator('.consent-drive').allTextContents(), ['💾 C盘(本地磁盘)', '💾 D盘(本地磁盘)']);
    await dialog.locator('input[type="checkbox"]').nth(0).uncheck();
    await dialog.getByRole('button', { name: '同意并开始扫描' }).click();
    await page.locator('.scan-tasks-dialog .scan-task-done', { hasText: '共索引 2 个文件' }).waitFor();
    await page.locator('.home-status .home-status-text', { hasText: '已索引 2 个文件(0 张照片 · 0 视频 · 1 文档)' }).waitFor();
    assert.equal(await page.evaluate(() => window.__kolvanetBridge.invoke('has_auto_scan_consent')), true);
    const sources = await page.evaluate(() => window.__kolvanetBridge.invoke('get_sources'));
    assert.deepEqual(sources.map((s) => [s.name, s.count]), [['D盘', 2]]);
    assert.deepEqual(session.errors, []);
  } finally {
    await session.close();
  }
});
