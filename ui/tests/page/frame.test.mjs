// The frame in a real browser against the fake back end: first run, offers of arriving drives and
// phones with their scans, the AI notice's failure tip.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, fakePageSuite, settled } from './harness.mjs';

const withPage = fakePageSuite();

test('first run: declining closes the window', async () => {
  await withPage('/', { backend: { agreed: false } }, async ({ page, calls }) => {
    await page.getByText('隐私政策与用户协议').waitFor();
    await page.getByRole('button', { name: '不同意并退出' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'plugin:window|close'));
    assert.ok(!(await calls()).includes('set_privacy_agreed'));
  });
});

test('first run: accepting stores the agreement, then the device, then starts the model load', async () => {
  await withPage('/', { backend: { agreed: false } }, async ({ page, calls }) => {
    // The dialog covers the home page, which is already there beneath it.
    await page.getByText('欢迎使用Vessimo！').waitFor();
    await page.locator('[data-testid="storage-path"]', { hasText: '/fake/data' }).waitFor();
    assert.ok(!(await calls()).includes('ai_ensure_loaded'));
    await page.getByRole('button', { name: '同意并继续' }).click();
    await page.getByText('隐私政策与用户协议').waitFor({ state: 'detached' });
    const order = (await calls()).filter((c) => ['set_privacy_agreed', 'init_device_info', 'ai_ensure_loaded'].includes(c));
    assert.deepEqual(order, ['set_privacy_agreed', 'init_device_info', 'ai_ensure_loaded']);
  });
});

test('an agreement already given shows no dialog and starts the model load at once', async () => {
  await withPage('/', { backend: { agreed: true } }, async ({ page, calls }) => {
    await page.locator('.source-sidebar [data-item="tags-manage"]').waitFor();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'ai_ensure_loaded'));
    assert.equal(await page.getByText('隐私政策与用户协议').count(), 0);
    assert.ok((await calls()).includes('get_online_usb'));
  });
});

test('the sidebar follows the catalogue and marks the active item', async () => {
  await withPage('/', {}, async ({ page }) => {
    const sidebar = page.locator('.source-sidebar');
    await sidebar.locator('[data-item="C盘"] .sidebar-count', { hasText: '1,234' }).waitFor();
    assert.equal(await sidebar.locator('[data-item="E盘"] .sidebar-offline').innerText(), '离线');
    assert.equal(await sidebar.locator('[data-item="add-phone"]').count(), 1);
    assert.equal(await sidebar.locator('[data-item="baidu"] .sidebar-count').innerText(), '42');
    assert.equal(await sidebar.locator('[data-item="ali"].locked .sidebar-count').count(), 0);
    await sidebar.locator('[data-item="add-phone"]').click();
    assert.equal(new URL(page.url()).pathname, '/');
    // Items are reached and opened by the keyboard as well.
    await sidebar.locator('[data-item="C盘"]').focus();
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/source\/C%E7%9B%98\?name=C%E7%9B%98$/);
    await sidebar.locator('[data-item="C盘"].active .pulse.lit').waitFor();
    // The home page stays alive, hidden, and comes back as it was.
    assert.equal(await page.locator('[data-testid="storage-path"]').count(), 1);
    await page.goBack();
    await page.locator('[data-testid="storage-path"]', { hasText: '/fake/data' }).waitFor();
  });
});

test('two drives are offered one after the other; an event for a queued drive is not offered again', async () => {
  await withPage('/', { backend: { onlineUsb: ['E盘', 'F盘'] }, clock: 'paused' }, async ({ page, emit }) => {
    const question = page.locator('.new-source-usb .new-source-question');
    await question.filter({ hasText: '检测到U盘/移动硬盘(E盘)，是否对其中的数字资产扫描索引？' }).waitFor();
    await emit('source:detected', { source_type: 'usb', source_name: 'F盘', detail: '', device_id: '' });
    await emit('source:detected', { source_type: 'usb', source_name: 'E盘', detail: '', device_id: '' });
    await page.getByRole('button', { name: '暂不扫描' }).click();
    await question.filter({ hasText: '(F盘)' }).waitFor();
    await page.getByRole('button', { name: '暂不扫描' }).click();
    await settled(page);
    assert.equal(await page.locator('.new-source-dialog').count(), 0);
  });
});

test('unplugging the drive mid-scan interrupts it, and the next offer comes 3 seconds later', async () => {
  await withPage('/', { backend: { onlineUsb: ['E盘', 'F盘'] }, clock: 'paused' }, async ({ page, emit, calls }) => {
    await page.getByRole('button', { name: '开始扫描' }).click();
    await page.locator('.scan-text', { hasText: '正在扫描文件...' }).waitFor();
    await emit('scan:progress', { files_found: 12345 });
    await page.locator('.scan-text', { hasText: '正在扫描文件... 已找到 12,345 个文件' }).waitFor();
    assert.ok((await calls()).includes('scan_source'));
    await emit('source:removed', { source_type: 'usb', source_name: 'F盘' }); // another drive: ignored
    await emit('source:removed', { source_type: 'usb', source_name: 'E盘' });
    await page.locator('.scan-text', { hasText: '设备已断开，扫描中断' }).waitFor();
    await advance(page, 2999);
    assert.equal(await page.locator('.new-source-question', { hasText: '(F盘)' }).count(), 0);
    await advance(page, 1);
    await page.locator('.new-source-question', { hasText: '(F盘)' }).waitFor();
  });
});

test('the end of a scan that comes with the answer of its command is not missed', async () => {
  await withPage('/', { backend: { onlineUsb: ['E盘'] } }, async ({ page }) => {
    await page.evaluate(() => window.__fake.emitOn('scan_source', 'usb-scan:done', { count: 3 }));
    await page.getByRole('button', { name: '开始扫描' }).click();
    await page.locator('.new-source-dialog').waitFor({ state: 'detached' });
    const refreshes = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'detect_available_sources').length);
    assert.ok(refreshes >= 2);
  });
});

test('a phone scan that cannot start shows its error and moves on after 3 seconds', async () => {
  const phones = [
    { device_id: 'dev-1', model: 'Pixel 8' },
    { device_id: 'dev-2', model: 'Mate 60' },
  ];
  await withPage('/', { backend: { onlinePhones: phones, fail: { index_phone_files: '设备监控未启动，请重启应用' } }, clock: 'paused' }, async ({ page }) => {
    const dialog = page.locator('.new-source-phone');
    await dialog.locator('.new-source-question', { hasText: '检测到手机设备(Pixel 8)，是否对其中的数字资产扫描索引？' }).waitFor();
    await dialog.getByRole('button', { name: '开始扫描' }).click();
    await dialog.locator('.scan-text', { hasText: '扫描失败: 设备监控未启动，请重启应用' }).waitFor();
    const args = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'index_phone_files').args);
    assert.deepEqual(args, { deviceId: 'dev-1', model: 'Pixel 8' });
    await advance(page, 3100);
    await dialog.locator('.new-source-question', { hasText: '(Mate 60)' }).waitFor();
  });
});

test('a phone scan reports progress and its error event', async () => {
  await withPage('/', { backend: { onlinePhones: [{ device_id: 'dev-1', model: 'Pixel 8' }] }, clock: 'paused' }, async ({ page, emit }) => {
    await page.getByRole('button', { name: '开始扫描' }).click();
    await emit('phone-scan:progress', { current: 7, total: 0 });
    await page.locator('.scan-text', { hasText: '已找到 7 个文件' }).waitFor();
    await emit('phone-scan:progress', { current: 5, total: 10 });
    await page.locator('.progress-bar:not(.indeterminate) .progress-fill[style*="50%"]').waitFor();
    await emit('phone-scan:error', { error: 'MTP 会话中断' });
    await page.locator('.scan-text', { hasText: '扫描失败: MTP 会话中断' }).waitFor();
    await advance(page, 3100);
    await page.locator('.new-source-dialog').waitFor({ state: 'detached' });
  });
});

test('a model load nobody asked for fails quietly, over the first-run dialog and on any page', async () => {
  await withPage('/', { backend: { agreed: false, ai: { ready: false, loadFails: true } } }, async ({ page, emit }) => {
    await page.getByRole('button', { name: '同意并继续' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'ai_ensure_loaded'));
    await emit('ai:ready', false);
    await settled(page);
    assert.equal(await page.locator('.toast-tip').count(), 0);
    assert.equal(await page.locator('.ai-loading').count(), 0);
  });
});

test('outside texts are shown as text, never as markup', async () => {
  const name = '<img src=x onerror="window.__owned=1">E盘';
  await withPage('/', { backend: { onlineUsb: [name] } }, async ({ page }) => {
    await page.locator('.new-source-question', { hasText: name }).waitFor();
    assert.equal(await page.evaluate(() => window.__owned ?? 0), 0);
    assert.equal(await page.locator('.new-source-question img').count(), 0);
  });
});

test('back to top shows below 600 pixels of scrolling and brings the page back up', async () => {
  await withPage('/', { clock: 'paused' }, async ({ page }) => {
    const scroller = page.locator('.page-scroll[data-page="/"]');
    await page.locator('[data-testid="storage-path"]', { hasText: '/fake/data' }).waitFor();
    await scroller.evaluate((el) => {
      const tall = document.createElement('div');
      tall.style.height = '3000px';
      tall.style.flex = 'none';
      el.append(tall);
      el.scrollTop = 500;
      el.dispatchEvent(new Event('scroll'));
    });
    await settled(page);
    assert.equal(await page.locator('.back-to-top').count(), 0);
    await scroller.evaluate((el) => {
      el.scrollTop = 700;
      el.dispatchEvent(new Event('scroll'));
    });
    const button = page.getByTitle('回到顶部');
    await button.waitFor();
    assert.equal(await button.innerText(), '⬆');
    await button.click();
    await page.waitForFunction(() => document.querySelector('.page-scroll[data-page="/"]').scrollTop === 0);
    await button.waitFor({ state: 'detached' });
  });
});

test('a source with missing texts does not break the sidebar', async () => {
  const sources = [{ id: 'C盘', name: null, display_name: null, source_type: 'local', icon: null, is_connected: true, file_count: 1 }];
  await withPage('/', { backend: { sources } }, async ({ page }) => {
    await page.locator('.source-sidebar [data-item="C盘"] .sidebar-count', { hasText: '1' }).waitFor();
  });
});
