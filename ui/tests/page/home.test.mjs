// The home page and the memories view in a real browser against the fake back end: the consent to
// automatic scanning, the scan dialog's delays, the search box, the memories strip and its slide show.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, callsOf, fakePageSuite } from './harness.mjs';

const withPage = fakePageSuite();

const drive = (letter) => ({ letter, label: '', drive_type: '本地磁盘', drive_kind: 'Fixed', free_gb: 0, total_gb: 0 });

test('an empty catalogue asks for consent with every drive checked; agreeing without a drive does nothing', async () => {
  const backend = { files: [], drives: [drive('C盘'), drive('D盘')] };
  await withPage('/', { backend, clock: 'paused' }, async ({ page, emit }) => {
    const dialog = page.locator('.consent-dialog');
    await dialog.getByText('是否启动本地磁盘的扫描索引，以更新个人数字资产数据。').waitFor();
    const boxes = dialog.locator('input[type="checkbox"]');
    assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.checked)), [true, true]);
    assert.deepEqual(await dialog.locator('.consent-drive').allTextContents(), ['💾 C盘(本地磁盘)', '💾 D盘(本地磁盘)']);
    await boxes.nth(0).uncheck();
    await boxes.nth(1).uncheck();
    await dialog.getByRole('button', { name: '同意并开始扫描' }).click();
    assert.equal(await dialog.count(), 1);
    assert.deepEqual(await callsOf(page, 'start_auto_scan'), []);

    await boxes.nth(1).check();
    await dialog.getByRole('button', { name: '同意并开始扫描' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await callsOf(page, 'start_auto_scan'), [{ drives: ['D盘'] }]);
    const tasks = page.locator('.scan-tasks-dialog');
    await tasks.locator('.scan-task-running', { hasText: '正在扫描文件...' }).waitFor();

    await emit('scan:complete', { count: 12345 });
    await tasks.locator('.scan-task-done', { hasText: '共索引 12,345 个文件' }).waitFor();
    // The list closes 3 seconds after its last task ended.
    await advance(page, 2999);
    assert.equal(await tasks.count(), 1);
    const reloads = (await callsOf(page, 'get_db_stats')).length;
    await advance(page, 1);
    await tasks.waitFor({ state: 'detached' });
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'get_db_stats').length > n, reloads);
    // A second event belongs to no task any more.
    await emit('scan:complete', { count: 1 });
    assert.equal(await tasks.count(), 0);
  });
});

test('a catalogue with files counts as consented; a failed rescan shows its text for 4 seconds', async () => {
  await withPage('/', { backend: { scanTimes: { local: '10:30', cloud: null }, fail: { scan_source: 'boom' } }, clock: 'paused' }, async ({ page }) => {
    const status = page.locator('.home-status');
    await status.locator('.home-auto-update').waitFor();
    assert.equal(
      await status.locator('.home-status-text').textContent(),
      '已索引 2 个文件(1 张照片 · 1 视频 · 0 文档) · 总大小 0 KB · 上次扫描 10:30● 自动更新',
    );
    assert.deepEqual(await callsOf(page, 'detect_drives'), []);
    await status.getByRole('button', { name: '↻' }).click();
    const failed = page.locator('.scan-task-error', { hasText: '扫描失败' });
    await failed.waitFor();
    assert.deepEqual(await callsOf(page, 'scan_source'), [{ sourceType: 'local' }]);
    await advance(page, 3500);
    assert.equal(await failed.count(), 1);
    await advance(page, 600);
    await failed.waitFor({ state: 'detached' });
  });
});

test('" cat " with AI on opens the search for the bare word in AI mode', async () => {
  await withPage('/', {}, async ({ page }) => {
    const box = page.locator('.home-search .search-input');
    assert.equal(await box.getAttribute('placeholder'), '\u{1F50D}  搜索您的照片、文件、记忆...');
    await page.getByRole('button', { name: '🤖 AI' }).click();
    assert.equal(await box.getAttribute('placeholder'), '描述你想找的画面...');
    await box.fill(' cat ');
    await box.press('Enter');
    await page.waitForURL((url) => url.pathname + url.search === '/search?q=cat&ai=1');
  });
});

test('the media wall ranks by count and opens the timeline of a type', async () => {
  const files = [
    ...['a', 'b', 'c'].map((n, i) => ({ file_id: i + 1, file_path: `/d/${n}.pdf`, file_name: `${n}.pdf`, file_size: 1, file_type: 'document', source: 'C盘' })),
    { file_id: 9, file_path: '/m/x.mp3', file_name: 'x.mp3', file_size: 1, file_type: 'audio', source: 'C盘' },
  ];
  await withPage('/', { backend: { files } }, async ({ page }) => {
    const tiles = page.locator('.wall-tile');
    await tiles.first().waitFor();
    assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => e.dataset.type + ':' + e.className.split(' ')[1])), [
      'document:wall-rank-0',
      'audio:wall-rank-1',
      'image:wall-rank-2',
      'video:wall-rank-3',
    ]);
    assert.equal(await tiles.first().locator('.wall-share').innerText(), '75.0%');
    await tiles.first().click();
    await page.waitForURL((url) => url.pathname + url.search === '/timeline?type=document');
  });
});

const memoryFiles = (n) =>
  Array.from({ length: n }, (_, i) => ({ id: 100 + i, file_path: `/m/${i}.jpg`, file_name: `${i}.jpg`, file_type: 'image', taken_at: null }));
const memory = (title, subtitle, files) => ({
  memory_type: 'anniversary',
  title,
  subtitle,
  file_count: files.length,
  source_count: 1,
  sources: ['C盘'],
  cover_file_path: files[0]?.file_path ?? null,
  years_ago: 5,
  file_paths: files.map((f) => f.file_path),
  file_sizes: files.map(() => 1),
  file_sources: files.map(() => 'C盘'),
  files,
});

const fetched = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'get_image_base64').map((c) => c.args.filePath));
const fullSlides = (page) =>
  page.locator('.memory-slide').evaluateAll((els) => els.flatMap((e, i) => (e.dataset.full === '1' ? [i] : [])));

test('memories: the strip opens a slide show that keeps full pictures of three slides only', async () => {
  const memories = [memory('2021年12月16日', '5年前的今天', memoryFiles(10)), memory('2024年12月13日', '2年前的这个时候', memoryFiles(2))];
  await withPage('/', { backend: { memories }, clock: 'paused' }, async ({ page }) => {
    const strip = page.locator('.home-memories');
    await strip.locator('.memory-card').first().waitFor();
    assert.equal(await strip.locator('.memory-card').count(), 1);
    assert.equal(await strip.locator('.memory-stack-bar').count(), 1);
    assert.equal(await strip.locator('.memory-title').innerText(), '2021年12月16日 · 10 张照片');
    await strip.getByRole('button', { name: '更多回忆 ▼' }).click();
    assert.equal(await strip.locator('.memory-card').count(), 2);
    await strip.locator('.memory-card').first().click();
    await page.waitForURL((url) => url.search === '?date=' + encodeURIComponent('2021年12月16日') + '&type=exact');

    const view = page.locator('.memory-view');
    const counter = view.locator('.memory-counter');
    await counter.filter({ hasText: '第 1 / 10 张' }).waitFor();
    assert.equal(await page.locator('.titlebar-right').innerText(), '5年前的今天');
    await page.waitForFunction(() => document.querySelectorAll('.memory-slide[data-full="1"]').length === 3);
    assert.deepEqual((await fetched(page)).sort(), ['/m/0.jpg', '/m/1.jpg', '/m/9.jpg']);
    assert.equal(await view.locator('.memory-arrow.prev').isDisabled(), true);

    for (let i = 0; i < 4; i++) await view.locator('.memory-arrow.next').click();
    await counter.filter({ hasText: '第 5 / 10 张' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.memory-slide[data-full="1"]').length === 3);
    assert.deepEqual(await fullSlides(page), [3, 4, 5]);
    const before = await fetched(page);

    await view.locator('.memory-arrow.next').click();
    await counter.filter({ hasText: '第 6 / 10 张' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.memory-slide:nth-child(7)').dataset.full === '1');
    assert.deepEqual(await fullSlides(page), [4, 5, 6]);
    assert.deepEqual((await fetched(page)).slice(before.length), ['/m/6.jpg']);

    // To the last slide: "›" stops there, autoplay wraps to the first.
    await view.locator('.memory-dot').nth(9).click();
    await counter.filter({ hasText: '第 10 / 10 张' }).waitFor();
    assert.equal(await view.locator('.memory-arrow.next').isDisabled(), true);
    await view.getByRole('button', { name: '▶' }).click();
    await view.getByRole('button', { name: '⏸' }).waitFor();
    await advance(page, 3000);
    await counter.filter({ hasText: '第 1 / 10 张' }).waitFor();
    await advance(page, 3000);
    await counter.filter({ hasText: '第 2 / 10 张' }).waitFor();
    await view.getByRole('button', { name: '⏸' }).click();
    await advance(page, 6000);
    assert.equal(await counter.innerText(), '第 2 / 10 张');

    // Reopening the same memory keeps its slide and its pictures.
    const count = (await fetched(page)).length;
    await page.goBack();
    await strip.locator('.memory-card').first().click();
    await counter.filter({ hasText: '第 2 / 10 张' }).waitFor();
    assert.equal((await fetched(page)).length, count);

    // The two-file memory: both in the window, each fetched once.
    await page.goBack();
    await strip.locator('.memory-card').nth(1).click();
    await counter.filter({ hasText: '第 1 / 2 张' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.memory-view .memory-slide[data-full="1"]').length === 2);
    await view.locator('.memory-arrow.next').click();
    await counter.filter({ hasText: '第 2 / 2 张' }).waitFor();
    assert.deepEqual((await fetched(page)).slice(count).sort(), ['/m/0.jpg', '/m/1.jpg']);
  });
});

test('a memory the cache does not hold shows the empty notice', async () => {
  await withPage('/memory-view?date=' + encodeURIComponent('2000年1月1日') + '&type=exact', {}, async ({ page }) => {
    await page.getByText('这一天没有照片或视频记录').waitFor();
    assert.deepEqual(await fetched(page), []);
  });
});
