// The asset report page against the fake back end (whose report is built over its files, with
// "now" at 2024-06-01).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { callsOf, fakePageSuite } from './harness.mjs';

const withPage = fakePageSuite();
const MB = 1048576;
const GB = 1073741824;

const file = (id, name, type, size, source, modified_at) => ({ file_id: id, file_path: '/d/' + name, file_name: name, file_size: size, file_type: type, source, modified_at });
const FILES = [
  file(1, 'a.jpg', 'image', 2 * GB, 'C盘', '2021-03-01 10:00:00'),
  file(2, 'b.jpg', 'image', 1 * GB, 'C盘', '2021-07-01 10:00:00'),
  file(3, 'c.mp4', 'video', 1 * GB, 'E盘', '2024-02-01 10:00:00'),
  file(4, 'd.pdf', 'document', 5 * MB, 'E盘', '2019-05-01 10:00:00'),
];

test('figures, shares as rings beside their rows, yearly columns and the way to the clean-up', async () => {
  await withPage('/report', { backend: { files: FILES, saveable: { bytes: 3 * GB, groups: 4 } } }, async ({ page }) => {
    await page.locator('.report-heading').waitFor();
    assert.equal(await page.locator('.titlebar-title').innerText(), '数字资产报告');
    assert.equal(await page.locator('.titlebar-right').innerText(), '生成于 2024-06-01 10:00');
    assert.equal(await page.locator('.report-scope').innerText(), '扫描范围：C盘 + E盘 · 生成于 2024-06-01 10:00');
    const figures = await page.locator('.report-figure').evaluateAll((cards) =>
      cards.map((c) => [c.querySelector('.report-figure-label').textContent, c.querySelector('.report-figure-value').textContent]),
    );
    assert.deepEqual(figures, [
      ['文件总数', '4'],
      ['数据总量', '4.0 GB'],
      ['覆盖来源', '2 个'],
      ['时间跨度', '2019 \u2014 2024'],
      ['可释放空间', '3.0 GB'],
      ['尘封文件', '3'],
    ]);

    // Kinds: names without their signs, units by kind, whole percentages, a bar of 2 % for none.
    const types = page.locator('[data-panel="types"]');
    const rows = await types.locator('.report-row').evaluateAll((list) =>
      list.map((r) => [r.dataset.kind, r.querySelector('.report-row-name').textContent, r.querySelector('.report-bar').textContent, r.querySelector('.report-row-share').textContent, r.querySelector('.report-bar').style.width]),
    );
    assert.deepEqual(rows, [
      ['image', '照片', '2 张', '50%', '50%'],
      ['video', '视频', '1 段', '25%', '25%'],
      ['document', '文档', '1 份', '25%', '25%'],
      ['other', '其他', '0 件', '0%', '2%'],
    ]);
    // The ring draws the three kinds that have files, in their colours, with nothing left over.
    const arcs = await types.locator('svg circle[data-part]').evaluateAll((list) => list.map((c) => c.getAttribute('stroke')));
    assert.deepEqual(arcs, ['#4a90d9', '#f59e0b', '#8b5cf6']);
    assert.equal(await types.locator('svg').getAttribute('aria-label'), '各类文件所占比例');

    const sources = page.locator('[data-panel="sources"]');
    assert.deepEqual(await sources.locator('.report-row-detail').allInnerTexts(), ['3.0 GB · 2 文件', '1.0 GB · 2 文件']);
    assert.deepEqual(await sources.locator('.report-row-icon').allInnerTexts(), ['💻', '💻']);
    assert.equal(await sources.locator('svg circle[data-part]').count(), 2);

    // Columns scale to the largest year (two files in 2021: 140 px).
    const columns = await page.locator('.trend-column').evaluateAll((list) =>
      list.map((c) => [c.dataset.year, c.querySelector('.trend-stack').getBoundingClientRect().height, c.title]),
    );
    assert.deepEqual(columns, [
      ['2019', 70, '2019年：照片0 视频0 文档1'],
      ['2021', 140, '2021年：照片2 视频0 文档0'],
      ['2024', 70, '2024年：照片0 视频1 文档0'],
    ]);
    assert.deepEqual(await page.locator('.trend-legend > span').allInnerTexts(), [' 照片', ' 视频', ' 文档']);

    const banner = page.locator('.report-cleanup');
    assert.equal(await banner.locator('.report-cleanup-title').innerText(), '可释放 3.0 GB 空间');
    assert.equal(await banner.locator('.report-cleanup-detail').innerText(), '4 组完全相同的重复文件 · 清理后不影响任何数据');

    // Largest files, largest first; a row opens its file.
    const large = page.locator('.large-files tbody tr');
    assert.deepEqual(await large.allInnerTexts(), ['🖼️\ta.jpg\t2.0 GB\tC盘', '🖼️\tb.jpg\t1.0 GB\tC盘', '🎬\tc.mp4\t1.0 GB\tE盘', '📄\td.pdf\t5 MB\tE盘']);
    await large.nth(3).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'open_in_system_player'));
    assert.deepEqual(await callsOf(page, 'open_in_system_player'), [{ filePath: '/d/d.pdf' }]);

    await banner.getByRole('button', { name: '去清理 →' }).click();
    await page.waitForURL((u) => u.pathname === '/ai-dedup');
  });
});

test('dust years open their files in a dialog that stays open while a file opens', async () => {
  await withPage('/report', { backend: { files: FILES } }, async ({ page }) => {
    const panel = page.locator('[data-panel="dust"]');
    await panel.waitFor();
    assert.equal(await panel.locator('.report-panel-title').innerText(), '⏰ 尘封角落 — 超过 1 年没碰');
    assert.equal(await panel.locator('.report-panel-note').innerText(), '共 3 个文件，已排除系统和软件文件');
    assert.deepEqual(await panel.locator('.dust-year').allInnerTexts(), ['2\n2021 年', '1\n2019 年']);
    assert.equal(await page.locator('[data-figure="尘封文件"] .report-figure-value').innerText(), '3');

    await page.evaluate(() => window.__fake.hold('get_dust_files_by_year'));
    await panel.locator('.dust-year[data-year="2021"]').click();
    const dialog = page.getByRole('dialog', { name: '2021 年 · 尘封文件' });
    await dialog.getByText('加载中...').waitFor();
    await page.locator('.dust-year.marked[data-year="2021"]').waitFor();
    await page.evaluate(() => window.__fake.release('get_dust_files_by_year'));
    const rows = dialog.locator('.dust-file');
    await rows.nth(1).waitFor();
    assert.deepEqual(await rows.locator('.dust-file-name').allInnerTexts(), ['a.jpg', 'b.jpg']);
    assert.deepEqual(await rows.locator('.dust-file-years').allInnerTexts(), ['3.3 年', '2.9 年']);
    assert.equal(await rows.first().locator('.dust-file-name').getAttribute('title'), '/d/a.jpg');
    assert.deepEqual(await callsOf(page, 'get_dust_files_by_year'), [{ year: 2021 }]);
    // A picture opens in the preview; the report stays with its dialog.
    await rows.first().click();
    await page.waitForURL((u) => u.pathname === '/preview');
    await page.goBack();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // A failure shows the empty notice.
    await page.evaluate(() => window.__fake.fail('get_dust_files_by_year', '数据库锁异常: busy'));
    await panel.locator('.dust-year[data-year="2019"]').click();
    await page.getByRole('dialog', { name: '2019 年 · 尘封文件' }).getByText('该年份没有尘封文件').waitFor();
    await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });
});

test('no data, a failed first report, a failed regeneration keeping the old one, a single year at 140 px', async () => {
  await withPage('/report', { backend: { files: [] } }, async ({ page }) => {
    await page.getByText('暂无数据').waitFor();
    await page.getByText('请先在首页同意扫描磁盘建立索引，再执行数字资产报告。').waitFor();
  });
  await withPage('/report', { backend: { fail: { generate_report: '数据库锁异常: busy' } } }, async ({ page }) => {
    await page.getByText('暂无数据').waitFor();
    assert.equal(await page.locator('.titlebar-right').innerText(), '加载中...');
  });
  const files = [file(1, 'new.jpg', 'image', 10, 'C盘', '2024-05-01 10:00:00')];
  await withPage('/report', { backend: { files } }, async ({ page }) => {
    await page.locator('.trend-column').waitFor();
    assert.equal(await page.locator('.trend-stack').evaluate((el) => el.getBoundingClientRect().height), 140);
    assert.equal(await page.locator('[data-panel="dust"]').count(), 0);
    assert.equal(await page.locator('[data-figure="数据总量"] .report-figure-value').innerText(), '10 B');

    await page.evaluate(() => {
      window.__fake.hold('generate_report');
      window.__fake.fail('generate_report', '数据库锁异常: busy');
    });
    await page.getByRole('button', { name: '🔄 重新生成报告' }).click();
    await page.getByText('正在生成报告...').waitFor();
    await page.evaluate(() => window.__fake.release('generate_report'));
    await page.locator('.report-heading').waitFor();
    assert.equal(await page.locator('[data-figure="文件总数"] .report-figure-value').innerText(), '1');
    assert.equal((await callsOf(page, 'generate_report')).length, 2);
  });
});

// A small drive: no count or size reads as nothing; each shows as the plain number or in the next
// smaller unit.
test('a small drive: counts and sizes that would round to zero show as plain numbers or smaller units', async () => {
  const KB = 1024;
  const files = [
    file(1, 'old.jpg', 'image', 300 * KB, 'C盘', '2020-03-01 10:00:00'),
    file(2, 'old.txt', 'document', 2 * KB, 'C盘', '2020-04-01 10:00:00'),
    file(3, 'tiny.md', 'document', 700, 'E盘', '2021-04-01 10:00:00'),
    file(4, 'new.png', 'image', 40 * KB, 'E盘', '2024-05-01 10:00:00'),
  ];
  await withPage('/report', { backend: { files } }, async ({ page }) => {
    await page.locator('.report-heading').waitFor();
    assert.equal(await page.locator('[data-figure="数据总量"] .report-figure-value').innerText(), '343 KB');
    assert.equal(await page.locator('[data-figure="可释放空间"] .report-figure-value').innerText(), '0 B');
    assert.equal(await page.locator('[data-figure="尘封文件"] .report-figure-value').innerText(), '3');
    assert.deepEqual(await page.locator('[data-panel="sources"] .report-row-detail').allInnerTexts(), ['302 KB · 2 文件', '41 KB · 2 文件']);
    assert.deepEqual(await page.locator('.large-files tbody tr td:nth-child(3)').allInnerTexts(), ['300 KB', '40 KB', '2 KB', '1 KB']);
    await page.locator('.dust-year[data-year="2020"]').click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('.dust-file-size').first().waitFor();
    assert.deepEqual(await dialog.locator('.dust-file-size').allInnerTexts(), ['300 KB', '2 KB']);
  });
});
