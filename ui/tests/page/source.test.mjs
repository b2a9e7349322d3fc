// The source page against the fake back end: debounced filter loads, paging, deletion with the
// sidebar counts, the folder view and the scan offer of an unscanned fixed drive.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, fakePageSuite } from './harness.mjs';

const withPage = fakePageSuite();

// n files of drive C: pictures, one video per ten, one document per seven; newest first by index.
function driveFiles(n) {
  return Array.from({ length: n }, (_, i) => {
    const type = i % 7 === 3 ? 'document' : i % 10 === 5 ? 'video' : 'image';
    const ext = { image: 'jpg', video: 'mp4', document: 'pdf' }[type];
    const month = String(12 - (i % 12)).padStart(2, '0');
    return {
      file_id: 1000 + i,
      file_path: `/home/me/photos/${2024 - Math.floor(i / 40)}/f${String(i).padStart(3, '0')}.${ext}`,
      file_name: `f${String(i).padStart(3, '0')}.${ext}`,
      file_size: 2048 + i,
      file_type: type,
      source: 'C盘',
      modified_at: `${2024 - Math.floor(i / 40)}-${month}-01 10:00:00`,
    };
  });
}

const pageLoads = (page) =>
  page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'get_files_by_source' && c.args.limit === 101).map((c) => c.args));

const TAGS = [
  { id: 1, name: '家庭', icon: '🏠', color: '#4a90d9', count: 2 },
  { id: 2, name: '旅行', icon: '✈️', color: '#e67e22', count: 1 },
];

const SOURCE_C = '/source/C%E7%9B%98?name=C%E7%9B%98';

test('three type changes within 150 ms load one page, for the last type; leaving cancels a pending load', async () => {
  await withPage(SOURCE_C, { backend: { files: driveFiles(30) }, clock: 'paused' }, async ({ page }) => {
    const chips = page.locator('.source-page .filter-types');
    await chips.waitFor();
    assert.equal((await pageLoads(page)).length, 1);
    await chips.getByText('📷 照片').click();
    await chips.getByText('🎬 视频').click();
    await chips.getByText('📄 文档').click();
    await advance(page, 149);
    assert.equal((await pageLoads(page)).length, 1);
    await advance(page, 2);
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'get_files_by_source' && c.args.limit === 101).length === 2);
    const last = (await pageLoads(page))[1];
    assert.deepEqual(last, { source: 'C盘', fileType: 'document', yearFrom: 2024, yearTo: 2024, limit: 101, offset: 0 });
    await page.locator('.source-page .file-row', { hasText: 'f003.pdf' }).waitFor();
    assert.equal(await page.locator('.source-page .photo-card').count(), 0);

    // A change, then the page is left before 150 ms have passed: nothing loads.
    await chips.getByText('全部').click();
    await page.locator('.source-sidebar [data-item="tags-manage"]').click();
    await advance(page, 500);
    assert.equal((await pageLoads(page)).length, 2);
  });
});

test('paging: next and last pages, disabled ends, and "尾页" with a total of 0 stays on page 0', async () => {
  await withPage(SOURCE_C, { backend: { files: driveFiles(250) } }, async ({ page }) => {
    const bar = page.locator('.source-page .paging-bar');
    await bar.waitFor();
    const button = (name) => bar.getByRole('button', { name, exact: true });
    assert.equal(await bar.locator('.paging-text').innerText(), '第 1 页');
    assert.ok(await button('首页').isDisabled());
    assert.ok(await button('上一页').isDisabled());
    await button('下一页').click();
    await bar.locator('.paging-text', { hasText: '第 2 页' }).waitFor();
    await button('尾页').click();
    await bar.locator('.paging-text', { hasText: '第 3 页' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.source-page .photo-card, .source-page .file-row').length === 50);
    assert.deepEqual(
      (await pageLoads(page)).map((a) => a.offset),
      [0, 100, 200],
    );
    assert.ok(await button('下一页').isDisabled());
    assert.ok(await button('尾页').isDisabled());
    await button('下一页').click({ force: true });
    assert.equal((await pageLoads(page)).length, 3);

    // A type without files: total 0, the last page is page 0.
    await page.locator('.source-page .filter-types').getByText('🎧 音频').click();
    await page.locator('.source-page .empty-notice', { hasText: '暂无匹配文件' }).waitFor();
    await bar.locator('.paging-text', { hasText: '第 1 页' }).waitFor();
    assert.ok(await button('尾页').isDisabled());
    await button('尾页').click({ force: true });
    assert.equal(await bar.locator('.paging-text').innerText(), '第 1 页');
    assert.deepEqual((await pageLoads(page)).at(-1), { source: 'C盘', fileType: 'audio', yearFrom: 2018, yearTo: 2024, limit: 101, offset: 0 });
    assert.equal((await pageLoads(page)).length, 4);
  });
});

test('deleting a photo lowers the source and tag counts and removes it from both views', async () => {
  const files = driveFiles(12);
  await withPage(SOURCE_C, { backend: { files, tags: TAGS, fileTags: { 1000: [1], 1001: [1, 2] } } }, async ({ page }) => {
    const sidebar = page.locator('.source-sidebar');
    await sidebar.locator('[data-item="C盘"] .sidebar-count', { hasText: '1,234' }).waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '浏览 · C盘');
    await page.locator('.titlebar-right', { hasText: '12 项' }).waitFor();
    assert.equal(await page.locator('[data-count="image_count"] .count-value').innerText(), '9');
    page.on('dialog', (d) => d.accept());
    const card = page.locator('.source-page .photo-card[data-path="/home/me/photos/2024/f001.jpg"]');
    await card.click({ button: 'right' });
    await page.locator('.context-menu').getByText('🗑️ 删除文件').click();
    await card.waitFor({ state: 'detached' });
    await sidebar.locator('[data-item="C盘"] .sidebar-count', { hasText: '1,233' }).waitFor();
    assert.equal(await sidebar.locator('[data-item="tag-1"] .sidebar-count').innerText(), '1');
    assert.equal(await sidebar.locator('[data-item="tag-2"] .sidebar-count').innerText(), '0');
    // Every file lies in one folder, which therefore stands for the top.
    await page.getByRole('button', { name: '📁 文件夹' }).click();
    await page.locator('.breadcrumb', { hasText: 'C盘:\\' }).waitFor();
    await page.locator('.source-page .file-row', { hasText: 'f000.jpg' }).waitFor();
    assert.equal(await page.locator('.source-page .file-row').count(), 11);
    assert.equal(await page.locator('.source-page .file-row', { hasText: 'f001.jpg' }).count(), 0);
  });
});

test('the folder view lists sub-folders first with their counts, files at the top, and links back through the breadcrumb', async () => {
  const files = [
    { file_id: 1, file_path: '/media/u/E/top.txt', file_name: 'top.txt', file_size: 10, file_type: 'document', source: 'E盘', modified_at: null },
    { file_id: 2, file_path: '/media/u/E/DCIM/b.jpg', file_name: 'b.jpg', file_size: 10, file_type: 'image', source: 'E盘', modified_at: '2022-01-01 00:00:00' },
    { file_id: 3, file_path: '/media/u/E/DCIM/a.jpg', file_name: 'a.jpg', file_size: 3 * 1024 * 1024, file_type: 'image', source: 'E盘', modified_at: '2022-01-01 00:00:00' },
    { file_id: 4, file_path: '/media/u/E/DCIM/old/c.jpg', file_name: 'c.jpg', file_size: 10, file_type: 'image', source: 'E盘', modified_at: '2021-01-01 00:00:00' },
  ];
  await withPage('/source/E%E7%9B%98?name=E%E7%9B%98', { backend: { files } }, async ({ page }) => {
    await page.getByRole('button', { name: '📁 文件夹' }).click();
    const rows = page.locator('.folder-view .file-row');
    await rows.nth(1).waitFor();
    assert.deepEqual(await rows.allInnerTexts(), ['📁\nDCIM\n2 项', '📄\ntop.txt\n10 B']);
    // Rows and the breadcrumb work from the keyboard too.
    await page.locator('.folder-row[data-folder="DCIM"]').focus();
    await page.keyboard.press('Enter');
    await page.locator('.folder-row[data-folder="old"]').waitFor();
    assert.deepEqual(await rows.allInnerTexts(), ['📁\nold\n1 项', '🖼️\na.jpg\n3.0 MB', '🖼️\nb.jpg\n10 B']);
    assert.equal(await page.locator('.breadcrumb').innerText(), 'E盘:\\\n>\nDCIM');
    await page.locator('.breadcrumb .crumb.link').focus();
    await page.keyboard.press(' ');
    await page.locator('.folder-row[data-folder="DCIM"]').waitFor();
    // A disconnected removable drive offers no deletion.
    await page.locator('.folder-view .file-row', { hasText: 'top.txt' }).click({ button: 'right' });
    await page.locator('.context-menu').getByText('🔍 预览').waitFor();
    assert.equal(await page.locator('.context-menu').getByText('🗑️ 删除文件').count(), 0);
  });
});

test('an unscanned fixed drive offers a scan; a removable drive with no files offers none', async () => {
  const sources = [
    { id: 'D盘', name: 'D盘', display_name: 'D盘', source_type: 'local', icon: '💻', is_connected: true, file_count: 0 },
    { id: 'F盘', name: 'F盘', display_name: 'F盘', source_type: 'usb', icon: '💾', is_connected: true, file_count: 0 },
  ];
  await withPage('/source/F%E7%9B%98?name=F%E7%9B%98', { backend: { sources, files: [] } }, async ({ page }) => {
    await page.locator('.source-page .empty-notice', { hasText: '暂无数据' }).waitFor();
    await page.locator('[data-count="image_count"] .count-value', { hasText: '0' }).waitFor();
    assert.equal(await page.locator('.scan-offer').count(), 0);

    await page.locator('.source-sidebar [data-item="D盘"]').click();
    const offer = page.locator('.scan-offer');
    await offer.getByText('该磁盘(D盘)尚未扫描索引，是否开始扫描？').waitFor();
    // The scan finds one file; the page reloads it.
    await page.evaluate(() => {
      window.__fake.emitOn('scan_source', 'scan:progress', { files_found: 1 });
      window.__fake.state.files.push({ file_id: 7, file_path: '/d/x.jpg', file_name: 'x.jpg', file_size: 5, file_type: 'image', source: 'D盘', modified_at: '2020-02-02 00:00:00' });
    });
    await offer.getByRole('button', { name: '开始扫描' }).click();
    await offer.waitFor({ state: 'detached' });
    await page.locator('.source-page[data-source="D盘"] .photo-card[data-path="/d/x.jpg"]').waitFor();
    const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
    const from = calls.indexOf('scan_source');
    assert.ok(from > 0);
    assert.deepEqual(
      calls.slice(from).filter((c) => ['get_source_stats', 'get_files_by_source', 'detect_available_sources'].includes(c)).slice(0, 4).sort(),
      ['detect_available_sources', 'get_files_by_source', 'get_files_by_source', 'get_source_stats'],
    );
    const args = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'scan_source').args);
    assert.deepEqual(args, { sourceType: 'local', sourceName: 'D盘' });
  });
});
