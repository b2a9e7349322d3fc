// The duplicate clean-up page against the fake back end. The analysis is scripted here with the
// events the back end's run sends.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { advance, callsOf, fakePageSuite, settled } from './harness.mjs';

const withPage = fakePageSuite();

const LAYERS = ['sha256', 'phash', 'video', 'document', 'filename', 'semantic'];
const SOURCES = [
  { name: 'C盘', total_files: 120, is_connected: true, source_type: 'local' },
  { name: 'E盘', total_files: 30, is_connected: true, source_type: 'usb' },
  { name: 'F盘', total_files: 5, is_connected: false, source_type: 'usb' },
];

// n groups of three copies (the first the best), files catalogued from id `first` on.
function catalogue(n, first = 1) {
  const files = [];
  const groups = [];
  for (let g = 0; g < n; g++) {
    const members = [0, 1, 2].map((k) => {
      const id = first + g * 3 + k;
      const file = { file_id: id, file_path: `/m/${id}.jpg`, file_name: `${id}.jpg`, file_size: 10240, file_type: 'image', source: k === 2 ? 'E盘' : 'C盘', modified_at: '2023-01-01 10:00:00' };
      files.push(file);
      return { ...file, quality_score: 1 - k / 10, is_best: k === 0, match_confidence: 1 };
    });
    groups.push({ group_id: `sha256_${g + 1}`, layer: 'sha256', content_type: null, files: members, best_file_id: members[0].file_id, total_size_bytes: 30720, match_reason: '完全相同 (SHA256)' });
  }
  return { files, groups };
}

const summary = (layer, group_count = 0, total_files = 0, total_bytes = 0, total_best = 0) => ({ layer, group_count, total_files, total_bytes, total_best });
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);

// Ticks exactly the named sources in the opened scope panel and starts the analysis from the big button.
async function start(page, names) {
  await page.locator('.dedup-scope-toggle').click();
  await page.locator('.dedup-chip').first().waitFor();
  for (const chip of await page.locator('.dedup-chip').all()) {
    const box = chip.locator('input');
    if (!(await box.isDisabled())) await box.setChecked(names.includes(await chip.getAttribute('data-source')));
  }
  await page.locator('.dedup-start-button').click();
}

// A whole run: every layer completes (sha256 with `groups` groups), then all-done.
async function finishRun(page, groups = 0) {
  for (const layer of LAYERS) await emit(page, 'dedup:complete', layer === 'sha256' ? summary(layer, groups, groups * 3, groups * 30720, groups) : summary(layer));
  await emit(page, 'dedup:all-done', null);
  await page.locator('.dedup-progress').waitFor({ state: 'detached' });
}

test('a scripted six-layer run: scope, progress with the time left, layer by layer, all done', async () => {
  const { files, groups } = catalogue(2);
  await withPage('/ai-dedup', { backend: { dedupSources: SOURCES, files, dedupGroups: { sha256: groups } } }, async ({ page }) => {
    const scope = page.locator('.dedup-scope');
    // A first visit ticks every connected source, so the analysis can start at once.
    await scope.getByText('2/3 个来源').waitFor();
    assert.equal(await scope.locator('.dedup-scope-hint').innerText(), '（点击展开）');
    await page.locator('.dedup-start-button').waitFor();
    assert.equal(await page.locator('.titlebar-right').innerText(), '共 0 项');
    assert.equal(await page.locator('.dedup-small-hint').innerText(), 'ℹ️ 10 KB 及以下的小文件不参与去重分析。\n这类文件多是图标、缓存和配置，清理它们腾不出多少空间。');
    await page.locator('.dedup-scope-toggle').click();
    assert.deepEqual(await page.locator('.dedup-chip-count').allInnerTexts(), ['(120文件·未去重)', '(30文件·未去重)', '(5文件·离线)']);
    assert.ok(await page.locator('.dedup-chip[data-source="F盘"] input').isDisabled());
    await page.locator('.dedup-chip.on[data-source="E盘"]').waitFor();
    // With every source unticked there is nothing to start.
    await page.locator('.dedup-chip[data-source="C盘"] input').uncheck();
    await page.locator('.dedup-chip[data-source="E盘"] input').uncheck();
    await scope.getByText('0/3 个来源').waitFor();
    assert.equal(await page.locator('.dedup-start-button').count(), 0);
    // The user's choice stands when the sources are read again.
    await emit(page, 'source:removed', { source_type: 'usb', source_name: 'G盘' });
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'get_dedup_sources').length === 2);
    await settled(page);
    await scope.getByText('0/3 个来源').waitFor();
    await page.locator('.dedup-chip[data-source="C盘"] input').check();
    await page.locator('.dedup-chip[data-source="E盘"] input').check();
    await scope.getByText('2/3 个来源').waitFor();

    // A progress sent while the command runs is not missed: the listeners come first. It reads in
    // words: the layer and its step, never a hash's name.
    await page.evaluate(() => window.__fake.emitOn('run_all_dedup', 'dedup:progress', { layer: 'sha256', phase: 'hashing', current: 25, total: 100, message: '计算 SHA-256: 25/100', elapsed_secs: 30 }));
    await page.locator('.dedup-start-button').click();
    assert.deepEqual(await callsOf(page, 'run_all_dedup'), [{ sources: ['C盘', 'E盘'] }]);
    const panel = page.locator('.dedup-progress');
    await panel.locator('.dedup-progress-message', { hasText: '完全相同：计算文件指纹 25/100' }).waitFor();
    assert.equal(await panel.locator('.dedup-progress-percent').innerText(), '25%');
    assert.equal(await panel.locator('.dedup-progress-fill').evaluate((el) => el.style.width), '25%');
    assert.equal(await panel.locator('.dedup-progress-elapsed').innerText(), '已用时 30秒');
    assert.equal(await panel.locator('.dedup-progress-remaining').innerText(), '预计剩余 1分30秒');
    // While it runs, tabs and the scope stay as they are.
    await page.locator('.dedup-tab[data-tab="phash"]').click();
    assert.equal(await page.locator('.dedup-tab.active').getAttribute('data-tab'), 'sha256');
    assert.ok(await page.locator('.dedup-scope-toggle').isDisabled());
    await emit(page, 'dedup:progress', { layer: 'sha256', phase: 'hashing', current: 100, total: 100, message: '计算 SHA-256: 100/100', elapsed_secs: 65 });
    await panel.locator('.dedup-progress-remaining', { hasText: '即将完成' }).waitFor();
    assert.equal(await panel.locator('.dedup-progress-elapsed').innerText(), '已用时 1分5秒');
    // Nothing counted yet: no estimate, and never "almost done" at 0 %.
    await emit(page, 'dedup:progress', { layer: 'phash', phase: 'hashing', current: 0, total: 0, message: '计算 pHash: 0', elapsed_secs: 66 });
    await panel.locator('.dedup-progress-message', { hasText: '视觉相似：计算图片特征' }).waitFor();
    assert.equal(await panel.locator('.dedup-progress-remaining').innerText(), '正在估算剩余时间');

    // The first layer completes: its count on the tab, its first page, the next layer named.
    await emit(page, 'dedup:complete', summary('sha256', 2, 6, 61440, 2));
    await page.locator('.dedup-group').nth(1).waitFor();
    assert.deepEqual(await callsOf(page, 'get_dedup_groups'), [{ layer: 'sha256', offset: 0, limit: 30 }]);
    assert.equal(await page.locator('.dedup-tab[data-tab="sha256"]').innerText(), ' 完全相同(2)');
    assert.equal(await panel.locator('.dedup-progress-message').innerText(), '已完成完全相同，正在处理视觉相似...');
    assert.equal(await panel.locator('.dedup-progress-percent').innerText(), '0%');
    assert.equal(await page.locator('.titlebar-right').innerText(), '共 6 项');
    for (const layer of LAYERS.slice(1, 5)) await emit(page, 'dedup:complete', summary(layer));
    await panel.locator('.dedup-progress-message', { hasText: '已完成文件名去重，正在处理语义去重...' }).waitFor();
    await page.locator('.dedup-cancel').click();
    assert.equal((await callsOf(page, 'cancel_dedup')).length, 1);
    // With the last layer done nothing runs any more; all-done closes the run.
    await emit(page, 'dedup:complete', summary('semantic'));
    await panel.waitFor({ state: 'detached' });
    await emit(page, 'dedup:all-done', null);
    await page.locator('.dedup-chip-count', { hasText: '·已去重' }).first().waitFor();
    assert.deepEqual(await page.locator('.dedup-chip-count').allInnerTexts(), ['(120文件·已去重)', '(30文件·已去重)', '(5文件·离线)']);
    assert.deepEqual(await page.locator('.dedup-tab').allInnerTexts(), [' 完全相同(2)', ' 视觉相似(0)', ' 视频相似(0)', ' 文档相似(0)', ' 疑似复制(0)', ' 语义去重(0)', ' 事件整理']);
    // Events after the end go nowhere.
    await emit(page, 'dedup:progress', { layer: 'x', phase: '', current: 1, total: 2, message: 'late', elapsed_secs: 1 });
    assert.equal(await page.locator('.dedup-progress').count(), 0);
    // A layer without groups, opened after the run, says so in place of three zero cards.
    await page.locator('.dedup-tab[data-tab="phash"]').click();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'get_dedup_groups').length === 2);
    await page.getByText('未发现重复文件').waitFor();
    assert.equal(await page.locator('.dedup-summary').count(), 0);
    assert.equal(await page.locator('.dedup-smart').count(), 0);
    // A layer with groups shows its cards.
    await page.locator('.dedup-tab[data-tab="sha256"]').click();
    await page.locator('.dedup-summary').waitFor();
    assert.equal(await page.getByText('未发现重复文件').count(), 0);
  });
});

// A layer that could not read some of its files says how many and why, on its tab, until the next run.
test('documents that could not be read are counted on the document tab', async () => {
  await withPage('/ai-dedup', { backend: { dedupSources: SOURCES } }, async ({ page }) => {
    await page.locator('.dedup-start-button').click();
    for (const layer of LAYERS) {
      const s = summary(layer);
      await emit(page, 'dedup:complete', layer === 'document' ? { ...s, unread: { count: 3, reasons: { no_reader: 3 } } } : s);
    }
    await emit(page, 'dedup:all-done', null);
    await page.locator('.dedup-progress').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.dedup-unread').count(), 0, 'not on a layer that read everything');
    await page.locator('.dedup-tab[data-tab="document"]').click();
    const line = page.locator('.dedup-unread');
    await line.waitFor();
    assert.equal(await line.innerText(), '⚠️ 有 3 个文档无法读取，未参与比对：PDF 读取程序缺失或无法启动 3 个');
    // A new run forgets it until its own document layer says otherwise.
    await page.locator('.dedup-tab[data-tab="sha256"]').click();
    await page.locator('.dedup-start-button').click();
    for (const layer of LAYERS) await emit(page, 'dedup:complete', summary(layer));
    await emit(page, 'dedup:all-done', null);
    await page.locator('.dedup-progress').waitFor({ state: 'detached' });
    await page.locator('.dedup-tab[data-tab="document"]').click();
    await page.getByText('未发现重复文件').waitFor();
    assert.equal(await line.count(), 0);
  });
});

test('a failed run shows its text; a run already going is waited for; another refusal ends the run', async () => {
  await withPage('/ai-dedup', { backend: { dedupSources: SOURCES } }, async ({ page }) => {
    await start(page, ['C盘']);
    await page.getByText('正在准备去重分析...').waitFor();
    await emit(page, 'dedup:error', '去重分析失败: disk I/O error');
    await page.getByRole('alert').filter({ hasText: '⚠ 去重分析失败: disk I/O error' }).waitFor();
    assert.equal(await page.locator('.dedup-progress').count(), 0);

    await page.evaluate(() => window.__fake.fail('run_all_dedup', '去重分析正在进行中，请稍候'));
    await page.locator('.dedup-start-button').click();
    await page.getByText('正在准备去重分析...').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    await finishRun(page);
    await page.getByText('未发现重复文件').waitFor();

    await page.evaluate(() => window.__fake.fail('run_all_dedup', '无法启动去重线程'));
    await page.locator('.dedup-start-button').click();
    await page.getByRole('alert').filter({ hasText: '无法启动去重线程' }).waitFor();
    assert.equal(await page.locator('.dedup-progress').count(), 0);
  });
});

test('smart selection, the confirmation by keyboard, a deletion to the recycle bin, the cleaned page', async () => {
  const { files, groups } = catalogue(2);
  await withPage('/ai-dedup', { clock: 'paused', backend: { dedupSources: SOURCES, files, dedupGroups: { sha256: groups } } }, async ({ page }) => {
    await start(page, ['C盘', 'E盘']);
    await finishRun(page, 2);
    const group = page.locator('.dedup-group').first();
    await group.waitFor();
    assert.equal(await group.locator('.dedup-group-reason').innerText(), '完全相同 (SHA256)');
    assert.equal(await group.locator('.dedup-group-count').innerText(), '1 原件 + 2 副本 · 30.0 KB');
    assert.deepEqual(await group.locator('.dedup-mark').allInnerTexts(), ['最佳', '副本', '副本']);
    assert.equal(await page.locator('.dedup-tile.best').count(), 2);
    assert.deepEqual(await page.locator('.dedup-card-value').allInnerTexts(), ['6', '60.0 KB', '2']);
    assert.equal(await page.locator('.dedup-card-note').first().innerText(), '可分 2 组');
    assert.equal(await page.locator('.dedup-smart span').innerText(), '🧹 共 4 个副本可清理');

    // The box shows no choice it has not made: nothing is selected yet.
    const smart = page.getByRole('combobox', { name: '智能选择' });
    assert.equal(await smart.inputValue(), '');
    assert.equal(await page.locator('.dedup-selection').count(), 0);
    await smart.selectOption({ label: '全选本页副本' });
    await page.locator('.dedup-selection', { hasText: '已选 4 项' }).waitFor();
    assert.equal(await smart.inputValue(), 'copies');
    // A change by hand leaves no entry shown, so the same entry can be chosen again.
    await page.locator('.dedup-tile[data-id="2"] input').uncheck();
    await page.locator('.dedup-selection', { hasText: '已选 3 项' }).waitFor();
    assert.equal(await smart.inputValue(), '');
    await smart.selectOption({ label: '全选本页' });
    await page.locator('.dedup-selection', { hasText: '已选 6 项 · 预计释放 60.0 KB' }).waitFor();
    await smart.selectOption({ label: '全选本页副本' });
    await page.locator('.dedup-selection', { hasText: '已选 4 项 · 预计释放 40.0 KB' }).waitFor();
    // A check box toggles one file; the tile itself opens the file.
    await page.locator('.dedup-tile[data-id="2"] input').uncheck();
    await page.locator('.dedup-selection', { hasText: '已选 3 项' }).waitFor();
    await page.locator('.dedup-tile[data-id="2"] input').check();

    // The confirmation, opened and closed by keyboard alone.
    const open = page.getByRole('button', { name: '删除选中项' });
    await open.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: '确认删除' });
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    assert.ok(await dialog.locator('[data-mode="recycle"] input').evaluate((el) => el === document.activeElement && el.checked));
    assert.deepEqual((await dialog.locator('p').allInnerTexts()).slice(0, 3), [
      '本次删除的文件来自：C盘、E盘。',
      '共选择删除 4 个文件，预计释放 40 KB。',
      '本机和U盘/移动硬盘的文件将移入各自的回收站，可以恢复；手机没有回收站，手机文件将直接删除。',
    ]);
    await page.keyboard.press('ArrowDown');
    await dialog.getByText('文件将被彻底删除，不可恢复。请确认所有文件均无保留价值。').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await open.evaluate((el) => el === document.activeElement));
    assert.deepEqual(await callsOf(page, 'delete_duplicates'), []);

    // A failure shows the back end's text as a failed single deletion does, and keeps the selection.
    const alerts = [];
    page.on('dialog', (d) => {
      alerts.push(d.message());
      d.accept();
    });
    await page.evaluate(() => window.__fake.fail('delete_duplicates', '全局写锁异常: busy'));
    await open.click();
    await dialog.getByRole('button', { name: '确认删除' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'delete_duplicates'));
    assert.deepEqual(alerts, ['全局写锁异常: busy']);
    await page.locator('.dedup-selection', { hasText: '已选 4 项' }).waitFor();

    await page.evaluate(() => window.__fake.restore('delete_duplicates'));
    await open.click();
    await dialog.getByRole('button', { name: '确认删除' }).click();
    const toast = page.locator('.dedup-toast');
    await toast.waitFor();
    assert.equal(await toast.innerText(), '✅已删除 4 个文件，释放 40.0 KB。');
    assert.deepEqual((await callsOf(page, 'delete_duplicates')).at(-1), { fileIds: [2, 3, 5, 6], deleteMode: 'recycle', notIdenticalConfirmed: false });
    // Only copies went: the emptied page says so and keeps the originals.
    await page.getByText('本页副本已清理').waitFor();
    await page.getByText('原件保留').waitFor();
    // The summary cards are read again: both groups fell to their originals.
    await page.locator('.dedup-card-value', { hasText: '0 B' }).waitFor();
    assert.deepEqual(await page.locator('.dedup-card-value').allInnerTexts(), ['0', '0 B', '0']);
    await advance(page, 2900);
    assert.ok(await toast.isVisible());
    await advance(page, 200);
    await toast.waitFor({ state: 'detached' });
  });
});

test('deleting a best copy that empties page 2 of 5 loads page 3; deleted files stay gone when paging back', async () => {
  const { files, groups } = catalogue(150);
  await withPage('/ai-dedup', { backend: { dedupSources: SOURCES, files, dedupGroups: { sha256: groups } } }, async ({ page }) => {
    await start(page, ['C盘', 'E盘']);
    for (const layer of LAYERS) await emit(page, 'dedup:complete', layer === 'sha256' ? summary(layer, 150, 450, 150 * 30720, 150) : summary(layer));
    await emit(page, 'dedup:all-done', null);
    await page.locator('.paging-text', { hasText: '第 1/5 页' }).waitFor();

    // Page 1: one copy goes; its group stays with two files.
    await page.locator('.dedup-tile[data-id="3"] input').check();
    await page.getByRole('button', { name: '删除选中项' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
    await page.locator('.dedup-tile[data-id="3"]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.dedup-group').first().locator('.dedup-group-count').innerText(), '1 原件 + 1 副本 · 20.0 KB');

    // Page 2: the best copy and one copy of each of its groups go, so all its groups fall away, which
    // empties it. The next page loads, and the page count follows the totals read again.
    await page.getByRole('button', { name: '下一页' }).click();
    await page.locator('.paging-text', { hasText: '第 2/5 页' }).waitFor();
    assert.deepEqual(await callsOf(page, 'get_dedup_groups').then((c) => c.at(-1)), { layer: 'sha256', offset: 30, limit: 30 });
    for (let g = 30; g < 60; g++) for (const id of [g * 3 + 1, g * 3 + 2]) await page.locator(`.dedup-tile[data-id="${id}"] input`).check();
    await page.getByRole('button', { name: '删除选中项' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
    await page.locator('.paging-text', { hasText: '第 3/4 页' }).waitFor();
    assert.deepEqual(await callsOf(page, 'get_dedup_groups').then((c) => c.at(-1)), { layer: 'sha256', offset: 60, limit: 30 });

    // Back to the first page: the deleted copy does not come back.
    await page.getByRole('button', { name: '首页' }).click();
    await page.locator('.paging-text', { hasText: '第 1/4 页' }).waitFor();
    await page.locator('.dedup-tile[data-id="1"]').waitFor();
    assert.equal(await page.locator('.dedup-tile[data-id="3"]').count(), 0);
  });
});

test('a deletion with files already gone and files kept back says so in the toast; kept files stay in view', async () => {
  const { files, groups } = catalogue(1);
  await withPage('/ai-dedup', { backend: { dedupSources: SOURCES, files: files.filter((f) => f.file_id !== 3), dedupGroups: { sha256: groups } } }, async ({ page }) => {
    await start(page, ['C盘']);
    await finishRun(page, 1);
    await page.getByRole('combobox', { name: '智能选择' }).selectOption({ label: '全选本页' });
    await page.getByRole('button', { name: '删除选中项' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
    const toast = page.locator('.dedup-toast');
    await toast.waitFor();
    assert.equal(await toast.innerText(), '✅已删除 1 个文件，释放 10.0 KB。有 1 个资料已不存在，跳过删除。有 1 个文件未删除：/m/1.jpg: 同组文件不能全部删除，已保留此文件');
    assert.equal(await page.locator('.dedup-tile[data-id="1"]').count(), 1);
  });
});

test('the event tab lists the clusters; the sources follow the devices', async () => {
  const clusters = [
    { cluster_id: 'event_photo_1', cluster_type: 'photo', name: '杭州之行', date_label: '2023-05-01', cover_file_path: '/m/1.jpg', file_count: 3, files: [1, 2, 3], location: '杭州', start_time: null, end_time: null },
    { cluster_id: 'event_video_1', cluster_type: 'video', name: '生日', date_label: '未知日期', cover_file_path: null, file_count: 3, files: [4, 5, 6], location: null, start_time: null, end_time: null },
  ];
  await withPage('/ai-dedup', { backend: { dedupSources: SOURCES, clusters } }, async ({ page }) => {
    await page.locator('.dedup-tab[data-tab="event"]').click();
    await page.locator('.dedup-event').nth(1).waitFor();
    assert.deepEqual(await callsOf(page, 'get_event_clusters'), [{ clusterType: null }]);
    assert.equal(await page.locator('.titlebar-right').innerText(), '2 个事件');
    assert.equal(await page.locator('[data-cluster="event_video_1"] .dedup-event-cover').innerText(), '🎬');
    assert.equal(await page.locator('[data-cluster="event_photo_1"] .dedup-event-place').innerText(), '杭州');
    assert.equal(await page.locator('[data-cluster="event_video_1"] .dedup-event-place').count(), 0);
    await page.evaluate(() => window.__fake.reply('get_event_clusters', []));
    await page.locator('.dedup-tab[data-tab="sha256"]').click();
    await page.locator('.dedup-tab[data-tab="event"]').click();
    await page.getByText('暂无事件聚类').waitFor();

    // A device that goes away leaves the list and the selection (here, the user's choice of E盘 alone).
    await page.locator('.dedup-scope-toggle').click();
    await page.locator('.dedup-chip[data-source="C盘"] input').uncheck();
    await page.locator('.dedup-scope', { hasText: '1/3 个来源' }).waitFor();
    await page.evaluate((s) => window.__fake.reply('get_dedup_sources', s), SOURCES.filter((s) => s.name !== 'E盘'));
    await emit(page, 'source:removed', { source_type: 'usb', source_name: 'E盘' });
    await page.locator('.dedup-chip[data-source="E盘"]').waitFor({ state: 'detached' });
    await page.locator('.dedup-scope', { hasText: '0/2 个来源' }).waitFor();
  });
});
